// The scanner model: inquiry and NVM storage, capabilities, defaults, transfer size, pixel and line
// alignment, the window adjustment and the side-to-plan mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "lld/device/CQM870.h"
#include "lld/device/DeviceTable.h"
#include "test_scanner_model.h"

namespace {

using devtest::InquiryPage;
using devtest::Load;
using devtest::TestScanner;

// A request with the mode and depth set and the rest zero, so each test adds just the fields its
// rule depends on.
ScanParameter Params(uint32_t scanMode, uint8_t bitsPerPixel)
{
    ScanParameter p{};
    p.Version = 200;
    p.ScanMode = scanMode;
    p.BitsPerPixel = bitsPerPixel;
    return p;
}

// Fields of the packed records are compared as copies (+field): a reference to one may be misaligned.

// Makes the device's copy from the caller's, as the job start does.
void SetDeviceCopy(CScanner& scanner, const ScanParameter& p)
{
    // The caller's record must be stored first; the adjustment takes its values from that stored
    // copy and writes the result to the device's copy.
    scanner.SetAPScanParameter(p);
    scanner.AdjustWindow();
}

// The stored length is the smallest of three numbers: the model's 265 bytes, the length the page
// declares and the bytes really read. With 200 read and 90 declared, 90 are kept. A refused page
// leaves a new model with nothing stored.
TEST(ScannerInquiry, StoresWhatThePageAndTheReadAllow)
{
    struct Case {
        const char* what;
        // The page's real size, the size it declares and the length passed to the parser are kept
        // apart, so each limit can be tried alone.
        size_t pageSize;
        uint16_t declared;
        uint8_t version;
        size_t readLength;
        bool accepted;
        uint32_t stored;
    } cases[] = {
        {"version 3 is refused", 265, 265, 3, 265, false, 0},
        {"version 1 is refused", 265, 265, 1, 265, false, 0},
        {"version 2, length 300: 265 bytes kept", 300, 300, 2, 300, true, 265},
        {"a page shorter than the model's size keeps its own length", 100, 100, 2, 100, true, 100},
        {"never more than was read, whatever the page declares", 265, 265, 2, 40, true, 40},
        {"a declared length below the read keeps the declared", 200, 90, 2, 200, true, 90},
        {"fewer bytes than a header are no page", 265, 265, 2, 4, false, 0},
    };
    for (const Case& c : cases) {
        TestScanner scanner;
        // The fill is not zero, so a stored byte can be told from a cleared one; only the version
        // and the declared length are written over it.
        std::vector<uint8_t> page(c.pageSize, 0xAB);
        page[2] = c.version;
        page[3] = static_cast<uint8_t>(c.declared >> 8);
        page[4] = static_cast<uint8_t>(c.declared);
        EXPECT_EQ(scanner.ParseInquiry(page.data(), c.readLength), c.accepted) << c.what;
        EXPECT_EQ(scanner.InquiryLength(), c.stored) << c.what;
        if (!c.accepted) {
            EXPECT_EQ(scanner.lLastError, -2999) << c.what << ": a refusal carries a code";
        }
        // With nothing stored there is no last byte to look at, and stored - 1 would wrap around
        // as an unsigned number.
        if (c.stored != 0) {
            EXPECT_EQ(scanner.InquiryByte(c.stored - 1), 0xAB) << c.what;
            EXPECT_EQ(scanner.InquiryByte(c.stored), 0) << c.what << ": bytes beyond the stored data read 0";
            // The whole fixed-size buffer is filled, not just the stored part, so the array needs
            // no clearing here and its tail must come back as 0.
            uint8_t out[kInquiryDataSize];
            scanner.GetInquiryData(out);
            for (size_t i = c.stored; i < kInquiryDataSize; ++i)
                ASSERT_EQ(out[i], 0) << c.what << " byte " << i;
        }
    }
    EXPECT_FALSE(TestScanner().ParseInquiry(nullptr, 265)) << "no data";
}

TEST(ScannerInquiry, ARefusedPageLeavesTheStoredOne)
{
    TestScanner scanner;
    ASSERT_TRUE(Load(scanner, InquiryPage().Set(70, 8)));
    InquiryPage other;
    // Version 3 makes the page unacceptable, while byte 70 differs from the stored page. If the
    // parser copied before it checked, the 4 would show.
    other.Set(2, 3).Set(70, 4);
    EXPECT_FALSE(Load(scanner, other));
    EXPECT_EQ(scanner.InquiryByte(70), 8);
}

TEST(ScannerInquiry, ANewPageClearsTheBytesOfALongerOne)
{
    TestScanner scanner;
    ASSERT_TRUE(Load(scanner, InquiryPage().Set(200, 0x55)));
    // The second page ends at byte 149, so it has no value of its own for byte 200 to replace the
    // 55h with.
    ASSERT_TRUE(Load(scanner, InquiryPage(150)));
    uint8_t out[kInquiryDataSize];
    scanner.GetInquiryData(out);
    EXPECT_EQ(out[200], 0) << "stale bytes of an earlier page must not survive";
}

TEST(ScannerInquiry, BigEndianValuesStopAtTheStoredData)
{
    TestScanner scanner;
    // Puts four known bytes at the very end of a 20-byte page, at 16 to 19, so that a read can run
    // past the edge.
    ASSERT_TRUE(Load(scanner, InquiryPage(20).SetBytes(16, {0x01, 0x2C, 0x12, 0x34})));
    // 012Ch is 1 x 256 + 44 = 300.
    EXPECT_EQ(scanner.InquiryBE16(16), 300);
    EXPECT_EQ(scanner.InquiryBE24(17), 0x2C1234u);
    // A value that is cut off keeps its position: byte 19 gives the high half 34h and the byte
    // beyond counts as 0. It is not shifted down to 0034h.
    EXPECT_EQ(scanner.InquiryBE16(19), 0x3400) << "byte 20 is beyond the page";
    // An offset far outside gives 0 as well, so callers can ask for fields that a short page does
    // not have.
    EXPECT_EQ(scanner.InquiryBE24(100000), 0u);
    // Byte 16 is 01h, which shows that bit 0 is the lowest one.
    EXPECT_TRUE(scanner.InquiryBit(16, 0));
    EXPECT_FALSE(scanner.InquiryBit(16, 1));
}

TEST(ScannerNVM, StoresByFormat)
{
    std::vector<uint8_t> block(300);
    // Counting up from 1 gives neighbouring bytes different values, so a shifted copy would be
    // noticed and nearly all stored bytes differ from 0.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i + 1);
    struct Case {
        const char* what;
        // The format arrives multiplied by 100, as a read reports it, and is stored as 1 or 2.
        // Just its low byte decides: 356 - 256 = 100 passes as format 1, while 300 leaves 44 and
        // is refused.
        uint32_t formatX100;
        size_t length;
        bool ok;
        uint8_t format;
        size_t stored1;
        size_t stored2;
    } cases[] = {
        {"format 2, length 300: 261 bytes", 200, 300, true, 2, 0, 261},
        {"format 1, length 300: 132 bytes", 100, 300, true, 1, 132, 0},
        {"format 1, a short block: its length", 100, 50, true, 1, 50, 0},
        {"300 is no format", 300, 300, false, 0, 0, 0},
        {"only the low byte counts: 356 is format 1", 356, 132, true, 1, 132, 0},
        {"0 is no format", 0, 300, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        TestScanner scanner;
        EXPECT_EQ(scanner.SetNVMData(block.data(), c.formatX100, c.length), c.ok) << c.what;
        EXPECT_EQ(scanner.GetNVMFormat(), c.format) << c.what;
        // Both blocks are compared in full for each case. The one that does not belong to the
        // format, and the tail behind a short block, must be zero, and after a refusal both must
        // be.
        for (size_t i = 0; i < kNVMBlock1Size; ++i)
            ASSERT_EQ(scanner.NVMBlock1()[i], i < c.stored1 ? block[i] : 0) << c.what << " byte " << i;
        for (size_t i = 0; i < kNVMBlock2Size; ++i)
            ASSERT_EQ(scanner.NVMBlock2()[i], i < c.stored2 ? block[i] : 0) << c.what << " byte " << i;
    }
    EXPECT_FALSE(TestScanner().SetNVMData(nullptr, 100, 10));
}

TEST(ScannerCapabilities, CQM870HasExactlyItsList)
{
    // The test is exact in both directions: a capability missing from the model and one too many
    // both fail, because each number up to 99 is asked for. The transfer size, background line and
    // plan rules depend on these numbers.
    const std::set<uint32_t> expected = {8, 9, 10, 12, 19, 36, 37, 48, 59, 60};
    CQM870 model;
    for (uint32_t n = 0; n < 100; ++n)
        EXPECT_EQ(model.HasCapability(n), expected.count(n) == 1) << "capability " << n;
}

TEST(ScannerCapabilities, ListsOfAnyModel)
{
    // A model built without a list must answer no for each number, instead of starting with some
    // default set.
    TestScanner none;
    for (uint32_t n = 0; n < 80; ++n)
        EXPECT_FALSE(none.HasCapability(n)) << n;

    // The list mixes low numbers, both sides of 63 and 64, the last valid number 71 and two beyond
    // it. The latter must neither count themselves nor turn up as some smaller number.
    TestScanner edges({1, 7, 63, 64, 71, 72, 200});
    const std::set<uint32_t> expected = {1, 7, 63, 64, 71};
    for (uint32_t n = 0; n < 256; ++n)
        EXPECT_EQ(edges.HasCapability(n), expected.count(n) == 1) << "numbers beyond 71 are no capability: " << n;

    // Setting a list is not additive: after this only 22 is asked for and found, and 1 from the
    // first list is gone.
    edges.SetCapabilities({22});
    EXPECT_TRUE(edges.HasCapability(22));
    EXPECT_FALSE(edges.HasCapability(1)) << "a new list replaces the old one";
}

TEST(ScannerModel, CQM870DefaultsAndModelOperations)
{
    CQM870 model;
    EXPECT_EQ(model.GetModelCode(), 3u);
    EXPECT_EQ(model.GetOptionFlag(), 1);
    EXPECT_FALSE(model.GetDuplexOption());
    EXPECT_EQ(model.GetDuplexTransferMode(), 0u);
    EXPECT_EQ(model.GetJpegLineUnit(), 16u);
    // Both outputs start with values the model should not return, so an output left unwritten
    // would fail the check.
    bool valid = false;
    uint32_t lines = 99;
    model.GetDuplexBlockSize(&valid, &lines);
    EXPECT_TRUE(valid);
    // Valid with 0 lines is a proper answer: the model supports a block size but no job has stored
    // one yet.
    EXPECT_EQ(lines, 0u);
    model.SetDuplexBlockSize(64);
    model.GetDuplexBlockSize(&valid, &lines);
    EXPECT_EQ(lines, 64u) << "the model reports the block size the job stored";

    TestScanner base;
    EXPECT_EQ(base.GetModelCode(), 0u);
    // The base model accepts the call, but its query below still reports no block and 0 lines.
    base.SetDuplexBlockSize(64);
    // Set to true again so that the query has to clear it.
    valid = true;
    base.GetDuplexBlockSize(&valid, &lines);
    EXPECT_FALSE(valid) << "the base model has no duplex block";
    EXPECT_EQ(lines, 0u);

    base.SetOptionFlag(0);
    EXPECT_EQ(base.GetOptionFlag(), 0);
    base.SetMultiFeedMode(2);
    EXPECT_EQ(base.GetMultiFeedMode(), 2u);
    base.SetDuplexTransferMode(5);
    EXPECT_EQ(base.GetDuplexTransferMode(), 5u);
}

TEST(ScannerModel, TheTableRowMakesTheModel)
{
    const DeviceFilter& row = SupportedDeviceTable()[0];
    // Asserted before the call, which makes sure the row's function is the expected one and not
    // null.
    ASSERT_EQ(row.pfnCreateScanner, &CreateCQM870);
    std::unique_ptr<CScanner> made = row.pfnCreateScanner();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->GetModelCode(), 3u);
    EXPECT_TRUE(made->HasCapability(19));
}

// Works as a small truth table: 22 is enough alone, 23 counts together with the model flag, and
// the flag without either capability gives nothing.
TEST(ScannerModel, DuplexOption)
{
    struct Case {
        const char* what;
        std::initializer_list<uint8_t> capabilities;
        uint8_t modelFlag;
        bool expected;
    } cases[] = {
        {"capability 22 alone", {22}, 0, true},
        {"capability 23 needs the model flag", {23}, 0, false},
        {"capability 23 with the model flag", {23}, 1, true},
        {"the flag alone gives nothing", {}, 1, false},
    };
    for (const Case& c : cases) {
        TestScanner scanner(c.capabilities);
        scanner.SetDuplexOptionModel(c.modelFlag);
        EXPECT_EQ(scanner.GetDuplexOption(), c.expected) << c.what;
    }
}

// Outside the special cases the size is the model's unit scaled by bits / 24. The CQM870 unit is
// 262144 bytes, so 8 bits give 87381 and 1 bit gives 10922, both rounded down. The base unit is
// 65536 and gives 21845 for 8 bits. Compressed forms take the whole unit, except JPEG at 1200 dpi,
// which takes 524288.
TEST(ScannerTransferSize, ByFormMethodAndCapabilities)
{
    struct Case {
        const char* what;
        // Selects the model for the row. The capability list applies to the test model only; the
        // CQM870 brings its own.
        bool cqm870;
        std::initializer_list<uint8_t> capabilities;
        uint32_t scanMode;
        uint16_t xRes;
        uint16_t yRes;
        uint8_t bitsPerPixel;
        uint32_t pixelNum;
        uint16_t scanMethod;
        // With control mode 4 and a feeder method of 1, 4 or 5 one inch of lines is taken: 100
        // lines of 800 bytes are 80000, and 200 lines of 1600 one-bit pixels are 200 x 200 =
        // 40000. 300 lines of 7440 bytes would be 2232000 and are held at the unit. Capability 11
        // or 31 brings the scaled size back.
        uint16_t ctrlMode;
        uint32_t expected;
    } cases[] = {
        {"JPEG at 1200 dpi", true, {}, 0x03000004, 1200, 1200, 24, 100, 1, 0, 524288},
        {"JPEG otherwise: the transfer unit", true, {}, 0x06000002, 600, 600, 8, 100, 1, 4, 262144},
        {"JBIG is a compressed form too", true, {}, 0x07000000, 300, 300, 1, 100, 1, 0, 262144},
        {"24-bit colour, batch: 256 KB", true, {}, 4, 300, 300, 24, 2480, 1, 0, 262144},
        {"8-bit gray, batch: a third", true, {}, 2, 300, 300, 8, 2480, 1, 0, 87381},
        {"lineart, batch: a twenty-fourth", true, {}, 0, 300, 300, 1, 2480, 1, 0, 10922},
        {"continuous feeder: one inch of lines", true, {}, 2, 100, 100, 8, 800, 1, 4, 80000},
        {"continuous feeder: no more than the unit", true, {}, 4, 300, 300, 24, 2480, 4, 4, 262144},
        {"continuous method 5", true, {}, 0, 200, 200, 1, 1600, 5, 4, 40000},
        {"page mode is not continuous", true, {}, 2, 100, 100, 8, 800, 1, 5, 87381},
        {"method 2 is not a continuous method", true, {}, 2, 100, 100, 8, 800, 2, 4, 87381},
        {"capability 31 ends the continuous rule", false, {31}, 2, 100, 100, 8, 800, 1, 4, 21845},
        {"capability 11 ends it too", false, {11}, 2, 100, 100, 8, 800, 1, 4, 21845},
        {"base model, continuous", false, {}, 2, 100, 100, 8, 800, 1, 4, 65536},
        {"no bits per pixel: whole units, never a read of 0", true, {}, 2, 300, 300, 0, 2480, 1, 0, 262144},
        {"no lines per inch: whole units", true, {}, 2, 300, 0, 8, 800, 1, 4, 262144},
    };
    for (const Case& c : cases) {
        // The pointer has the base type because the rows use two different models.
        std::unique_ptr<CScanner> scanner;
        if (c.cqm870)
            scanner = std::make_unique<CQM870>();
        else
            scanner = std::make_unique<TestScanner>(c.capabilities);
        ScanParameter p = Params(c.scanMode, c.bitsPerPixel);
        p.XRes = c.xRes;
        p.YRes = c.yRes;
        p.PixelNum = c.pixelNum;
        p.ScanMethod = c.scanMethod;
        p.CtrlMode = c.ctrlMode;
        // The transfer size is worked out from the device's copy, so the window has to be adjusted
        // before asking. No inquiry page is loaded, and missing alignment bytes count as 1, so the
        // counts in the row stay as they are.
        SetDeviceCopy(*scanner, p);
        EXPECT_EQ(scanner->GetTransferSize(), c.expected) << c.what;
    }
}

TEST(ScannerAlignment, LineAlignmentByScanMode)
{
    // The rows combine transfer form, image type and depth. The high byte of the mode is the form:
    // 3 to 6 are JPEG and take the two JPEG bytes, while the other forms tried here give 1.
    // Without a form, the low byte picks the entry, and gray is further split by depth.
    TestScanner scanner;
    // Bytes 112 to 119: lineart 2, gray 8 bits 3, colour 4, halftone 5, error diffusion 6, gray 4 bits 7,
    // JPEG gray 8, JPEG colour 9.
    ASSERT_TRUE(Load(scanner, InquiryPage().SetBytes(112, {2, 3, 4, 5, 6, 7, 8, 9})));
    struct Case {
        uint32_t scanMode;
        uint8_t bitsPerPixel;
        uint32_t expected;
    } cases[] = {
        {0, 1, 2},           {3, 1, 2},          {1, 1, 5},          {4, 24, 4},         {5, 1, 6},
        {2, 4, 7},           {2, 8, 3},          {2, 16, 1},         {6, 8, 3},          {7, 4, 7},
        {0x03000004, 24, 9}, {0x04000004, 24, 9}, {0x05000004, 24, 9}, {0x06000002, 8, 8}, {0x01000004, 24, 1},
        {0x02000004, 24, 1}, {0x07000000, 1, 1},  {0x08000002, 8, 1}, {8, 8, 1},
    };
    for (const Case& c : cases) {
        // The alignment is read from the device's copy, so each row replaces that copy first; one
        // model serves all rows.
        SetDeviceCopy(scanner, Params(c.scanMode, c.bitsPerPixel));
        EXPECT_EQ(scanner.GetLineAlignment(), c.expected) << std::hex << "mode " << c.scanMode << " bpp " << std::dec
                                                          << int(c.bitsPerPixel);
    }

    TestScanner zero;
    // The page leaves byte 112 at 0. Taken literally it would mean rounding to multiples of 0.
    ASSERT_TRUE(Load(zero, InquiryPage()));
    SetDeviceCopy(zero, Params(0, 1));
    EXPECT_EQ(zero.GetLineAlignment(), 1u) << "an alignment byte of 0 counts as 1";
}

TEST(ScannerAlignment, PixelBoundByScanMode)
{
    // Unlike the line alignment, the bound is worked out from the record passed in, so no device
    // copy is made here. Gray with 4 bits has a byte of its own and 8 or 16 bits share another;
    // compressed forms and image type 8 give 16.
    TestScanner scanner;
    // Bytes 70 to 75: lineart 11, gray 12, colour 13, halftone 14, error diffusion 15, gray 4 bits 16.
    ASSERT_TRUE(Load(scanner, InquiryPage().SetBytes(70, {11, 12, 13, 14, 15, 16})));
    struct Case {
        uint32_t scanMode;
        uint8_t bitsPerPixel;
        uint32_t bound;
    } cases[] = {
        {0, 1, 11}, {3, 1, 11}, {1, 1, 14},          {4, 24, 13},         {5, 1, 15},
        {2, 4, 16}, {2, 8, 12}, {6, 8, 12},          {7, 4, 16},          {7, 16, 12},
        {8, 8, 16}, {0x06000002, 8, 16}, {0x01000004, 24, 16}, {0x03000004, 24, 16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scanner.GetPixelBound(Params(c.scanMode, c.bitsPerPixel)), c.bound)
            << std::hex << "mode " << c.scanMode;

    TestScanner zero;
    ASSERT_TRUE(Load(zero, InquiryPage()));
    // As with the line alignment, a zero byte must not reach a division or a rounding step.
    EXPECT_EQ(zero.GetPixelBound(Params(0, 1)), 1u) << "a bound of 0 counts as 1";
}

// With capability 28 the bound is the number of pixels that fill one byte: 8 for one bit, 2 for
// four bits, and 1 where a pixel takes a byte or more. The same page is loaded into both models,
// which shows that its values 11 to 16 are then ignored.
TEST(ScannerAlignment, AlignedPixelBound)
{
    TestScanner fixed({28});
    TestScanner fromInquiry;
    for (CScanner* s : {static_cast<CScanner*>(&fixed), static_cast<CScanner*>(&fromInquiry)})
        ASSERT_TRUE(Load(*s, InquiryPage().SetBytes(70, {11, 12, 13, 14, 15, 16})));
    struct Case {
        uint32_t scanMode;
        uint8_t bitsPerPixel;
        uint32_t withCapability;
    } cases[] = {
        {0, 1, 8},  {1, 1, 8},  {3, 1, 8},          {5, 1, 8},          {2, 4, 2},           {2, 8, 1},
        {6, 4, 2},  {7, 8, 1},  {0x06000002, 4, 2}, {0x06000002, 8, 1}, {4, 24, 1},          {0x03000004, 24, 1},
    };
    for (const Case& c : cases) {
        // One record goes to both models, so a difference in the result can only come from the
        // capability.
        const ScanParameter p = Params(c.scanMode, c.bitsPerPixel);
        EXPECT_EQ(fixed.GetAlignedPixelBound(p), c.withCapability) << std::hex << "mode " << c.scanMode;
        EXPECT_EQ(fromInquiry.GetAlignedPixelBound(p), fromInquiry.GetPixelBound(p))
            << "without capability 28 the inquiry's bound: mode " << std::hex << c.scanMode;
    }
}

// The line count is rounded up to the alignment and the lines added are reported as padding: 1001
// becomes 126 x 8 = 1008 with 7 lines of padding. A count of -1 stands for unknown and is passed
// on unchanged.
TEST(ScannerWindow, LinesAreAlignedAndPaddingRecorded)
{
    struct Case {
        const char* what;
        int32_t lineNum;
        int32_t length;
        int32_t expectedLineNum;
        uint32_t padding;
    } cases[] = {
        {"1001 lines at alignment 8", 1001, 3300, 1008, 7},
        {"a multiple stays", 1000, 3300, 1000, 0},
        {"unknown length stays unknown", -1, -1, -1, 0},
        {"unknown lines with a length: nothing to align", -1, 3300, -1, 0},
        {"a count past the largest line number is left", 0x7FFFFFFF, 3300, 0x7FFFFFFF, 0},
    };
    for (const Case& c : cases) {
        TestScanner scanner;
        // Byte 112 is the alignment for lineart, which is the mode 0 used in the request below.
        ASSERT_TRUE(Load(scanner, InquiryPage().Set(112, 8)));
        ScanParameter p = Params(0, 1);
        p.LineNum = c.lineNum;
        p.Length = c.length;
        SetDeviceCopy(scanner, p);
        EXPECT_EQ(+scanner.IOScanParameter().LineNum, c.expectedLineNum) << c.what;
        EXPECT_EQ(+scanner.IOScanParameter().Length, c.length) << c.what;
        EXPECT_EQ(scanner.GetPaddingLines(), c.padding) << c.what;
        // The padding must stay in the device's copy, because the caller's copy still has to say
        // how many lines were asked for.
        EXPECT_EQ(+scanner.APScanParameter().LineNum, c.lineNum) << c.what << ": the caller's copy is not touched";
    }
}

// Capability 8 puts the count into the range the device's copy may carry: more than 100 is cut to
// 100, and 0 becomes 2 for the two YCC forms and 1 for raw and IR data, but stays 0 for JPEG and
// JBIG. Without the capability the caller's number passes through.
TEST(ScannerWindow, BackgroundLinesWithCapability8)
{
    struct Case {
        const char* what;
        bool capability8;
        uint32_t scanMode;
        uint8_t lines;
        uint8_t expected;
    } cases[] = {
        {"0 lines with YCC 4:2:0: 2", true, 0x02000004, 0, 2},
        {"0 lines with YCC 4:2:2: 2", true, 0x01000004, 0, 2},
        {"0 lines with JPEG stay 0", true, 0x03000004, 0, 0},
        {"0 lines with JBIG stay 0", true, 0x07000000, 0, 0},
        {"0 lines raw: 1", true, 4, 0, 1},
        {"0 lines with IR: 1", true, 0x08000002, 0, 1},
        {"150 lines: 100", true, 4, 150, 100},
        {"100 lines stay", true, 4, 100, 100},
        {"50 lines stay", true, 4, 50, 50},
        {"without capability 8 nothing changes", false, 4, 0, 0},
        {"without capability 8 even 150 stays", false, 4, 150, 150},
    };
    for (const Case& c : cases) {
        TestScanner scanner;
        // Set before the adjustment, because the count is decided at that moment and not when it
        // is read back.
        if (c.capability8)
            scanner.SetCapabilities({8});
        ScanParameter p = Params(c.scanMode, 8);
        p.byBackgroundLines = c.lines;
        SetDeviceCopy(scanner, p);
        EXPECT_EQ(scanner.IOScanParameter().byBackgroundLines, c.expected) << c.what;
    }
}

// The pixel count is rounded up and the line length follows from it: 1008 one-bit pixels are 126
// bytes, 1004 colour pixels 3012 and 1002 four-bit pixels 501. A count that needs no rounding
// keeps the caller's line length.
TEST(ScannerWindow, PixelsAlignedWithCapability28)
{
    struct Case {
        const char* what;
        bool capability28;
        uint32_t scanMode;
        uint8_t bitsPerPixel;
        uint32_t pixelNum;
        uint16_t xRes;
        int32_t width;
        uint32_t expectedPixels;
        uint32_t expectedBytes;
    } cases[] = {
        {"lineart 1001 pixels rounds up to 1008", true, 0, 1, 1001, 300, 1001, 1008, 126},
        {"from the window: 200 dpi x 1500 / 300 = 1000 -> 1000", true, 0, 1, 999, 200, 1500, 1000, 125},
        {"a multiple is left with its bytes", true, 0, 1, 1000, 300, 1000, 1000, 77},
        {"colour bound 4", true, 4, 24, 1001, 300, 1001, 1004, 3012},
        {"4-bit gray takes byte 75", true, 2, 4, 1001, 300, 1001, 1002, 501},
        {"JPEG colour is aligned by its image type", true, 0x03000004, 24, 1001, 300, 1001, 1004, 3012},
        {"an image type above 7 has bound 1", true, 0x08000008, 8, 1001, 300, 1001, 1001, 77},
        {"without capability 28 nothing changes", false, 0, 1, 1001, 300, 1001, 1001, 77},
    };
    for (const Case& c : cases) {
        TestScanner scanner;
        // The same capability that fixes the bound in the test above makes the adjustment round
        // pixels here, yet this rounding uses the page's bytes: colour goes by 4 and not by 1.
        if (c.capability28)
            scanner.SetCapabilities({28});
        // Bytes 70 to 75: lineart 8, gray 1, colour 4, halftone 8, error diffusion 8, gray 4 bits 2.
        ASSERT_TRUE(Load(scanner, InquiryPage().SetBytes(70, {8, 1, 4, 8, 8, 2})));
        ScanParameter p = Params(c.scanMode, c.bitsPerPixel);
        p.PixelNum = c.pixelNum;
        // 77 fits none of the widths, so seeing it in the device's copy proves the line length was
        // left alone.
        p.BytesPerLine = 77;
        p.XRes = c.xRes;
        // The window is measured in 1/300 inch: 1500 at 200 dpi gives 1000 pixels, while 1001 at
        // 300 dpi gives 1001 again.
        p.Width = c.width;
        SetDeviceCopy(scanner, p);
        EXPECT_EQ(+scanner.IOScanParameter().PixelNum, c.expectedPixels) << c.what;
        EXPECT_EQ(+scanner.IOScanParameter().BytesPerLine, c.expectedBytes) << c.what;
    }

    // Has the capability but a page with zero bounds; the 1001 pixels must neither change nor
    // cause a division by 0.
    TestScanner zero({28});
    ASSERT_TRUE(Load(zero, InquiryPage()));
    ScanParameter p = Params(0, 1);
    p.PixelNum = 1001;
    SetDeviceCopy(zero, p);
    EXPECT_EQ(+zero.IOScanParameter().PixelNum, 1001u) << "a bound of 0 counts as 1 and aligns nothing";
}

// Asks before any job has prepared a plan. A known side still hands out its list, with a count of
// 0, so the addresses alone show which sides share a plan. An unknown side gets null instead.
TEST(ScannerPlans, SidesMapToThePlans)
{
    CQM870 model;
    uint32_t count = 99;
    const ProcessPlanEntry* front0 = nullptr;
    const ProcessPlanEntry* front1 = nullptr;
    const ProcessPlanEntry* rear2 = nullptr;
    const ProcessPlanEntry* rear3 = nullptr;
    model.GetImageProcessList(0, &count, &front0);
    EXPECT_EQ(count, 0u) << "no plan before the first job";
    model.GetImageProcessList(1, &count, &front1);
    model.GetImageProcessList(2, &count, &rear2);
    model.GetImageProcessList(3, &count, &rear3);
    ASSERT_NE(front0, nullptr);
    ASSERT_NE(rear2, nullptr);
    EXPECT_EQ(front0, front1) << "sides 0 and 1 share the front plan";
    EXPECT_EQ(rear2, rear3) << "sides 2 and 3 share the other plan";
    EXPECT_NE(front0, rear2);

    // Starts from a valid list, so the null expected below has to be written by the call.
    const ProcessPlanEntry* none = front0;
    count = 5;
    model.GetImageProcessList(4, &count, &none);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(none, nullptr) << "other sides have no plan";

    const ProcessPlanEntry* iruv = nullptr;
    count = 5;
    model.GetIRUVProcessList(&count, &iruv);
    EXPECT_EQ(count, 0u) << "the IR/UV plan stays empty";
    // The IR/UV list has to be a third one; if it shared storage with a page plan, the stages of a
    // job would appear in it.
    EXPECT_NE(iruv, front0);
    EXPECT_NE(iruv, rear2);
}

// Writing and reading number the sides differently: a write takes 1 for the front, 2 for the rear
// and 0 for both, while a read takes 0 for the front and 1 for the rear.
TEST(ScannerParameters, HardwareRecordsBySide)
{
    HWImageProcParam a{};
    a.Version = 200;
    a.AutoColor = 1;
    HWImageProcParam b{};
    b.Version = 200;
    b.AutoColor = 2;
    struct Case {
        const char* what;
        uint32_t side;
        uint8_t front;
        uint8_t rear;
    } cases[] = {
        {"side 1 is the front", 1, 1, 2},
        {"side 2 is the rear", 2, 2, 1},
        {"side 0 is both", 0, 1, 1},
        {"side 3 changes nothing", 3, 2, 2},
    };
    for (const Case& c : cases) {
        TestScanner scanner;
        // The record with 2 goes to both sides first, then the one with 1 to the side under test.
        // Where 2 is read back, the second write did not reach.
        scanner.SetHWImageProcParam(b, kHWSideBoth);
        scanner.SetHWImageProcParam(a, c.side);
        HWImageProcParam out{};
        ASSERT_TRUE(scanner.GetHWImageProcParam(out, 0));
        EXPECT_EQ(out.AutoColor, c.front) << c.what;
        ASSERT_TRUE(scanner.GetHWImageProcParam(out, 1));
        EXPECT_EQ(out.AutoColor, c.rear) << c.what;
        // 2 is a side for writing but not for reading, so the call reports failure here.
        EXPECT_FALSE(scanner.GetHWImageProcParam(out, 2)) << "reading side 2 means nothing";
    }
}

TEST(ScannerParameters, CallerCopyInAndOut)
{
    TestScanner scanner;
    ScanParameter in = Params(4, 24);
    in.XRes = 300;
    // A recognisable value in a field that the window adjustment has no rule for in these tests,
    // so it shows plainly whether the whole record was copied.
    in.ExtParam4 = 0xA5A5A5A5;
    scanner.SetAPScanParameter(in);
    ScanParameter out{};
    scanner.GetAPScanParameter(out);
    // Compares the record byte for byte, so no field can be lost or converted on the way in and
    // out.
    EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
    // Reuses the record that just held the caller's values; the 0 expected next therefore has to
    // come from the device's copy, which is still empty.
    scanner.GetIOScanParameter(out);
    EXPECT_EQ(+out.ExtParam4, 0u) << "the device's copy is made only by the window adjustment";
    scanner.AdjustWindow();
    scanner.GetIOScanParameter(out);
    EXPECT_EQ(+out.ExtParam4, 0xA5A5A5A5u);
}

}  // namespace
