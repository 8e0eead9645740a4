// A scan over the USB seam: sheets queued through the scenario API or SCANSIM=1,sheets=3, read with a
// hand-written window, reserve, image reads to the end of each sheet, release and media check.
#include <gtest/gtest.h>

#include <array>

#include "platform/usb/Simulated.h"
#include "tests/platform/usb/UsbTestUtil.h"

namespace usb = platform::usb;
using usbtest::Bytes;
using usbtest::Hex;

namespace {

using Block = std::array<uint8_t, 12>;
// The same setup carries every command; what differs is the 12-byte block sent as its data.
const usb::ControlSetup kCommand{0x40, 0x04, 0x0000, 0x0000};

struct Answer {
    Bytes data;
    // Stays FFh when the status phase comes back short, so a missing status equals neither 0 nor 2
    // and cannot pass for success or start a sense read.
    uint8_t status = 0xFF;
    Bytes sense;  // after a check condition
};

Bytes ReadAll(usb::Device& device, std::size_t n)
{
    Bytes out(n);
    std::size_t got = 0;
    // One transfer may deliver less than was asked for, so the loop goes on behind the bytes
    // already received. It also ends on a zero count, which would otherwise repeat forever without
    // progress.
    while (got < n) {
        const usb::Result r = device.BulkRead(std::span<uint8_t>(out).subspan(got));
        if (r.status != usb::Status::Ok || r.count == 0)
            break;
        got += r.count;
    }
    // Cut down to what arrived, so callers detect a short transfer by the size of the result.
    out.resize(got);
    return out;
}

// Runs one command in a fixed order: block out, data in or out, then three status bytes, the last
// of which is the status. The phases share the bulk pipes, so data left unread would be taken for
// the status.
Answer Exchange(usb::Device& device, const Block& block, std::size_t readLength, const Bytes& write = {})
{
    Answer a;
    EXPECT_EQ(device.ControlOut(kCommand, block).status, usb::Status::Ok);
    // The data phase is read before the status is known. A check condition can therefore come with
    // a full block of data, as at the end of a page, and the answer holds both.
    if (readLength > 0)
        a.data = ReadAll(device, readLength);
    if (!write.empty()) {
        EXPECT_EQ(device.BulkWrite(write).count, write.size());
    }
    const Bytes status = ReadAll(device, 3);
    EXPECT_EQ(status.size(), 3u);
    if (status.size() == 3)
        a.status = status[2];
    if (a.status == 2) {
        // Fetches the sense through the same function, one level deeper. Byte 10 of the block,
        // 2Ch, is the 44 bytes asked for, and the bytes come back as the inner answer's data.
        const Answer s = Exchange(device, Block{0xE3, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0}, 44);
        a.sense = s.data;
    }
    return a;
}

Bytes FromHex(const char* text)
{
    Bytes b;
    // Digits sort below letters in ASCII, so the first comparison separates them. OR with 20h
    // folds upper case to lower: 'B' becomes 'b' and gives 11.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (const char* p = text; *p != 0;) {
        // Spaces may stand between bytes but not inside one, since two characters are taken at a
        // time: "1234 02" gives 12h, 34h, 02h.
        if (*p == ' ') {
            ++p;
            continue;
        }
        b.push_back(static_cast<uint8_t>(nibble(p[0]) << 4 | nibble(p[1])));
        p += 2;
    }
    return b;
}

// A4 at 300 dpi from the feeder, page by page: 2480 x 3508, gray (colour code 10h) or colour (80h).
const char* const kGray =
    "1234 02 0060 012c 00000000 00000000 000009b0 00000db4 012c 012c 000009b0 00000db4 000009b0 00000010 0001"
    " 0000000000000000000000000000000000 00 04"
    " 0000000000000000000000000000000000000000000000000000000000000000";
// Apart from the colour code, this differs from the gray window in the bytes per line: 1d10h is
// 7440, three bytes for each of the 2480 pixels.
const char* const kColour =
    "1234 02 0060 012c 00000000 00000000 000009b0 00000db4 012c 012c 000009b0 00000db4 00001d10 00000080 0001"
    " 0000000000000000000000000000000000 00 04"
    " 0000000000000000000000000000000000000000000000000000000000000000";

Block Read(uint32_t length)
{
    // The length goes big-endian into bytes 7 to 10: 262144 is sent as 00 04 00 00, and 87381 as
    // 00 01 55 55.
    return Block{0xA8, 0x12, 0x34, 0, 0, 0, 0, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0};
}

