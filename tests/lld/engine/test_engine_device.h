// A device context for the engine's device-exchange tests: a scripted transport and a scanner model
// with chosen capabilities and inquiry bytes, plus checks of the typed data blocks it recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "lld/device/DeviceContext.h"
#include "tests/lld/device/test_io_script.h"
#include "tests/lld/device/test_scanner_model.h"

namespace enginetest {

using Bytes = std::vector<uint8_t>;

struct ScriptedDevice {
    explicit ScriptedDevice(std::initializer_list<uint8_t> capabilities = {},
                            const devtest::InquiryPage& inquiry = devtest::InquiryPage())
        : ScriptedDevice(std::make_unique<devtest::TestScanner>(capabilities), inquiry)
    {
    }
    ScriptedDevice(std::unique_ptr<devtest::TestScanner> model, const devtest::InquiryPage& inquiry)
    {
        auto transport = std::make_unique<devtest::ScriptTransport>();
        io = transport.get();
        scanner = model.get();
        EXPECT_TRUE(devtest::Load(*model, inquiry));
        context.pIoObject = std::move(transport);
        context.pScanner = std::move(model);
    }

    // The caller's copy, and the device's copy and plans as the job start makes them from it.
    void SetParameters(const ScanParameter& parameter)
    {
        scanner->SetAPScanParameter(parameter);
        scanner->PrepareImageProcess(context);
    }

    // Gamma tables of both heads, table k (0-3 front, 4-7 rear) filled with fill(k, i).
    template <class Fill>
    void SetGammaTables(uint32_t headSize, Fill fill)
    {
        context.dwGammaHeadSize = headSize;
        context.GammaTables.assign(uint64_t{headSize} * kGammaHeadCount, 0);
        const uint32_t n = context.GammaTableSize();
        for (uint32_t k = 0; k < 8; ++k)
            for (uint32_t i = 0; i < n; ++i)
                context.GammaTable(1 + k / 4, k % 4)[i] = fill(k, i);
    }

    DeviceContext context;
    devtest::ScriptTransport* io = nullptr;
    devtest::TestScanner* scanner = nullptr;
};

// The typed-data exchange as the command block names it.
struct TypedExchange {
    uint8_t opcode;
    uint16_t dataType;
    uint32_t length;
};

inline TypedExchange Typed(const devtest::Exchange& e)
{
    const auto& b = e.block;
    return TypedExchange{b[0], static_cast<uint16_t>(b[3] << 8 | b[4]),
                         static_cast<uint32_t>(b[7]) << 24 | static_cast<uint32_t>(b[8]) << 16 |
                             static_cast<uint32_t>(b[9]) << 8 | b[10]};
}

inline constexpr uint8_t kReadOp = 0xA8;
inline constexpr uint8_t kSendOp = 0xAA;

// Checks one exchange's block: the opcode, data type and length.
inline void ExpectTyped(const devtest::Exchange& e, uint8_t opcode, uint16_t dataType, uint32_t length,
                        const char* what)
{
    const TypedExchange t = Typed(e);
    EXPECT_EQ(t.opcode, opcode) << what;
    EXPECT_EQ(t.dataType, dataType) << what;
    EXPECT_EQ(t.length, length) << what;
    EXPECT_EQ(opcode == kReadOp ? e.readLength : e.writeLength, length) << what;
}

}  // namespace enginetest
