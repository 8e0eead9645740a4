// What the fuzz targets share: a property check that stops the run, and a device that answers
// every read of the command layer from the fuzz input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "include/TLDrv.h"
#include "lld/device/IoObject.h"

namespace fuzz {

// A broken property is a finding like a crash: libFuzzer keeps the input that aborts.
inline void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

// Answers each read with the first bytes of its record, as the device sends a record from its start
// on every read; a read longer than the record is a short transfer and fails.
class RecordDevice final : public IoObject {
public:
    explicit RecordDevice(std::span<const uint8_t> record) : record_(record) {}

    bool DoIo(const CommandBlock&, void* buffer, uint32_t readLength, uint32_t writeLength) override
    {
        ++exchanges;
        if (writeLength != 0 || readLength > record_.size()) {
            lLastError = TL_ERR_SYSTEM;
            return false;
        }
        if (readLength != 0)
            std::memcpy(buffer, record_.data(), readLength);
        return true;
    }

    bool GetButtonStatus(uint8_t report[8]) override
    {
        std::memset(report, 0, 8);
        return false;
    }

    int exchanges = 0;

private:
    std::span<const uint8_t> record_;
};

}  // namespace fuzz