uint32_t Be32(const Bytes& b, std::size_t at)
{
    // Widened before the shift, because a byte promotes to a signed int and a high bit shifted by
    // 24 would reach its sign. There is no bounds check, so the caller must first make sure that
    // four bytes exist at `at`.
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The whole job on one open device; checks each sheet against the exported pattern.
void ScanThreeSheets(usb::Device& device, const char* descriptor, uint32_t bytesPerLine, uint32_t block)
{
    const Bytes window = FromHex(descriptor);
    // Guards the hand-written hex: the window command below announces 96 bytes, and a lost digit
    // in the text would break the exchange in a less obvious way.
    ASSERT_EQ(window.size(), 96u);
    EXPECT_EQ(Exchange(device, Block{0xE8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 5, 0}, 5).data.at(4), 1);
    ASSERT_EQ(Exchange(device, Block{0xE4, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 96, 0}, 0, window).status, 0);
    // 8,699,840 bytes for the gray page and 26,099,520 for the colour one.
    const uint64_t page = uint64_t{bytesPerLine} * 3508;
    for (uint32_t sheet = 1; sheet <= 3; ++sheet) {
        SCOPED_TRACE(sheet);
        // The last byte is 2 for the first sheet and 0 for the later ones, though every sheet has
        // its own reserve and release.
        ASSERT_EQ(Exchange(device, Block{0xE6, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(sheet == 1 ? 2 : 0)}, 0).status, 0);
        Bytes got;
        got.reserve(page);
        // The limit keeps a device that never reports the end of the page from looping forever.
        // Both cases need 100 reads: 99 full blocks and a short one.
        for (int reads = 0; reads < 1000; ++reads) {
            const Answer a = Exchange(device, Read(block), block);
            // The last block also arrives at full length; the sense tells how much of it is image.
            ASSERT_EQ(a.data.size(), block);
            if (a.status == 0) {
                got.insert(got.end(), a.data.begin(), a.data.end());
                continue;
            }
            ASSERT_EQ(a.sense.size(), 44u);
            EXPECT_EQ(Hex(Bytes(a.sense.begin() + 4, a.sense.begin() + 9)), "7000008004") << "end of page";
            const uint32_t valid = Be32(a.sense, 9);
            // The gray page leaves 49,121 bytes for its last block and the colour page 147,264. A
            // remainder of 0 would mean that the last block is full, hence the first branch.
            EXPECT_EQ(valid, page % block == 0 ? block : page % block);
            EXPECT_EQ(Be32(a.sense, 19), 2480u);
            EXPECT_EQ(Be32(a.sense, 23), 3508u);
            EXPECT_EQ(Be32(a.sense, 27), page);
            EXPECT_EQ(Be32(a.sense, 33), bytesPerLine);
            // Takes the valid bytes alone, so the filling behind them does not enter the page.
            got.insert(got.end(), a.data.begin(), a.data.begin() + valid);
            break;
        }
        ASSERT_EQ(got.size(), page);
        // One flag for the page gives a single failure instead of one for each of millions of
        // bytes, and both loops stop at the first difference. The size was asserted above, so the
        // index stays in range.
        bool same = true;
        for (uint32_t line = 0; line < 3508 && same; ++line)
            for (uint32_t x = 0; x < bytesPerLine && same; ++x)
                same = got[std::size_t{line} * bytesPerLine + x] == scansim::patternByte(sheet, scansim::Side::Front, line, x);
        EXPECT_TRUE(same) << "the bytes read are the exported pattern";
        EXPECT_EQ(Exchange(device, Block{0xE7, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0).status, 0);
        EXPECT_EQ(Exchange(device, Block{0xE8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 5, 0}, 5).data.at(4), sheet < 3 ? 1 : 0)
            << "after the third sheet no paper";
    }
}

struct ScanCase {
    const char* name;
    const char* descriptor;
    uint32_t bytesPerLine;
    uint32_t block;
};

// The gray block is 87381 after integer division. Neither block is a multiple of its line length,
// so reads end in the middle of lines and the comparison also covers lines split across two
// blocks.
const ScanCase kScans[] = {
    {"gray", kGray, 2480, 262144 / 3},
    {"colour", kColour, 7440, 262144},
};

class SimScan : public usbtest::SimTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(SimScan, SheetsOfTheScenarioApi)
{
    auto scanner = NewScanner();
    for (uint32_t n = 1; n <= 3; ++n) {
        scansim::Sheet sheet;
        // The number selects the pattern, so it must match the `sheet` that ScanThreeSheets passes
        // to patternByte.
        sheet.number = n;
        scanner->queueSheet(sheet);
    }
    const std::string path = usb::AttachSimulated(scanner, "SN0001");
    auto device = OpenOk(path);
    ASSERT_TRUE(device);
    ScanThreeSheets(*device, GetParam().descriptor, GetParam().bytesPerLine, GetParam().block);
}

TEST_P(SimScan, SheetsOfTheScanSimSetting)
{
    // No sheet is queued by this test: the three must come from the setting's config, numbered 1
    // to 3 as in the test above.
    const auto setting = usb::ParseScanSimSetting("1,sheets=3");
    ASSERT_TRUE(setting);
    auto scanner = std::make_shared<scansim::ScanSim>(setting->config);
    const std::string path = usb::AttachSimulated(scanner, setting->instance, setting->port);
    auto device = OpenOk(path);
    ASSERT_TRUE(device);
    ScanThreeSheets(*device, GetParam().descriptor, GetParam().bytesPerLine, GetParam().block);
}

INSTANTIATE_TEST_SUITE_P(A4, SimScan, ::testing::ValuesIn(kScans),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
