// Sheets through the window, reserve, image reads, release and media check: the bytes, the end sense
// and the feeder status a host sees.
#include <gtest/gtest.h>

#include "tests/sim/JobHost.h"

namespace scansim::test {
namespace {

// Spaces may stand between bytes but not inside one: the two digits of a byte are read together
// and nothing checks them.
Bytes fromHex(const char* text)
{
    Bytes b;
    // Setting bit 20h folds capitals to small letters, so 'B' and 'b' both give 11.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (const char* p = text; *p != 0;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        b.push_back(static_cast<uint8_t>(nibble(p[0]) << 4 | nibble(p[1])));
        p += 2;
    }
    return b;
}

// A4 at 300 dpi from the feeder, one side, page by page: 2480 pixels, 3508 lines; the second option
// byte has its bit 2 set as every descriptor does.
const char* const kA4Gray =
    "1234 02 0060 012c 00000000 00000000 000009b0 00000db4 012c 012c 000009b0 00000db4 000009b0 00000010 0001"
    " 0000000000000000000000000000000000"  // bytes 45-61
    " 00 04"                                // option bytes 62 and 63
    " 0000000000000000000000000000000000000000000000000000000000000000";
// Differs from the gray descriptor in two fields: the colour code is 80h instead of 10h, and a
// line is 1d10h = 7440 bytes, three for each of the 2480 pixels.
const char* const kA4Color =
    "1234 02 0060 012c 00000000 00000000 000009b0 00000db4 012c 012c 000009b0 00000db4 00001d10 00000080 0001"
    " 0000000000000000000000000000000000"
    " 00 04"
    " 0000000000000000000000000000000000000000000000000000000000000000";

// The 44-byte end sense, written from the sense table: key, ASC/ASCQ, info, then the image fields.
Bytes endSense(uint8_t key, uint8_t asc, uint8_t ascq, uint32_t info, uint32_t width, uint32_t height, uint32_t size,
               uint32_t bytesPerLine, uint32_t scanMode)
{
    // Starts from the ordinary sense with its info field and writes the image fields over it. The
    // last one covers bytes 37 to 40, inside the 44 bytes.
    Bytes s = senseBytes(key, asc, ascq, info);
    be32(s, 19, width);
    be32(s, 23, height);
    be32(s, 27, size);
    be32(s, 33, bytesPerLine);
    be32(s, 37, scanMode);
    return s;
}

struct A4Case {
    const char* name;
    const char* descriptor;
    uint32_t bytesPerLine;
    uint32_t scanMode;
    uint32_t block;  // the host's transfer size for the mode
};

class A4Sheets : public ::testing::TestWithParam<A4Case> {};

// Runs a whole job as a host would: window, reserve, then for each sheet the reads up to the end
// sense and a release. Finally it reads once more from the empty feeder.
TEST_P(A4Sheets, ThreeSheetsServedToTheEndThenNoPaper)
{
    const A4Case& c = GetParam();
    // The descriptor states its own length as 0060h, which is 96.
    ASSERT_EQ(fromHex(c.descriptor).size(), 96u);
    ScanSim sim;
    for (uint32_t n = 1; n <= 3; ++n) {
        Sheet sheet;
        sheet.number = n;
        sim.queueSheet(sheet);
    }
    EXPECT_EQ(hex(mediaCheck(sim).data), "0000000001") << "paper before the job";
    const Step window = setWindow(sim, fromHex(c.descriptor));
    ASSERT_FALSE(window.check()) << hex(*window.sense);
    ASSERT_EQ(hex(reserve(sim, 2).status), hex(kGood));

    // Widened to 64 bits before multiplying. A gray page is 8,699,840 bytes and a colour page
    // 26,099,520.
    const uint64_t page = uint64_t{c.bytesPerLine} * 3508;
    for (uint32_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        // The reserve before the loop covers the first sheet. Later sheets get one each, which
        // gives the 2, 0, 0 expected in the job log.
        if (n > 1) {
            ASSERT_EQ(hex(reserve(sim, 0).status), hex(kGood));
        }
        const ImageRead r = readToEnd(sim, c.block);
        ASSERT_EQ(r.ends.size(), 1u);
        // The info field tells how many bytes of the ending read belong to the image. Gray: 99
        // blocks of 87,381 leave 49,121 for the hundredth read. A page that divides evenly would
        // end on a full block, not on 0.
        const uint32_t lastValid = static_cast<uint32_t>(page % c.block == 0 ? c.block : page % c.block);
        EXPECT_EQ(r.reads, (page + c.block - 1) / c.block);
        EXPECT_EQ(hex(*r.ends[0].sense), hex(endSense(0, 0x80, 0x04, lastValid, 2480, 3508,
                                                     static_cast<uint32_t>(page), c.bytesPerLine, c.scanMode)));
        EXPECT_EQ(r.ends[0].data.size(), c.block) << "the ending read still fills its length";
        ASSERT_EQ(r.bytes.size(), page);
        EXPECT_TRUE(r.bytes == patternOf(n, Side::Front, 3508, c.bytesPerLine)) << "the bytes are the pattern";
        ASSERT_EQ(hex(release(sim, 0).status), hex(kGood));
        // The sheet just read has already left the feeder, so after the third one the last byte
        // turns to 0.
        EXPECT_EQ(hex(mediaCheck(sim).data), n < 3 ? "0000000001" : "0000000000");
    }
    // With no sheet left a read answers key 2 with 80h/03h, which a host must tell apart from the
    // 80h/04h at the end of a page.
    const Step empty = readImage(sim, c.block);
    EXPECT_EQ(hex(*empty.sense), hex(senseBytes(2, 0x80, 0x03))) << "an empty feeder";
    EXPECT_EQ(sim.jobLog().reserves, (std::vector<uint8_t>{2, 0, 0}));
    EXPECT_EQ(sim.jobLog().releases, (std::vector<uint8_t>{0, 0, 0}));
}

// Neither block size is a multiple of its line length (87,381 against 2480, 262,144 against 7440),
// so reads end in the middle of lines.
INSTANTIATE_TEST_SUITE_P(Windows, A4Sheets,
                         ::testing::Values(A4Case{"gray", kA4Gray, 2480, 2, 262144 / 3},
                                           A4Case{"colour", kA4Color, 7440, 4, 262144}),
                         [](const auto& info) { return std::string(info.param.name) == "colour" ? "colour" : "gray"; });

// The A4 gray descriptor with three fields replaced. A line count of -1 is stored as FFFFFFFFh.
Bytes grayWindow(int32_t lineNum, uint16_t scanMethod = 1, uint8_t option62 = 0)
{
    Bytes d = fromHex(kA4Gray);
    be32(d, 31, static_cast<uint32_t>(lineNum));
    be16(d, 43, scanMethod);
    d[62] = option62;
    return d;
}

TEST(Sheets, SidesEndAtTheirOwnLengths)
{
    struct Case {
        const char* what;
        int32_t lineNum;
        // When set, this is the number of lines the side delivers in these rows, in place of the
        // window's count or the sheet's length.
        std::optional<uint32_t> lines;
        uint32_t sheetLength;
        uint32_t expectLines;
    };
    // The first sheet is 3508 long, yet the window's 100 lines end it. With -1 the window sets no
    // count, and a length of 1000 gives 1000 lines at 300 dpi.
    const Case cases[] = {
        {"the window's lines", 100, std::nullopt, 3508, 100},
        {"a shorter side ends early", 100, 37, 3508, 37},
        {"LineNum -1: the sheet's own length at 300 dpi", -1, std::nullopt, 1000, 1000},
        {"LineNum -1 with a given count", -1, 5, 1000, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScanSim sim;
        Sheet sheet;
        sheet.number = 4;
        sheet.front.lines = c.lines;
        sheet.length = c.sheetLength;
        sim.queueSheet(sheet);
        ASSERT_FALSE(setWindow(sim, grayWindow(c.lineNum)).check());
        // Sixteen lines at a time: 100 lines take seven reads with four lines in the last, and 37
        // lines take three with five in the last.
        const ImageRead r = readToEnd(sim, 2480 * 16);
        ASSERT_EQ(r.ends.size(), 1u);
        EXPECT_EQ(r.bytes.size(), uint64_t{c.expectLines} * 2480);
        EXPECT_TRUE(r.bytes == patternOf(4, Side::Front, c.expectLines, 2480));
    }
}

// The seven given bytes end the side although the window asks for 100 lines. Reads of four return
// 01 to 04, then 05 to 07 with one zero of padding, and the info field says that 3 bytes count.
TEST(Sheets, GivenBytesAreServedAsTheyStand)
{
    ScanSim sim;
    Sheet sheet;
    sheet.front.bytes = Bytes{1, 2, 3, 4, 5, 6, 7};
    // Queues the sheet twice; the release at the end of each pass lets the next read start on the
    // second copy.
    sim.queueSheet(sheet, 2);
    ASSERT_FALSE(setWindow(sim, grayWindow(100)).check());
    for (int copy = 0; copy < 2; ++copy) {
        const Step first = readImage(sim, 4);
        EXPECT_FALSE(first.check());
        EXPECT_EQ(hex(first.data), "01020304");
        const Step last = readImage(sim, 4);
        EXPECT_EQ(hex(last.data), "05060700");
        EXPECT_EQ(last.info(), 3u);
        // ascq() holds both codes in one number, 80h above 04h.
        EXPECT_EQ(last.ascq(), 0x8004);
        release(sim, 0);
    }
}

TEST(Sheets, ReadsBeforeAWindowOrWithoutPaperAreRefused)
{
    ScanSim sim;
    sim.queueSheet(Sheet{});
    EXPECT_EQ(hex(*readImage(sim, 16).sense), hex(senseBytes(5, 0x2C, 0x00))) << "no window yet";
    EXPECT_EQ(sim.sheetsInFeeder(), 1u) << "a refused read feeds no sheet";
    ASSERT_FALSE(setWindow(sim, grayWindow(1)).check());
    // One line of 2480 bytes fits into a single read of 4096, so this takes the sheet to its end
    // at once.
    readToEnd(sim, 4096);
    EXPECT_EQ(sim.sheetsInFeeder(), 0u) << "the sheet left the feeder at its first read";
    release(sim, 0);
    EXPECT_EQ(hex(*readImage(sim, 16).sense), hex(senseBytes(2, 0x80, 0x03)));
}

// Reserve takes 0, 2 and 3, release takes 0 to 3, and a release needs no reservation before it.
// The refused values 1 and 4 must not appear in the job log.
TEST(Sheets, ReserveAndReleaseTakeOnlyTheirValues)
{
    ScanSim sim;
    for (uint8_t p : {0, 2, 3})
        EXPECT_FALSE(reserve(sim, p).check()) << int(p);
    EXPECT_EQ(hex(*reserve(sim, 1).sense), hex(senseBytes(5, 0x26, 0x00)));
    for (uint8_t link : {0, 1, 2, 3})
        EXPECT_FALSE(release(sim, link).check()) << "release without a reservation, link " << int(link);
    EXPECT_EQ(hex(*release(sim, 4).sense), hex(senseBytes(5, 0x26, 0x00)));
    EXPECT_EQ(sim.jobLog().reserves, (std::vector<uint8_t>{0, 2, 3}));
    EXPECT_EQ(sim.jobLog().releases, (std::vector<uint8_t>{0, 1, 2, 3}));
}

TEST(Sheets, ReleaseLinkOneEndsTheSheetBeingRead)
{
    ScanSim sim;
    Sheet a;
    a.number = 1;
    Sheet b;
    b.number = 2;
    sim.queueSheet(a);
    sim.queueSheet(b);
    ASSERT_FALSE(setWindow(sim, grayWindow(10)).check());
    // Reads one line of ten, so the sheet is still in progress when it is released.
    EXPECT_FALSE(readImage(sim, 2480).check());
    release(sim, 1);
    const ImageRead r = readToEnd(sim, 2480 * 10);
    EXPECT_TRUE(r.bytes == patternOf(2, Side::Front, 10, 2480)) << "the next read starts the next sheet";
}

TEST(Sheets, WindowFieldsAreRead)
{
    ScanSim sim;
    Bytes d = fromHex(kA4Color);
    d[45] = 4;  // JPEG, fixed length
    d[46] = 2;
    d[47] = 0x50;
    be16(d, 57, 5);
    d[59] = 2;
    d[62] = 0x09;
    ASSERT_FALSE(setWindow(sim, d).check());
    const auto w = sim.window();
    // The window is optional, so its presence is checked before the fields are read through it.
    ASSERT_TRUE(w);
    EXPECT_EQ(w->xRes, 300);
    EXPECT_EQ(w->yRes, 300);
    EXPECT_EQ(w->pixelNum, 2480u);
    EXPECT_EQ(w->lineNum, 3508);
    EXPECT_EQ(w->bytesPerLine, 7440u);
    EXPECT_EQ(w->colorCode, 0x80u);
    EXPECT_EQ(w->scanMethod, 1);
    EXPECT_EQ(w->transferForm, 4);
    EXPECT_EQ(w->transferSubForm, 2);
    EXPECT_EQ(w->compression, 0x50);
    EXPECT_EQ(w->pageCount, 5);
    EXPECT_EQ(w->backgroundLines, 2);
    EXPECT_EQ(w->option62, 0x09);
    // The plain colour window has scan mode 4. With transfer form 4 the same value also stands in
    // the top byte.
    EXPECT_EQ(w->scanMode(), 0x04000004u);

    Bytes bad = fromHex(kA4Gray);
    // Byte 2 is 02h in a good descriptor. A wrong value there answers 26h/00h, while a block of 40
    // bytes instead of 96 answers 1Ah/00h.
    bad[2] = 3;
    EXPECT_EQ(hex(*setWindow(sim, bad).sense), hex(senseBytes(5, 0x26, 0x00))) << "a descriptor that is not one";
    EXPECT_EQ(hex(*setWindow(sim, Bytes(40, 0)).sense), hex(senseBytes(5, 0x1A, 0x00))) << "too short";
}

}  // namespace
}  // namespace scansim::test

