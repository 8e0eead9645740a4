// The scanner model's process plans: which stages each side gets and the parameter records they
// carry (against bytes written out by hand), the side mapping, and rebuilding at each job start.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "include/TLDrv.h"
#include "lld/device/CQM870.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/ProcessPlans.h"
#include "tests/lld/device/test_scanner_model.h"

namespace {

using Bytes = std::vector<uint8_t>;
using devtest::InquiryPage;
using devtest::TestScanner;

// Offsets into the inquiry page. The width takes three bytes from 24 on, high byte first, as the
// cases write it; the bounds are single bytes.
constexpr size_t kInquiryMaxWidth = 24;
constexpr size_t kBoundLineart = 70;
constexpr size_t kBoundGray8 = 71;
constexpr size_t kBoundColor = 72;

// A stage of a plan as its id and its record's bytes in host (little-endian) order.
struct Stage {
    // The expected plans use the bare numbers: 35 carries a width record, 20 a scale record and 26
    // a pixel record, as the record sizes checked in the rebuild test show.
    uint32_t id;
    Bytes record;
    // The defaulted comparison covers the id and every record byte, so a wrong field anywhere in a
    // record fails the plan check.
    bool operator==(const Stage&) const = default;
};

// Lets the test framework print a plan readably when a comparison fails. The cast prints bytes as
// numbers; without it they would go out as characters.
std::ostream& operator<<(std::ostream& out, const Stage& s)
{
    out << "stage " << s.id << " {";
    for (uint8_t b : s.record)
        out << ' ' << static_cast<int>(b);
    return out << " }";
}

// A plan entry holds an untyped pointer and no length, so the length has to follow from the stage
// id. An id not listed here gives 0, and the stage is then compared with an empty record.
size_t RecordSize(uint32_t id)
{
    switch (id) {
    case kStageModifyWidth:
        return sizeof(StageParamModifyWidth);
    case kStageNearestScale:
        return sizeof(StageParamScale);
    case kStageBackgroundColorUnpack:
        return sizeof(StageParamPixel);
    default:
        return 0;
    }
}

// Copies the plan of one side, records included, out of the model. The result therefore stays as
// it was when a later job rewrites the records in place.
std::vector<Stage> Plan(const CScanner& scanner, uint32_t side)
{
    uint32_t count = 0;
    const ProcessPlanEntry* list = nullptr;
    scanner.GetImageProcessList(side, &count, &list);
    std::vector<Stage> stages;
    for (uint32_t i = 0; i < count; ++i) {
        const auto* record = static_cast<const uint8_t*>(list[i].pParam);
        stages.push_back({list[i].dwStageId, Bytes(record, record + RecordSize(list[i].dwStageId))});
    }
    return stages;
}

// Describes an 8.5 by 11 inch page at 300 dpi: 2550 by 3300. The pixel count and line length are
// passed separately from the width, because the cases depend on their disagreeing. Fields not
// named stay 0, among them the background lines.
ScanParameter Caller(uint32_t mode, uint8_t bits, uint32_t pixels, uint32_t bytesPerLine)
{
    ScanParameter p{};
    p.Version = 200;
    p.Width = 2550;
    p.Length = 3300;
    p.XRes = 300;
    p.YRes = 300;
    p.PixelNum = pixels;
    p.LineNum = 3300;
    p.BytesPerLine = bytesPerLine;
    p.ScanMode = mode;
    p.ScanMethod = 1;
    p.BitsPerPixel = bits;
    return p;
}

// One request with the two plans it must lead to. The fault text names the mistake the case would
// expose and is printed when it fails.
struct PlanCase {
    const char* fault;
    // Null: CQM870.
    std::function<std::unique_ptr<CScanner>()> model;
    InquiryPage inquiry;
    ScanParameter caller;
    std::vector<Stage> front;
    std::vector<Stage> background;
};

// Fills just the three bounds, for lineart, 8-bit gray and colour.
InquiryPage Bounds(uint8_t lineart, uint8_t gray8, uint8_t color)
{
    InquiryPage page;
    page.Set(kBoundLineart, lineart).Set(kBoundGray8, gray8).Set(kBoundColor, color);
    return page;
}

std::vector<PlanCase> PlanCases()
{
    std::vector<PlanCase> cases;
    {
        // The packed line is 2480 pixels of one byte, 09B0h; the caller wants 2500, 09C4h. The
        // width record holds the packed length first and the caller's second. 2480 is 310 x 8, so
        // the background needs nothing.
        PlanCase c{"a caller line longer than the packed line not padded", nullptr, Bounds(8, 8, 8),
                   Caller(TL_SCANMODE_GRAY, 8, 2480, 2500), {}, {}};
        c.front = {{35, {0xB0, 0x09, 0x00, 0x00, 0xC4, 0x09, 0x00, 0x00, 0x00}}};
        cases.push_back(c);
    }
    {
        // Packed and requested line are both 2480 bytes and the width lies on the bound, so both
        // plans must stay empty.
        PlanCase c{"an unchanged caller line given a width stage", nullptr, Bounds(8, 8, 8),
                   Caller(TL_SCANMODE_GRAY, 8, 2480, 2480), {}, {}};
        cases.push_back(c);
    }
    {
        // 2481 one-bit pixels need 311 bytes, 0136h, as the last pixel starts a new byte; the
        // caller takes 300, 012Ch. The same stage serves for cutting and for padding.
        PlanCase c{"a caller line shorter than the packed line not cut", nullptr, Bounds(8, 8, 8),
                   Caller(TL_SCANMODE_LINEART, 1, 2481, 300), {}, {}};
        c.front = {{35, {0x36, 0x01, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x00, 0x00}}};
        // 2481 lineart pixels fall to 2480 at the bound: the scaler, 1 bit, 1 background line.
        c.background = {{20, {0xB0, 0x09, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xB1, 0x09, 0x00, 0x00, 0x01, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}}};
        cases.push_back(c);
    }
    {
        // 2550 / 8 is 318.75, so the bound gives 318 x 8 = 2544, 09F0h. The scaler takes 4 lines
        // from 2544 to the caller's 2550, 09F6h, at 24 bits, and the unpack after it works on 2550
        // pixels.
        PlanCase c{"the background width not rounded down to the pixel bound", nullptr, Bounds(8, 8, 8),
                   Caller(TL_SCANMODE_COLOR, 24, 2550, 7650), {}, {}};
        c.caller.ScanMethod = 4;
        c.caller.byBackgroundLines = 4;
        c.background = {
            {20, {0xF0, 0x09, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0xF6, 0x09, 0x00, 0x00, 0x04, 0x00, 0x00,
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00}},
            {26, {0xF6, 0x09, 0x00, 0x00}},
        };
        cases.push_back(c);
    }
    {
        // 2560 is 320 x 8, so rounding changes nothing and the scaler drops out; raw colour still
        // needs its unpack, for 0A00h pixels.
        PlanCase c{"a scaler planned for a width on the bound", nullptr, Bounds(8, 8, 8),
                   Caller(TL_SCANMODE_COLOR, 24, 2560, 7680), {}, {}};
        c.background = {{26, {0x00, 0x0A, 0x00, 0x00}}};
        cases.push_back(c);
    }
    {
        // Transfer form 04 keeps 0 background lines; its bound is 16; its mode is not raw colour.
        PlanCase c{"JPEG colour given the unpack, or the inquiry's bound", nullptr, Bounds(8, 8, 8),
                   Caller(0x04000004, 24, 2600, 7800), {}, {}};
        // 2600 is 325 x 8 and would lie on the inquiry's bound, so no scaler would appear. With 16
        // it falls to 162 x 16 = 2592, 0A20h, and is scaled back to 2600, 0A28h.
        c.background = {{20, {0x20, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x28, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00}}};
        cases.push_back(c);
    }
    {
        // Width and line length are both in order here, so an unpack stage could come from the 24
        // bits alone; the scan mode has to be colour as well.
        PlanCase c{"gray 24 bits taken as raw colour", nullptr, Bounds(8, 8, 8), Caller(TL_SCANMODE_GRAY, 24, 2560, 7680),
                   {}, {}};
        cases.push_back(c);
    }
    {
        // Without capability 19: 200 dpi x 2550/300 inch = 1700 pixels, 1696 at the bound, though the
        // window has 1600; the device's copy has 1 background line where the caller asked for none.
        PlanCase c{"the window's width read without capability 19",
                   [] { return std::make_unique<TestScanner>(std::initializer_list<uint8_t>{8}); },
                   Bounds(8, 8, 8), Caller(TL_SCANMODE_COLOR, 24, 1600, 4800), {}, {}};
        // The three bytes are 0009F6h, or 2550.
        c.inquiry.SetBytes(kInquiryMaxWidth, {0x00, 0x09, 0xF6});
        c.caller.XRes = 200;
        // The scaler goes from 1696 pixels, 06A0h, to the window's 1600, 0640h; the unpack follows
        // for those 1600.
        c.background = {
            {20, {0xA0, 0x06, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x40, 0x06, 0x00, 0x00, 0x01, 0x00, 0x00,
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00}},
            {26, {0x40, 0x06, 0x00, 0x00}},
        };
        cases.push_back(c);
    }
    {
        PlanCase c{"the full device width read with capability 19", nullptr, Bounds(8, 8, 8),
                   Caller(TL_SCANMODE_COLOR, 24, 2400, 7200), {}, {}};
        c.inquiry.SetBytes(kInquiryMaxWidth, {0x00, 0x09, 0xF6});
        // 2400 is 300 x 8 and needs no scaler. Had the page's 2550 been used as in the case
        // before, it would have fallen to 2544 and brought one in.
        c.background = {{26, {0x60, 0x09, 0x00, 0x00}}};
        cases.push_back(c);
    }
    {
        PlanCase c{"a packed line beyond 32 bits planned as its low bits", nullptr, Bounds(8, 8, 8),
                   Caller(TL_SCANMODE_COLOR, 24, 0xFFFFFFF0u, 7440), {}, {}};
        // FFFFFFF0h pixels of 3 bytes make 2FFFFFFD0h bytes, more than 32 bits hold. The record
        // carries the largest 32-bit value rather than the low half, FFFFFFD0h, followed by the
        // caller's 7440, 1D10h.
        c.front = {{35, {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x1D, 0x00, 0x00, 0x00}}};
        c.background = {{26, {0xF0, 0xFF, 0xFF, 0xFF}}};
        cases.push_back(c);
    }
    return cases;
}

TEST(ProcessPlans, StagesAndRecordsFollowTheCallersRequest)
{
    DeviceContext context;
    for (const PlanCase& c : PlanCases()) {
        std::unique_ptr<CScanner> scanner = c.model ? c.model() : CreateCQM870();
        // Checked with an assertion that ends the test, since without the page the bounds behind
        // the expected plans would be absent.
        ASSERT_TRUE(devtest::Load(*scanner, c.inquiry)) << c.fault;
        // The request has to be stored before the plans are prepared, because they are built from
        // the stored copy and not from an argument.
        scanner->SetAPScanParameter(c.caller);
        scanner->PrepareImageProcess(context);
        EXPECT_EQ(Plan(*scanner, 0), c.front) << c.fault << ": front plan";
        EXPECT_EQ(Plan(*scanner, 2), c.background) << c.fault << ": background plan";
    }
}

TEST(ProcessPlans, SidesMapToThePageAndBackgroundPlans)
{
    DeviceContext context;
    auto scanner = CreateCQM870();
    ASSERT_TRUE(devtest::Load(*scanner, Bounds(8, 8, 8)));
    // Chosen so that both plans have stages and differ: 7660 bytes against a packed 7650 calls for
    // the width stage, and 2550 pixels off the bound call for the scaler besides the unpack.
    ScanParameter caller = Caller(TL_SCANMODE_COLOR, 24, 2550, 7660);
    caller.ScanMethod = 4;
    scanner->SetAPScanParameter(caller);
    scanner->PrepareImageProcess(context);

    struct {
        uint32_t side;
        std::vector<uint32_t> ids;
        const char* fault;
    } sides[] = {
        {0, {35}, "side 0 not the page plan"},
        {1, {35}, "the rear pages not given the page plan"},
        {2, {20, 26}, "side 2 not the background plan"},
        {3, {20, 26}, "side 3 not the background plan"},
        {4, {}, "a side beyond 3 given a plan"},
        {0xFFFFFFFF, {}, "a side beyond 3 given a plan"},
    };
    for (const auto& s : sides) {
        std::vector<uint32_t> ids;
        for (const Stage& stage : Plan(*scanner, s.side))
            ids.push_back(stage.id);
        EXPECT_EQ(ids, s.ids) << s.fault;
    }
    // Gives the pointer a value other than null, and count starts at 7, so the check fails if the
    // call leaves its outputs untouched for an unknown side.
    static const ProcessPlanEntry kStale{};
    uint32_t count = 7;
    const ProcessPlanEntry* list = &kStale;
    scanner->GetImageProcessList(4, &count, &list);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(list, nullptr) << "an unknown side must not hand out a list";
    scanner->GetIRUVProcessList(&count, &list);
    EXPECT_EQ(count, 0u) << "no builder fills the IR/UV plan";
}

TEST(ProcessPlans, EachJobStartRebuildsThePlansInPlace)
{
    DeviceContext context;
    auto scanner = CreateCQM870();
    ASSERT_TRUE(devtest::Load(*scanner, Bounds(8, 8, 8)));
    ScanParameter caller = Caller(TL_SCANMODE_COLOR, 24, 2550, 7660);
    scanner->SetAPScanParameter(caller);
    scanner->PrepareImageProcess(context);

    uint32_t count = 0;
    const ProcessPlanEntry* front = nullptr;
    const ProcessPlanEntry* background = nullptr;
    scanner->GetImageProcessList(0, &count, &front);
    // The counts are asserted before the lists are indexed; reading an entry beyond the count
    // would make the test itself go wrong.
    ASSERT_EQ(count, 1u);
    scanner->GetImageProcessList(2, &count, &background);
    ASSERT_EQ(count, 2u);

    // Each stage of each side has a record of its own: none overlaps another.
    struct Range {
        const uint8_t* begin;
        size_t size;
    };
    const Range ranges[] = {
        {static_cast<const uint8_t*>(front[0].pParam), sizeof(StageParamModifyWidth)},
        {static_cast<const uint8_t*>(background[0].pParam), sizeof(StageParamScale)},
        {static_cast<const uint8_t*>(background[1].pParam), sizeof(StageParamPixel)},
    };
    // Takes each pair of different records in both orders. Two ranges are apart when one ends at
    // or before the start of the other.
    for (const Range& a : ranges) {
        for (const Range& b : ranges) {
            if (&a != &b) {
                EXPECT_TRUE(a.begin + a.size <= b.begin || b.begin + b.size <= a.begin) << "records overlap";
            }
        }
    }
    // Kept to show after the next job that the record has stayed at its address.
    const void* widthRecord = front[0].pParam;

    // The next job asks for other lines: the same record is rewritten, and stages no longer needed go.
    caller.BytesPerLine = 7700;
    // 2560 pixels of 8-bit gray lie on the bound and are not raw colour, so neither background
    // stage has a reason to remain.
    caller.PixelNum = 2560;
    caller.ScanMode = TL_SCANMODE_GRAY;
    caller.BitsPerPixel = 8;
    scanner->SetAPScanParameter(caller);
    scanner->PrepareImageProcess(context);
    // The packed line is now 2560, 0A00h, and the caller's is 7700, 1E14h.
    EXPECT_EQ(Plan(*scanner, 0), (std::vector<Stage>{{35, {0x00, 0x0A, 0x00, 0x00, 0x14, 0x1E, 0x00, 0x00, 0x00}}}));
    // The list is fetched again after the rebuild instead of relying on the pointer from the first
    // job.
    scanner->GetImageProcessList(0, &count, &front);
    EXPECT_EQ(front[0].pParam, widthRecord) << "a plan's records live in the model's area for its life";
    EXPECT_TRUE(Plan(*scanner, 2).empty()) << "the last job's background stages stayed";

    // The caller's line now equals the packed 2560 bytes, so the width stage must go too and the
    // page plan ends up empty.
    caller.BytesPerLine = 2560;
    scanner->SetAPScanParameter(caller);
    scanner->PrepareImageProcess(context);
    EXPECT_TRUE(Plan(*scanner, 0).empty()) << "the last job's width stage stayed";
}

}  // namespace
