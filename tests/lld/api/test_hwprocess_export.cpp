// TLSetHWProcess on simulated scanners with and without their own image processing: the sides it
// stores, the flags, the log lines, refusals and the behaviour during a job.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "include/TLDrv.h"
#include "test_parameter_device.h"

namespace {

using paramtest::OpenedScanner;

// A model whose inquiry byte 98 announces processing on the device (the ASIC flag).
scansim::Config AsicConfig()
{
    scansim::Config config = paramtest::ModelConfig();
    config.model->abilities.set(scansim::abilityBit(98, 6));
    return config;
}

// The memset also clears any padding between the fields, which matters because Same compares the
// raw bytes of two records. Version 200 is the one the export accepts; the refusal test uses 201.
HWImageProcParam Record()
{
    HWImageProcParam p;
    std::memset(&p, 0, sizeof p);
    p.Version = 200;
    p.Size = sizeof p;
    return p;
}

// The side here is an index, 0 for the front and 1 for the rear. It is not a TL_SIDE value:
// TL_SIDE_FRONT is logged as 1.
HWImageProcParam Stored(const DeviceContext& c, uint32_t side)
{
    HWImageProcParam p;
    c.pScanner->GetHWImageProcParam(p, side);
    return p;
}

bool Same(const HWImageProcParam& a, const HWImageProcParam& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool Contains(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

}  // namespace

TEST(SetHWProcess, SidesStoreFrontRearOrBoth)
{
    struct Case {
        int32_t side;
        bool front;
        bool rear;
    } cases[] = {{TL_SIDE_BOTH, true, true}, {TL_SIDE_FRONT, true, false}, {TL_SIDE_REAR, false, true}};
    for (const Case& c : cases) {
        OpenedScanner s(AsicConfig());
        ASSERT_TRUE(s.Opened());
        DeviceContext& ctx = s.Context();
        ASSERT_TRUE(ctx.blImageProcessOnDevice);
        // Both sides are saved before the call, so the side that is not addressed can be shown to
        // keep its earlier record.
        const HWImageProcParam front0 = Stored(ctx, 0);
        const HWImageProcParam rear0 = Stored(ctx, 1);
        s.Sim().clearTranscript();
        HWImageProcParam p = Record();
        p.SharpenLevel = 2;
        EXPECT_EQ(TLSetHWProcess(paramtest::kCallerId, s.Handle(), &p, c.side), TL_OK) << c.side;
        EXPECT_TRUE(Same(Stored(ctx, 0), c.front ? p : front0)) << "side " << c.side;
        EXPECT_TRUE(Same(Stored(ctx, 1), c.rear ? p : rear0)) << "side " << c.side;
        EXPECT_TRUE(ctx.pScanner->blHWProcessSet);
        EXPECT_FALSE(ctx.pScanner->blImageMayDeform) << "sharpening keeps the geometry";
        EXPECT_TRUE(s.Commands().empty());
    }
}

TEST(SetHWProcess, OnOffAndDeformingSettings)
{
    // The two results are independent: processing may be on without changing the geometry, as with
    // blank detection, and each setting that deforms also turns processing on.
    struct Case {
        const char* what;
        void (*change)(HWImageProcParam&);
        bool on;
        bool deforms;
    } cases[] = {
        {"all off", [](HWImageProcParam&) {}, false, false},
        {"padding colours are no processing of their own", [](HWImageProcParam& p) { p.CropBgPaddingR = 9; }, false,
         false},
        {"blank detection", [](HWImageProcParam& p) { p.BlankDetect = 1; }, true, false},
        {"colour matrix", [](HWImageProcParam& p) { p.ColorMatrix = 1; }, true, false},
        {"auto colour", [](HWImageProcParam& p) { p.AutoColor = 1; }, true, true},
        {"crop and deskew", [](HWImageProcParam& p) { p.CropDeskew = 1; }, true, true},
        {"rotation", [](HWImageProcParam& p) { p.Rotate = 2; }, true, true},
        {"height resize in its upper bytes", [](HWImageProcParam& p) { p.ImageHeightResize = 0x01000000; }, true, true},
    };
    for (const Case& c : cases) {
        OpenedScanner s(AsicConfig());
        ASSERT_TRUE(s.Opened());
        // Each case starts from a record with all settings 0 and changes one field, so the outcome
        // can be put down to that field.
        HWImageProcParam p = Record();
        // For the height resize the value 01000000h has 0 in its lower three bytes. A test of the
        // low byte or low half alone would take it for off.
        c.change(p);
        const size_t mark = s.LogMark();
        EXPECT_EQ(TLSetHWProcess(paramtest::kCallerId, s.Handle(), &p, TL_SIDE_BOTH), TL_OK) << c.what;
        const std::string log = s.LogSince(mark);
        EXPECT_TRUE(Contains(log, c.on ? " Turn on HW image process\r\n" : " Turn off HW image process\r\n"))
            << c.what << "\n"
            << log;
        // The line must be there for deforming settings and absent for the others, so a warning
        // logged too often fails as well.
        EXPECT_EQ(Contains(log, " May cause image deformed\r\n"), c.deforms) << c.what;
        EXPECT_EQ(s.Context().pScanner->blImageMayDeform, c.deforms) << c.what;
        EXPECT_TRUE(s.Context().pScanner->blHWProcessSet) << c.what << ": set also when turned off";
    }
}

TEST(SetHWProcess, FieldLines)
{
    OpenedScanner s(AsicConfig());
    ASSERT_TRUE(s.Opened());
    HWImageProcParam p = Record();
    p.AutoColor = 1;
    // Only the low byte is used, as a sign in bit 7 and a size in the lower seven bits. 85h is
    // therefore -5, not the -123 of two's complement, and 7F05h gives 05h, which is 5.
    p.CropDeskewMarginBottom = 0x0085;  // sign bit and 5
    p.CropDeskewMarginTop = 0x7F05;     // only the low byte counts
    p.ImageWidthResize = 1500;
    const size_t mark = s.LogMark();
    ASSERT_EQ(TLSetHWProcess(paramtest::kCallerId, s.Handle(), &p, TL_SIDE_FRONT), TL_OK);
    const std::string log = s.LogSince(mark);
    // The lines are looked for one by one, so their order in the log is not checked, only their
    // exact text and padding.
    for (const char* line : {
             " Side=1\r\n",
             "======= User set HW process parameter version = 200 =======\r\n",
             "======= Union version = 200 =======\r\n",
             "AP.HWImageProcParam.AutoColor              = 1\r\n",
             "AP.HWImageProcParam.CropDeskewMarginBottom = -5\r\n",
             "AP.HWImageProcParam.CropDeskewMarginTop    = 5\r\n",
             "AP.HWImageProcParam.ImageWidthResize       = 1500\r\n",
             "<= TLSetHWProcess ret=0\r\n",
         })
        EXPECT_TRUE(Contains(log, line)) << "missing " << line << " in\n" << log;
}

TEST(SetHWProcess, Refusals)
{
    {
        // The inner block closes this scanner before the one with its own processing is opened.
        OpenedScanner plain(paramtest::ModelConfig());
        ASSERT_TRUE(plain.Opened());
        ASSERT_FALSE(plain.Context().blImageProcessOnDevice);
        const HWImageProcParam p = Record();
        EXPECT_EQ(TLSetHWProcess(paramtest::kCallerId, plain.Handle(), &p, TL_SIDE_BOTH), TL_ERR_INVALID)
            << "a device that does not process images itself";
        EXPECT_FALSE(plain.Context().pScanner->blHWProcessSet);
    }
    OpenedScanner s(AsicConfig());
    ASSERT_TRUE(s.Opened());
    DeviceContext& ctx = s.Context();
    const HWImageProcParam front0 = Stored(ctx, 0);
    HWImageProcParam p = Record();
    // Rotation counts as deforming, so a refused call that still stored something would show in
    // the front record or in the deform flag at the end.
    p.Rotate = 1;
    EXPECT_EQ(TLSetHWProcess(paramtest::kCallerId, s.Handle(), &p, 3), TL_ERR_INVALID) << "side 3";
    EXPECT_EQ(TLSetHWProcess(paramtest::kCallerId, s.Handle(), &p, -1), TL_ERR_INVALID) << "negative side";
    EXPECT_EQ(TLSetHWProcess(paramtest::kCallerId, s.Handle(), nullptr, 0), TL_ERR_INVALID) << "no record";
    // The record and the side are valid here, so the unknown handle alone leads to this result.
    int32_t unknown = 55;
    EXPECT_EQ(TLSetHWProcess(paramtest::kCallerId, &unknown, &p, 0), TL_ERR_NO_DEVICE);
    // Changed last, because the calls above need a record whose version is accepted in order to
    // test the other reasons for a refusal.
    p.Version = 201;
    const size_t mark = s.LogMark();
    EXPECT_EQ(TLSetHWProcess(paramtest::kCallerId, s.Handle(), &p, 0), TL_ERR_INVALID) << "version 201";
    EXPECT_TRUE(Contains(s.LogSince(mark), "Not support version = 201\r\n"));
    EXPECT_TRUE(Same(Stored(ctx, 0), front0));
    EXPECT_FALSE(ctx.pScanner->blHWProcessSet);
    EXPECT_FALSE(ctx.pScanner->blImageMayDeform);
}

TEST(SetHWProcess, DuringAJobNothingIsStored)
{
    OpenedScanner s(AsicConfig());
    ASSERT_TRUE(s.Opened());
    DeviceContext& ctx = s.Context();
    // The two sides get different blur levels, so a comparison with the wrong side gives the wrong
    // answer in the cases below.
    HWImageProcParam front = Record();
    front.BlurLevel = 1;
    HWImageProcParam rear = Record();
    rear.BlurLevel = 2;
    ASSERT_EQ(TLSetHWProcess(paramtest::kCallerId, s.Handle(), &front, TL_SIDE_FRONT), TL_OK);
    ASSERT_EQ(TLSetHWProcess(paramtest::kCallerId, s.Handle(), &rear, TL_SIDE_REAR), TL_OK);
    // Set after both records are stored. From here on the export only compares the caller's record
    // with the stored ones.
    ctx.blJobActive = true;
    struct Case {
        const HWImageProcParam* record;
        int32_t side;
        bool same;
    } cases[] = {
        {&front, TL_SIDE_FRONT, true},
        {&rear, TL_SIDE_REAR, true},
        {&front, TL_SIDE_REAR, false},
        {&front, TL_SIDE_BOTH, false},  // equal to the front, different from the rear
    };
    for (const Case& c : cases) {
        const size_t mark = s.LogMark();
        // The result is TL_OK for a different record too; the log line is the only thing that
        // tells the two cases apart.
        EXPECT_EQ(TLSetHWProcess(paramtest::kCallerId, s.Handle(), c.record, c.side), TL_OK);
        const std::string log = s.LogSince(mark);
        // For both sides the record counts as the same only if it equals the front and the rear.
        // The front record has blur 1 and the rear holds 2, so the last case must warn.
        EXPECT_TRUE(Contains(log, c.same ? "AP transfer same HW image process parameter, we bypass it\r\n"
                                         : "WARNING: AP transfer different HW image process parameter, we afread it "
                                           "will make error in the next steps.\r\n"))
            << "side " << c.side << "\n"
            << log;
    }
    // Checked after all four calls, to show that neither the records reported as different nor the
    // equal ones replaced what was stored before the job.
    EXPECT_TRUE(Same(Stored(ctx, 0), front));
    EXPECT_TRUE(Same(Stored(ctx, 1), rear));
    // Cleared before the scanner object is destroyed, so that the device is not closed as if a job
    // were running.
    ctx.blJobActive = false;
}
