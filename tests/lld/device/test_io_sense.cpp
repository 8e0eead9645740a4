// The sense-to-status mapping, row by row, and what ProcessSense and RequestSense leave behind.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lld/device/DeviceList.h"
#include "lld/device/SenseData.h"
#include "test_io_script.h"

namespace {

using devtest::ScriptTransport;

// 44 sense bytes as the device sends them, built by position.
std::vector<uint8_t> SenseBytes(uint8_t responseCode, uint8_t key, uint8_t asc, uint8_t ascq)
{
    std::vector<uint8_t> b(44, 0);
    b[4] = responseCode;
    b[5] = key;
    b[7] = asc;
    b[8] = ascq;
    return b;
}

SenseData AsSense(const std::vector<uint8_t>& bytes)
{
    SenseData s;
    std::memcpy(&s, bytes.data(), sizeof s);
    return s;
}

TEST(SenseMapping, EveryRowOfTheTable)
{
    struct Row {
        uint8_t key;
        uint16_t pair;
        int32_t status;
    };
    const Row rows[] = {
        // Sense keys under the pairs that keep the key's result.
        {0x0, 0x0000, 0},     {0x1, 0x0000, 0},     {0x2, 0x0000, -2009}, {0x3, 0x0000, -2003},
        {0x4, 0x0000, -2003}, {0x5, 0x0000, -2005}, {0x6, 0x0000, -2003}, {0x7, 0x0000, 0},
        {0x8, 0x0000, 0},     {0x9, 0x0000, -2003}, {0xA, 0x0000, 0},     {0xB, 0x0000, -2010},
        {0xC, 0x0000, 0},     {0xD, 0x0000, 0},     {0xE, 0x0000, 0},     {0xF, 0x0000, 0},
        {0x2, 0x0006, -2009}, {0x4, 0x0006, -2003}, {0x5, 0x0006, -2005}, {0xB, 0x0006, -2010},
        {0x0, 0x0006, 0},
        // Pairs override the key, whatever it is.
        {0x0, 0x1501, -2999}, {0x0, 0x2900, -2999}, {0x0, 0x2F00, -2999}, {0x0, 0x3D00, -2999},
        {0x0, 0x4300, -2999}, {0x0, 0x4400, -2999}, {0x0, 0x4404, -2999}, {0x0, 0x4405, -2999},
        {0x0, 0x4700, -2999}, {0x0, 0x4900, -2999}, {0x0, 0x8006, -2999},
        {0x0, 0x1502, -3001}, {0x0, 0x1504, -2008}, {0x0, 0x1505, -2036},
        {0x0, 0x1A00, -2005}, {0x0, 0x2000, -2005}, {0x0, 0x2600, -2005}, {0x0, 0x2601, -2005},
        {0x0, 0x2602, -2005}, {0x0, 0x2C02, -2005},
        {0x0, 0x4401, -3003}, {0x0, 0x4402, -3004}, {0x0, 0x4403, -2024},
        {0x0, 0x6001, -3005}, {0x0, 0x6002, -3006}, {0x0, 0x6003, -3010}, {0x0, 0x6200, -2021},
        {0x0, 0x8001, -2013}, {0x0, 0x8009, -2013}, {0x0, 0x8002, -2014}, {0x0, 0x8003, -2015},
        {0x0, 0x8004, -2022}, {0x0, 0x8005, -3101}, {0x0, 0x8007, -3007}, {0x0, 0x8015, -3208},
        {0x0, 0x8016, -60000}, {0x0, 0x801C, -2033}, {0x0, 0x801D, -3211}, {0x0, 0x8021, -2039},
        {0x0, 0x8022, -2038}, {0x0, 0x8023, -2040}, {0x0, 0x8024, -2042}, {0x0, 0x8025, -2044},
        {0x0, 0x8026, -2045}, {0x0, 0x9000, -2001}, {0x0, 0xA001, -2001},
        // The pair wins over a key that has its own result.
        {0x2, 0x8004, -2022}, {0x5, 0x9000, -2001}, {0xB, 0x8026, -2045},
        // Pairs the table does not name are device errors, also with key 0.
        {0x0, 0x0001, -2999}, {0x0, 0x8000, -2999}, {0x2, 0x1500, -2999}, {0x0, 0xFFFF, -2999},
        // Only the low four bits of byte 5 are the key.
        {0xF2, 0x0000, -2009}, {0x30, 0x0000, 0},
    };
    for (const Row& r : rows) {
        const SenseData s = AsSense(SenseBytes(0x70, r.key, static_cast<uint8_t>(r.pair >> 8), static_cast<uint8_t>(r.pair)));
        EXPECT_EQ(SenseToStatus(s), r.status) << "key " << std::hex << int(r.key) << " pair " << r.pair;
    }
}

TEST(SenseMapping, ResponseCodeDecidesValidity)
{
    struct Case {
        uint8_t code;
        bool valid;
        const char* what;
    } cases[] = {
        {0x70, true, "current error"},
        {0x7F, true, "vendor-specific format"},
        {0xF0, true, "bit 7 (valid bit) is not part of the code"},
        {0xFF, true, "bit 7 with 7Fh"},
        {0x71, false, "deferred errors are not served"},
        {0x00, false, "an empty record must not look like success"},
        {0x72, false, "descriptor format"},
    };
    for (const Case& c : cases) {
        SenseData s = AsSense(SenseBytes(c.code, 0, 0, 0));
        EXPECT_EQ(SenseRecordValid(s), c.valid) << c.what;
        EXPECT_EQ(SenseToStatus(s), c.valid ? 0 : -2999) << c.what;
    }
}

class ProcessSenseTest : public ::testing::Test {
protected:
    void SetUp() override { SetDriverControlId(0x0102); }
    void TearDown() override { SetDriverControlId(0); }
};

TEST_F(ProcessSenseTest, ErrorLoadsTheImageFieldsFromTheirOffsets)
{
    std::vector<uint8_t> b = SenseBytes(0x70, 0x0, 0x80, 0x16);
    const uint8_t info[] = {0x00, 0x00, 0x12, 0x34};          // 9-12
    const uint8_t width[] = {0x00, 0x00, 0x09, 0xB0};         // 19-22
    const uint8_t height[] = {0x00, 0x00, 0x0D, 0xAC};        // 23-26
    const uint8_t size[] = {0x01, 0x02, 0x03, 0x04};          // 27-30
    const uint8_t dri[] = {0x00, 0x40};                        // 31-32
    const uint8_t bytesPerLine[] = {0x00, 0x00, 0x1D, 0x10};  // 33-36
    const uint8_t scanMode[] = {0x00, 0x00, 0x01, 0x05};      // 37-40
    std::memcpy(&b[9], info, 4);
    std::memcpy(&b[19], width, 4);
    std::memcpy(&b[23], height, 4);
    std::memcpy(&b[27], size, 4);
    std::memcpy(&b[31], dri, 2);
    std::memcpy(&b[33], bytesPerLine, 4);
    std::memcpy(&b[37], scanMode, 4);

    ScriptTransport io;
    io.script.push_back({TL_OK, 0, b});
    EXPECT_FALSE(io.RequestSense(0));
    EXPECT_EQ(io.lLastError, -60000);
    EXPECT_EQ(io.dwSenseInfo, 0x1234u);
    EXPECT_EQ(io.dwImageWidth, 0x09B0u);
    EXPECT_EQ(io.dwImageHeight, 0x0DACu);
    EXPECT_EQ(io.dwImageSize, 0x01020304u);
    EXPECT_EQ(io.wImageJPEGDRI, 0x0040u);
    EXPECT_EQ(io.dwImageBytesPerLine, 0x1D10u);
    EXPECT_EQ(io.dwImageScanMode, 0x0105u);

    // A later record without an error clears them.
    io.script.push_back({TL_OK, 0, SenseBytes(0x70, 0, 0, 0)});
    EXPECT_TRUE(io.RequestSense(0));
    EXPECT_EQ(io.lLastError, 0);
    EXPECT_EQ(io.dwSenseInfo, 0u);
    EXPECT_EQ(io.dwImageSize, 0u);
}

TEST_F(ProcessSenseTest, InvalidRecordFailsWhateverTheLastErrorWas)
{
    // A stale success must not leak into a record that cannot be read, nor a stale code.
    for (int32_t stale : {0, -2022}) {
        ScriptTransport io;
        io.lLastError = stale;
        std::vector<uint8_t> b = SenseBytes(0x00, 0x0, 0x80, 0x04);
        b[9] = 0xFF;  // garbage where dwSenseInfo would be
        io.script.push_back({TL_OK, 0, b});
        EXPECT_FALSE(io.RequestSense(0)) << "stale " << stale;
        EXPECT_EQ(io.lLastError, -2999) << "stale " << stale;
        EXPECT_EQ(io.dwSenseInfo, 0u) << "an invalid record loads no image fields";
    }
}

TEST_F(ProcessSenseTest, FailedSenseTransferKeepsTheTransportsCode)
{
    ScriptTransport io;
    io.script.push_back({TL_ERR_SYSTEM, 0, {}});
    EXPECT_FALSE(io.RequestSense(0));
    EXPECT_EQ(io.lLastError, TL_ERR_SYSTEM);
}

}  // namespace