namespace scansim::test {
namespace {

// The window itself is accepted; the refusal comes with the first read, and it must come before a
// sheet is fed so that the host does not lose the page.
TEST(Sheets, WindowsBeyondWhatTheScannerMakesAreRefusedAtTheRead)
{
    struct Case {
        const char* what;
        uint32_t pixels, lines, bytesPerLine, colorCode;
        uint8_t form, subForm;
    };
    // 7FFFFFFFh is the largest positive line count, so it is not mistaken for -1. In the IR row 3
    // * 60000000h is 120000000h, which 32 bits would cut to a modest-looking 20000000h. JPEG
    // stores the width in 16 bits, so 70000 is past its limit of 65535.
    const Case cases[] = {
        {"4 GiB lines", 0xFFFFFFFF, 16, 0xFFFFFFFF, 0x80, 0, 0},
        {"a billion lines", 16, 0x7FFFFFFF, 16, 0x10, 0, 0},
        {"an IR capture whose 3-byte lines overflow 32 bits", 0x60000000, 4, 16, 0x01000010, 0, 0},
        {"a JPEG page wider than JPEG allows", 70000, 16, 3 * 70000, 0x80, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScanSim sim;
        sim.queueSheet(Sheet{});
        Bytes d = grayWindow(static_cast<int32_t>(c.lines));
        be32(d, 27, c.pixels);
        be32(d, 35, c.bytesPerLine);
        be32(d, 39, c.colorCode);
        d[45] = c.form;
        d[46] = c.subForm;
        ASSERT_FALSE(setWindow(sim, d).check());
        const Step r = readImage(sim, 4096);
        ASSERT_TRUE(r.check());
        EXPECT_EQ(hex(*r.sense), hex(senseBytes(5, 0x26, 0x00)));
        EXPECT_EQ(sim.sheetsInFeeder(), 1u) << "the sheet stays in the feeder";
    }
}

}  // namespace
}  // namespace scansim::test
