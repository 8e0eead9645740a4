// Test helpers for the scanner model: a model whose capabilities a test chooses, and inquiry pages
// built byte by byte.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "lld/device/CScanner.h"

namespace devtest {

// A scanner model with any capability list, so that the branches CQM870 never takes are reached.
class TestScanner : public CScanner {
public:
    TestScanner() = default;
    explicit TestScanner(std::initializer_list<uint8_t> capabilities) { SetCapabilities(capabilities); }

    void SetCapabilities(std::initializer_list<uint8_t> capabilities)
    {
        std::vector<uint8_t> list(capabilities);
        list.push_back(0);
        SetCapabilityList(list.data());
    }
    void SetTransferUnit(uint32_t bytes) { dwTransferUnit = bytes; }
    void SetDuplexOptionModel(uint8_t flag) { byDuplexOptionModel = flag; }
};

// An inquiry page of version 2 whose length field says its size; every other byte 0.
class InquiryPage {
public:
    explicit InquiryPage(size_t size = 265) : bytes_(size, 0)
    {
        bytes_[2] = 2;
        bytes_[3] = static_cast<uint8_t>(size >> 8);
        bytes_[4] = static_cast<uint8_t>(size);
    }
    InquiryPage& Set(size_t offset, uint8_t value)
    {
        bytes_.at(offset) = value;
        return *this;
    }
    InquiryPage& Set16(size_t offset, uint16_t value)
    {
        Set(offset, static_cast<uint8_t>(value >> 8));
        return Set(offset + 1, static_cast<uint8_t>(value));
    }
    InquiryPage& SetBytes(size_t offset, std::initializer_list<uint8_t> values)
    {
        for (uint8_t v : values)
            Set(offset++, v);
        return *this;
    }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    const uint8_t* Data() const { return bytes_.data(); }
    size_t Size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

// Stores the page in the model; true when the model accepted it.
inline bool Load(CScanner& scanner, const InquiryPage& page) { return scanner.ParseInquiry(page.Data(), page.Size()); }

}  // namespace devtest
