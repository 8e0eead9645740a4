// The order and sizes of the blocks the device sends for each duplex transfer mode and for IR/UV
// captures, against tables written from the transfer-mode descriptions.
#include <gtest/gtest.h>

#include "tests/sim/JobHost.h"

namespace scansim::test {
namespace {

// Bytes of a side image at a line width, or zeros (bytesPerLine 0).
struct Piece {
    Side side;
    uint32_t bytesPerLine;
    // A byte offset into the side's whole image, not a line number.
    uint32_t from;
    uint32_t count;
};

// Takes a half-open byte range at 4 bytes per line: F(16, 20) starts at 16 with count 4, which is
// the fifth line.
constexpr Piece F(uint32_t from, uint32_t to) { return Piece{Side::Front, 4, from, to - from}; }
constexpr Piece R(uint32_t from, uint32_t to) { return Piece{Side::Rear, 4, from, to - from}; }
// The side has no meaning here; the line width of 0 is what makes the test insert zeros.
constexpr Piece Z(uint32_t count) { return Piece{Side::Front, 0, 0, count}; }

enum class Op : uint8_t { Read, Release, MediaCheck };

// One step of the host's sequence. The fields that do not belong to `op` keep their defaults and
// are not looked at.
struct Expect {
    Op op = Op::Read;
    uint32_t length = 0;          // read
    std::vector<Piece> data{};    // read
    uint16_t end = 0;             // read: ASC/ASCQ of the end sense, 0 for none
    uint32_t info = 0;            // read: the valid count
    bool paper = false;           // media check
};

// With `end` left out, the read must finish without a check condition; otherwise `info` is the
// count of valid bytes expected in the sense.
Expect rd(uint32_t length, std::vector<Piece> data, uint16_t end = 0, uint32_t info = 0)
{
    return Expect{Op::Read, length, std::move(data), end, info, false};
}
Expect rel() { return Expect{Op::Release}; }
Expect media(bool paper) { return Expect{Op::MediaCheck, 0, {}, 0, 0, paper}; }

struct ModeCase {
    const char* name;
    uint8_t mode;
    uint16_t scanMethod;
    uint32_t colorCode;
    uint32_t frontLines;  // the window has 5 lines of 4 gray pixels
    std::vector<Expect> steps;
    const char* catches;
};

// Front and rear are 5 lines of 4 bytes (20 bytes); a duplex block is 2 lines (8 bytes).
const std::vector<ModeCase>& modeCases()
{
    // The short last pair sets modes 1 to 3 apart. Each side has 4 bytes left for an 8-byte block:
    // mode 1 fills both blocks and counts 16, mode 2 puts the rear bytes straight behind the front
    // ones and counts 8, and mode 3 keeps the blocks apart but still counts 8. In mode 7 the front
    // has 3 lines, so it ends after 12 bytes while the rear goes on to 20. A capture line is 4
    // pixels of 3 bytes, so five lines make 60.
    static const std::vector<ModeCase> cases{
        {"mode0", 0, 4, 0x10, 5,
         {rd(8, {F(0, 8)}), rd(8, {R(0, 8)}), rd(8, {F(8, 16)}), rd(8, {R(8, 16)}),
          rd(8, {F(16, 20), Z(4)}, 0x8004, 4), rd(8, {R(16, 20), Z(4)}, 0x8004, 4), rel(), media(false)},
         "mode 0 not a front read followed by a rear read of the same block"},
        {"mode1", 1, 4, 0x10, 5,
         {rd(16, {F(0, 8), R(0, 8)}), rd(16, {F(8, 16), R(8, 16)}),
          rd(16, {F(16, 20), Z(4), R(16, 20), Z(4)}, 0x8004, 16), rel(), media(false)},
         "mode 1 not whole block pairs, front block first"},
        {"mode2", 2, 4, 0x10, 5,
         {rd(16, {F(0, 8), R(0, 8)}), rd(16, {F(8, 16), R(8, 16)}), rd(16, {F(16, 20), R(16, 20), Z(8)}, 0x8004, 8),
          rel(), media(false)},
         "mode 2's short last pair not front bytes directly followed by rear bytes"},
        {"mode3", 3, 4, 0x10, 5,
         {rd(16, {F(0, 8), R(0, 8)}), rd(16, {F(8, 16), R(8, 16)}),
          rd(16, {F(16, 20), Z(4), R(16, 20), Z(4)}, 0x8004, 8), rel(), media(false)},
         "mode 3's short last pair not a block apart, or its gap counted as valid"},
        {"mode4", 4, 4, 0x10, 5,
         {rd(8, {F(0, 8)}), rd(8, {F(8, 16)}), rd(8, {F(16, 20), Z(4)}, 0x8004, 4), rel(), media(true),
          rd(8, {R(0, 8)}), rd(8, {R(8, 16)}), rd(8, {R(16, 20), Z(4)}, 0x8004, 4), rel(), media(false)},
         "mode 4's rear pass lost at the release between the two passes"},
        {"mode5", 5, 4, 0x10, 5,
         {rd(8, {F(0, 8)}), rd(8, {F(8, 16)}), rd(8, {F(16, 20), Z(4)}, 0x8004, 4), rd(8, {R(0, 8)}),
          rd(8, {R(8, 16)}), rd(8, {R(16, 20), Z(4)}, 0x8004, 4), rel(), media(false)},
         "mode 5's rear image not following the front image's end of page"},
        {"mode6", 6, 4, 0x10, 5,
         {rd(8, {F(0, 8)}), rd(8, {F(8, 16)}), rd(8, {F(16, 20), Z(4)}, 0x8022, 4), rd(8, {R(0, 8)}),
          rd(8, {R(8, 16)}), rd(8, {R(16, 20), Z(4)}, 0x8004, 4), rel(), media(false)},
         "mode 6's front image not ended by an end of image before the rear image"},
        {"mode7", 7, 4, 0x10, 3,
         {rd(8, {F(0, 8)}), rd(8, {R(0, 8)}), rd(8, {F(8, 12), Z(4)}, 0x8004, 4), rd(8, {R(8, 16)}),
          rd(8, {R(16, 20), Z(4)}, 0x8004, 4), rel(), media(false)},
         "mode 7's blocks not alternating, or the rear not taking every block after the front ended"},
        {"simplex_ignores_mode", 6, 1, 0x10, 5,
         {rd(16, {F(0, 16)}), rd(16, {F(16, 20), Z(12)}, 0x8004, 4), rel(), media(false)},
         "a one-sided scan sent in a duplex order"},
        {"rear_only", 0, 5, 0x10, 5, {rd(32, {R(0, 20), Z(12)}, 0x8004, 20), rel(), media(false)},
         "a rear-only scan sent from the front"},
        {"ir_after_the_image", 0, 1, 0x01000010, 5,
         {rd(32, {F(0, 20), Z(12)}, 0x8004, 20), rel(), media(true),
          rd(64, {Piece{Side::Front, 12, 0, 60}, Z(4)}, 0x8004, 60), rel(), media(false)},
         "the IR/UV capture not following the image as a page of 3-byte pixels"},
        {"ir_and_uv_after_the_image", 0, 1, 0x03000010, 5,
         {rd(20, {F(0, 20)}, 0x8004, 20), rel(), media(true), rd(60, {Piece{Side::Front, 12, 0, 60}}, 0x8004, 60),
          rel(), media(false)},
         "an exact-fit read of the capture not ending it"},
        {"ir_image_type", 0, 1, 0x400, 5, {rd(64, {Piece{Side::Front, 12, 0, 60}, Z(4)}, 0x8004, 60), rel(), media(false)},
         "an IR page not sent as 3-byte pixels"},
    };
    return cases;
}

// Builds the smallest window that still leaves a short last block: 4 pixels by 5 lines at 4 bytes
// per line. The caller's scan method and colour code decide which sides and captures follow.
Bytes window4x5(uint16_t scanMethod, uint32_t colorCode)
{
    Bytes w(96, 0);
    w[0] = 0x12;
    w[1] = 0x34;
    w[2] = 2;
    w[4] = 96;
    be16(w, 5, 300);
    be16(w, 23, 300);
    be16(w, 25, 300);
    be32(w, 27, 4);
    // Five lines whatever the sheet's front has, so the mode 7 case, with 3 front lines, gets a
    // front shorter than the window.
    be32(w, 31, 5);
    be32(w, 35, 4);
    be32(w, 39, colorCode);
    be16(w, 43, scanMethod);
    w[63] = 0x04;
    return w;
}

class DuplexModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(DuplexModes, BlocksInTheOrderOfTheMode)
{
    const ModeCase& c = GetParam();
    SCOPED_TRACE(c.catches);
    Config config;
    config.job.duplexMode = c.mode;
    // Two lines of 4 bytes make the 8-byte block that the table is written in.
    config.job.duplexBlockLines = 2;
    ScanSim sim(config);
    Sheet sheet;
    // Changes the front alone, so the two sides can differ in length.
    sheet.front.lines = c.frontLines;
    sim.queueSheet(sheet);
    ASSERT_FALSE(setWindow(sim, window4x5(c.scanMethod, c.colorCode)).check());
    ASSERT_FALSE(reserve(sim, 2).check());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        // Names the failing step, since the same read can occur several times in one case.
        SCOPED_TRACE("step " + std::to_string(i));
        const Expect& e = c.steps[i];
        switch (e.op) {
        case Op::Read: {
            const Step s = readImage(sim, e.length);
            Bytes want;
            for (const Piece& p : e.data) {
                if (p.bytesPerLine == 0) {
                    want.insert(want.end(), p.count, 0);
                    continue;
                }
                // The side's whole pattern is built at the piece's own line width and then cut by
                // bytes. It always has 5 lines, even where the front has 3; the mode 7 pieces
                // simply stop at byte 12.
                const Bytes side = patternOf(1, p.side, 5, p.bytesPerLine);
                want.insert(want.end(), side.begin() + p.from, side.begin() + p.from + p.count);
            }
            EXPECT_EQ(hex(s.data), hex(want));
            EXPECT_EQ(s.ascq(), e.end);
            // For a read in the middle of an image both the code and the count are expected to be
            // 0.
            EXPECT_EQ(s.info(), e.info);
            // A zero code alone would not rule out a check condition that carries no code, so its
            // absence is tested separately.
            if (e.end == 0) {
                EXPECT_FALSE(s.check()) << hex(*s.sense);
            }
            break;
        }
        case Op::Release:
            EXPECT_FALSE(release(sim, 0).check());
            break;
        case Op::MediaCheck:
            // Paper is expected after a release while a rear pass or a capture is still to be
            // read, although the feeder held one sheet.
            EXPECT_EQ(mediaCheck(sim).data.at(4), e.paper ? 1 : 0);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DuplexModes, ::testing::ValuesIn(modeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DuplexModes, InformationAnswersTheConfiguredMode)
{
    for (uint8_t mode = 0; mode <= 7; ++mode) {
        Config config;
        config.job.duplexMode = mode;
        // The two bytes differ, so the answer 01 02 proves the big-endian order.
        config.job.duplexBlockLines = 0x0102;
        ScanSim sim(config);
        const Bytes want{0x12, 0x34, 0x01, 0x07, mode, 0x01, 0x02};
        EXPECT_EQ(hex(readType(sim, 0x00B2, 7).data), hex(want));
    }
}

TEST(ContinuousFeed, EndOfPageThenTheNextSheetWithoutARelease)
{
    ScanSim sim;
    for (uint32_t n = 1; n <= 3; ++n) {
        Sheet s;
        s.number = n;
        sim.queueSheet(s);
    }
    Bytes w = window4x5(1, 0x10);
    w[62] = 0x01;  // continuous feeding
    ASSERT_FALSE(setWindow(sim, w).check());
    // Reserved once, before the loop, and released after it; the log check at the end confirms
    // that three pages needed a single reserve.
    ASSERT_FALSE(reserve(sim, 2).check());
    for (uint32_t n = 1; n <= 3; ++n) {
        const ImageRead r = readToEnd(sim, 12);
        // A page is 20 bytes, so reads of 12 take two: 12 bytes and then the last 8. A missed end
        // of page would run on into the next sheet and raise the count.
        EXPECT_EQ(r.reads, 2u);
        EXPECT_TRUE(r.bytes == patternOf(n, Side::Front, 5, 4)) << n;
        // Asked before any release, so the answer must already be about the next sheet: paper
        // after the first and second page, none after the third.
        EXPECT_EQ(mediaCheck(sim).data.at(4), n < 3 ? 1 : 0) << "the media check at each end of page";
    }
    EXPECT_FALSE(release(sim, 0).check());
    EXPECT_EQ(sim.jobLog().reserves.size(), 1u);
}

TEST(ContinuousFeed, ReleaseAndReserveAtEachEndOfPage)
{
    ScanSim sim;
    // One call queues two copies, enough to see paper after the first release and none after the
    // second.
    sim.queueSheet(Sheet{}, 2);
    Bytes w = window4x5(1, 0x10);
    w[62] = 0x01;
    ASSERT_FALSE(setWindow(sim, w).check());
    for (int n = 0; n < 2; ++n) {
        // Same window as in the test above, but here each page has its own pair of reserve and
        // release, with 2 for the first reserve and 0 for the next.
        ASSERT_FALSE(reserve(sim, n == 0 ? 2 : 0).check());
        // The read is larger than the page, so it ends in one go, and the result must hold the 20
        // valid bytes without the filling.
        EXPECT_EQ(readToEnd(sim, 64).bytes.size(), 20u);
        EXPECT_FALSE(release(sim, 0).check());
        EXPECT_EQ(mediaCheck(sim).data.at(4), n == 0 ? 1 : 0);
    }
}

TEST(Sheets, OneSheetQueuedManyTimesServesTheSameBytes)
{
    ScanSim sim;
    Sheet s;
    s.number = 9;
    sim.queueSheet(s, 5);
    EXPECT_EQ(sim.sheetsInFeeder(), 5u);
    // Method 4 scans both sides, so each sheet takes two reads to the end, front first.
    ASSERT_FALSE(setWindow(sim, window4x5(4, 0x10)).check());
    for (int n = 0; n < 5; ++n) {
        EXPECT_TRUE(readToEnd(sim, 64).bytes == patternOf(9, Side::Front, 5, 4));
        EXPECT_TRUE(readToEnd(sim, 64).bytes == patternOf(9, Side::Rear, 5, 4));
        // Ends the sheet so that the next round starts with the front of the next copy. The number
        // stays 9 for all copies, so the expected bytes do not change.
        release(sim, 0);
    }
    EXPECT_EQ(sim.sheetsInFeeder(), 0u);
}

TEST(Sheets, OneSidedSheetShowsABlankRear)
{
    ScanSim sim;
    Sheet s;
    // The sheet has no rear image, yet the scan below still asks for both sides.
    s.rear.reset();
    sim.queueSheet(s);
    ASSERT_FALSE(setWindow(sim, window4x5(4, 0x10)).check());
    EXPECT_TRUE(readToEnd(sim, 64).bytes == patternOf(1, Side::Front, 5, 4));
    // 40 hex digits of f are 20 bytes of FFh: the blank side has the full size of the window and
    // is not skipped.
    EXPECT_EQ(hex(readToEnd(sim, 64).bytes), std::string(40, 'f'));
}

}  // namespace
}  // namespace scansim::test
