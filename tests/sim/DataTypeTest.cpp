// The job's data types: each answer against bytes written from the record tables, and what the host
// sends kept as it arrived.
#include <gtest/gtest.h>

#include "tests/sim/JobHost.h"

namespace scansim::test {
namespace {

// setUp edits the job settings before the simulator is built from them; `catches` is the fault
// that a failing row points to.
struct ReadCase {
    const char* name;
    void (*setUp)(JobSettings&);
    uint16_t type;
    uint32_t length;
    const char* data;  // hex of the whole data phase
    const char* catches;
};

const ReadCase kReads[] = {
    {"job_status_ready", [](JobSettings&) {}, 0x00A0, 5, "1234010501", "status not in byte 4, or no control ID"},
    {"job_status_not_ready", [](JobSettings& s) { s.jobStatus = 0; }, 0x00A0, 5, "1234010500",
     "the job status setting not answered"},
    {"duplex_info", [](JobSettings& s) { s.duplexMode = 3; s.duplexBlockLines = 0x0140; }, 0x00B2, 7,
     "12340107030140", "mode not in byte 4 or block lines not big-endian in bytes 5-6"},
    {"calibration_format",
     [](JobSettings& s) {
         // The numbers can be followed into the answer: 09F6h, 2, 30 (1eh), 1 and 9 stand from
         // byte 4, and the three 16-bit values come big-endian and twice over. Byte 3 of the head,
         // 24h, is the record's length of 36.
         s.calibration = CalibrationFormat{0x09F6, 2, 30, 1, 0x09, {0x00F0, 0x00E8, 0x00E0}};
     },
     0x0060, 36,
     "1234012409f6021e0109000000" "00f000e800e0" "00f000e800e0" "0000000000000000000000",
     "a field of the 36-byte format record out of place"},
    {"white_two_byte_samples",
     [](JobSettings& s) {
         // Two pixels by three lines at two bytes each make 12 bytes, and the 5-byte head brings
         // the read to 17. The level E012h has two different bytes, so a swapped order shows.
         s.calibration.width = 2;
         s.calibration.bytesPerPixel = 2;
         s.calibration.lines = 3;
         s.whiteLevel = 0xE012;
     },
     0x0062, 17, "1234010000" "12e012e0" "12e012e0" "12e012e0", "samples not little-endian after the 5-byte head"},
    {"white_one_byte_samples",
     [](JobSettings& s) {
         // Three pixels by two lines at one byte make 6, with the head 11. D100h must be cut to
         // d1; taking the low byte would give zeros.
         s.calibration.width = 3;
         s.calibration.bytesPerPixel = 1;
         s.calibration.lines = 2;
         s.whiteLevel = 0xD100;
     },
     0x0061, 11, "1234010000" "d1d1d1d1d1d1", "a one-byte sample not the high byte of the level"},
    {"jpeg_tables",
     [](JobSettings& s) {
         // Values 1 to 128 make every table byte different, so a shift by a single place shows.
         // The first table holds 01h to 40h and the second 41h to 80h.
         for (std::size_t i = 0; i < 128; ++i)
             s.jpegTables[i] = static_cast<uint8_t>(i + 1);
     },
     0x008B, 132,
     "12340184"
     "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"
     "2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40"
     "4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60"
     "6162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80",
     "tables not at bytes 4-67 and 68-131"},
    {"error_status_before_any_image", [](JobSettings&) {}, 0x0043, 36,
     "12340124" "0000000000000000000000000000000000000000000000000000000000000000",
     "image fields invented before an image was read"},
};

class JobDataRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JobDataRead, AnswersTheRecord)
{
    const ReadCase& c = GetParam();
    SCOPED_TRACE(c.catches);
    Config config;
    // Has to run before the next line, since the simulator is constructed from this config.
    c.setUp(config.job);
    ScanSim sim(config);
    const Step s = readType(sim, c.type, c.length);
    // The streamed text is evaluated when the assertion fails, so the sense is dereferenced only
    // after check() has reported one.
    ASSERT_FALSE(s.check()) << hex(*s.sense);
    std::string want;
    for (const char* p = c.data; *p != 0; ++p)
        want.push_back(*p);
    EXPECT_EQ(hex(s.data), want);
}

INSTANTIATE_TEST_SUITE_P(Types, JobDataRead, ::testing::ValuesIn(kReads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JobData, ErrorStatusReportsTheLastImage)
{
    ScanSim sim;
    Sheet sheet;
    // As many lines as the window below asks for, so the reported height of 3 fits both the paper
    // and the window.
    sheet.front.lines = 3;
    sim.queueSheet(sheet);
    Bytes window(96, 0);
    window[2] = 2;
    window[4] = 96;
    be16(window, 23, 200);
    be16(window, 25, 200);
    be32(window, 27, 16);
    be32(window, 31, 3);
    // 16 pixels of three bytes make 48 bytes per line, and three such lines give the size of 144,
    // or 90h, that the record must report.
    be32(window, 35, 48);
    be32(window, 39, 0x80);
    be16(window, 43, 1);
    ASSERT_FALSE(setWindow(sim, window).check());
    // The record describes the last image read, so the page is read to its end first; the table
    // above covers the state before any image.
    readToEnd(sim, 4096);
    const Step s = readType(sim, 0x0043, 36);
    // Width 16, height 3, size 144 at bytes 4, 8, 12; restart interval 0 at 16; bytes per line 48 at 18;
    // scan mode 4 at 22.
    EXPECT_EQ(hex(s.data), "12340124" "00000010" "00000003" "00000090" "0000" "00000030" "00000004"
                           "00000000000000000000");
}

struct SendCase {
    const char* name;
    uint16_t type;
    Bytes data;
};

TEST(JobData, SendsAreKeptAsTheyArrived)
{
    // Built in a lambda so that the block can be const although it is mostly zeros. Byte 3, 44h,
    // is its own length of 68.
    const Bytes hw = [] {
        Bytes b(68, 0);
        b[0] = 0x12;
        b[1] = 0x34;
        b[2] = 0x64;
        b[3] = 0x44;
        b[4] = 1;
        b[6] = 7;
        return b;
    }();
    // The three gain blocks share type 0082h, so their order is all that tells them apart in the
    // log. The red one has 7 bytes more than n: with n = 4 that is 11.
    const SendCase sends[] = {
        {"job status request", 0x00A0, {0x12, 0x34, 1, 5, 1}},
        {"hardware process, rear", 0x0098, hw},
        {"calibration start", 0x0060, {0x12, 0x34, 1, 8, 0, 0, 0, 1}},
        {"red gains, n + 7 bytes", 0x0082, {0x12, 0x34, 0, 0, 0, 0, 0, 0x00, 0x40, 0x10, 0x40}},
        {"green gains, n bytes", 0x0082, {0x12, 0x34, 0, 0}},
        {"blue gains, n bytes", 0x0082, {0x12, 0x34, 0, 0}},
        {"colour matrix", 0x0083, {0x12, 0x34, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0x04, 0}},
        {"gamma, channel 2", 0x0081, {0x12, 0x34, 1, 0, 12, 0, 2, 8, 0, 1, 2, 3}},
        {"tune bottom and right", 0x0095, {0x12, 0x34, 1, 0x0A, 0, 1, 0x00, 0x10, 0x00, 0x20}},
        {"tune top and left", 0x0096, {0x12, 0x34, 1, 0x0A, 0, 0, 0x00, 0x30, 0x00, 0x00}},
        {"host image descriptor", 0x009A, {0x12, 0x34, 1, 6, 9, 9}},
        {"host image data", 0x0000, {1, 2, 3, 4, 5}},
    };
    Config config;
    // Starts as not ready, so the ready answer at the end can only come from the host's request,
    // the first entry of the table.
    config.job.jobStatus = 0;
    ScanSim sim(config);
    for (const SendCase& s : sends) {
        const Step r = sendType(sim, s.type, s.data);
        EXPECT_FALSE(r.check()) << s.name << ": " << hex(*r.sense);
    }
    const JobLog log = sim.jobLog();
    // Fatal, because the loop below indexes the log by the table's positions.
    ASSERT_EQ(log.sends.size(), std::size(sends));
    for (std::size_t i = 0; i < std::size(sends); ++i) {
        EXPECT_EQ(log.sends[i].dataType, sends[i].type) << sends[i].name;
        EXPECT_EQ(hex(log.sends[i].bytes), hex(sends[i].data)) << sends[i].name;
    }
    EXPECT_EQ(log.sent(0x0082).size(), 3u);
    EXPECT_EQ(hex(readType(sim, 0x00A0, 5).data), "1234010501") << "the host's request readies the device";
    EXPECT_EQ(sim.jobSettings().jobStatus, 1);
}

TEST(JobData, TheLogKeepsTheLatestEntriesOfAnEndlessSession)
{
    ScanSim sim;
    // 5000 entries exceed the upper bound of 4096 checked below, so the log has to drop some on
    // the way.
    for (int i = 0; i < 5000; ++i) {
        // The value 3 is sent in the last round alone, which makes the newest reserve recognisable
        // at the end of the log.
        reserve(sim, i == 4999 ? 3 : 0);
        sendType(sim, 0x00A0, Bytes{0x12, 0x34, 1, 5, static_cast<uint8_t>(i)});
    }
    const JobLog log = sim.jobLog();
    EXPECT_LE(log.reserves.size(), 4096u);
    // The lower bound lets the log drop older entries in larger steps but not empty itself; the
    // exact count is left open.
    EXPECT_GE(log.reserves.size(), 2048u);
    EXPECT_EQ(log.reserves.back(), 3) << "the latest entry stays";
    EXPECT_LE(log.sends.size(), 4096u);
    // The loop counter was cut to a byte when sent, so the same cut is needed here: 4999 is 1387h
    // and leaves 87h.
    EXPECT_EQ(log.sends.back().bytes.at(4), static_cast<uint8_t>(4999));
}

TEST(JobData, FixedSizeSendsOfAnotherLengthAreRefused)
{
    // Each length is one byte off the size that the type takes, some short and some long: 67
    // instead of 68 for 0098h, 9 instead of 8 for 0060h.
    const std::pair<uint16_t, std::size_t> cases[] = {
        {0x00A0, 4}, {0x0098, 67}, {0x0060, 9}, {0x0083, 17}, {0x0095, 11}, {0x0096, 9}, {0x008B, 131}};
    for (const auto& [type, length] : cases) {
        // A fresh simulator for each case, so the empty log checked below speaks for this send
        // alone. A refused block must leave no entry.
        ScanSim sim;
        const Step r = sendType(sim, type, Bytes(length, 0x12));
        ASSERT_TRUE(r.check()) << std::hex << type;
        EXPECT_EQ(hex(*r.sense), hex(senseBytes(5, 0x26, 0x00))) << std::hex << type;
        EXPECT_TRUE(sim.jobLog().sends.empty());
    }
}

TEST(JobData, HostTablesLeaveTheDevicesOwnTables)
{
    // The tables the host sends compress its pages (see the JPEG tests); the device keeps its own.
    ScanSim sim;
    Bytes block(132, 0);
    block[2] = 1;
    // 84h is 132, the length of the whole block, so the send is well formed and gets accepted; a
    // refused block would prove nothing about the tables.
    block[3] = 0x84;
    for (std::size_t i = 4; i < 132; ++i)
        block[i] = 2;
    ASSERT_FALSE(sendType(sim, 0x008B, block).check());
    // Eight hex digits are the 4-byte head, so this looks at the first two table bytes. Had the
    // host's block replaced the device's tables, they would read "0202".
    EXPECT_EQ(hex(readType(sim, 0x008B, 132).data).substr(8, 4), "100b") << "a read still gives the device's own";
}

TEST(JobData, BackgroundRasterIsTheModelsBackgroundPerSide)
{
    Config config;
    config.model = ScannerModel{};
    // The first two entries are the front and the rear, with different values in every channel, so
    // a swapped side or channel shows.
    config.model->background = {Rgb{10, 20, 30}, Rgb{40, 50, 60}, Rgb{0, 0, 0}};
    ScanSim sim(config);
    Bytes window(96, 0);
    window[2] = 2;
    window[4] = 96;
    be32(window, 27, 2);
    be32(window, 35, 6);
    be32(window, 39, 0x80);
    // Method 4 scans both sides, which is what gives the second read below a rear to answer for.
    be16(window, 43, 4);
    ASSERT_FALSE(setWindow(sim, window).check());
    // The window is two pixels wide at 6 bytes per line, so the colour 10, 20, 30 appears twice as
    // 0a141e. The read moves on to the next side, so the same request gives another answer the
    // second time and the order of these two lines matters.
    EXPECT_EQ(hex(readType(sim, 0x009B, 6).data), "0a141e0a141e") << "front first, no control ID";
    EXPECT_EQ(hex(readType(sim, 0x009B, 6).data), "28323c28323c") << "then the rear of a duplex scan";
}

}  // namespace
}  // namespace scansim::test
