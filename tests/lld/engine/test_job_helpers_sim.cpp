// The job helpers, the calibration and the background reference against the software scanner: the
// blocks it keeps and the data it serves (its calibration format, white level, background colours),
// with the supported model's capabilities and the inquiry page the scanner builds.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "include/TLDrv.h"
#include "lld/device/CQM870.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/DeviceList.h"
#include "lld/device/WindowDescriptor.h"
#include "lld/engine/Background.h"
#include "lld/engine/Calibration.h"
#include "lld/engine/JobHelpers.h"
#include "sim/ScanSim.h"
#include "sim/ScannerModel.h"
#include "tests/lld/device/SimTransport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ORs inquiry88 into byte 88 of the page built for the model, so bits the model sets itself stay.
// The first two background colours differ in each channel, so front and rear swapped would show in
// the duplex test.
scansim::Config SimConfig(const scansim::JobSettings& job, uint8_t inquiry88 = 0)
{
    scansim::ScannerModel model;
    model.background = {scansim::Rgb{200, 210, 220}, scansim::Rgb{30, 40, 50}, scansim::Rgb{255, 255, 255}};
    scansim::Config config;
    config.model = model;
    Bytes page = scansim::buildInquiryPage(model);
    page[88] |= inquiry88;
    config.inquiryPages[0] = page;
    config.job = job;
    return config;
}

// The fields must agree, since nothing here derives one from another: 64 pixels x 24 bits / 8 =
// 192 bytes a line.
ScanParameter Colour(uint16_t method, uint8_t backgroundLines)
{
    ScanParameter p{};
    p.Version = 200;
    p.XRes = p.YRes = 300;
    p.Width = 64;
    p.Length = 64;
    p.PixelNum = 64;
    p.LineNum = 64;
    p.BitsPerPixel = 24;
    p.BytesPerLine = 192;
    p.ScanMode = TL_SCANMODE_COLOR;
    p.ScanMethod = method;
    p.byBackgroundLines = backgroundLines;
    return p;
}

// A device context on the software scanner with the supported model, its inquiry page parsed.
class JobHelpersOnSim : public ::testing::Test {
protected:
    // The ID lives outside the fixture's own objects, hence the reset in TearDown. It reappears as
    // bytes 00 42 at the head of the matrix block.
    void SetUp() override { SetDriverControlId(0x0042); }
    void TearDown() override { SetDriverControlId(0); }

    // Builds in the order of the dependencies: the transport needs the simulator, the inquiry
    // needs the transport, and the parameters follow the parsed page. It returns void because
    // gtest's fatal assertions require that.
    void Open(const scansim::Config& config, const ScanParameter& parameter)
    {
        sim_ = std::make_unique<scansim::ScanSim>(config);
        context_.pIoObject = std::make_unique<devtest::SimTransport>(*sim_);
        context_.pScanner = std::make_unique<CQM870>();
        Bytes page(265);
        ASSERT_TRUE(context_.pIoObject->Inquiry(page.data(), static_cast<uint32_t>(page.size()), 0));
        ASSERT_TRUE(context_.pScanner->ParseInquiry(page.data(), page.size()));
        context_.pScanner->SetAPScanParameter(parameter);
        context_.pScanner->PrepareImageProcess(context_);
        context_.dwGammaHeadSize = kGammaHeadSize8;
        context_.GammaTables.resize(kGammaHeadSize8 * kGammaHeadCount);
        // Heads count from 1. Entry i holds i in the four tables of both heads, so a sent table
        // can be checked at any index.
        for (uint32_t head = 1; head <= 2; ++head)
            for (uint32_t f = 0; f < 4; ++f)
                for (uint32_t i = 0; i < 256; ++i)
                    context_.GammaTable(head, f)[i] = static_cast<uint8_t>(i);
    }

    bool SetWindow()
    {
        WindowDescriptor descriptor{};
        context_.pScanner->BuildWindowDescriptor(context_, descriptor);
        return context_.pIoObject->SetWindow(&descriptor, sizeof descriptor);
    }

    // Declared before context_ so that it is destroyed after it: the transport inside context_ was
    // made from *sim_.
    std::unique_ptr<scansim::ScanSim> sim_;
    DeviceContext context_;
};

TEST_F(JobHelpersOnSim, CalibrationGainsOfTheWhiteLevel)
{
    // 2550 pixels, one-byte white samples E0h (E000h), targets F0h: 4000h x 240 x 256 / E000h =
    // 17554.28, gain 4492h for every pixel and channel; n = 5100, n + 7 = 5107 = 13F3h.
    for (const uint8_t flags : {uint8_t{0x08}, uint8_t{0x09}}) {
        scansim::JobSettings job;
        job.calibration.flags = flags;
        // Each pass opens a new simulator, so the log holds the blocks of this pass alone.
        Open(SimConfig(job), Colour(1, 1));
        ASSERT_EQ(DoCalibration(context_), TL_OK);
        const auto gains = sim_->jobLog().sent(0x0082);
        // Bit 0 of the flags chooses the layout: 09h sends three blocks, one for each colour, 08h
        // a single one.
        const bool planes = flags & 1;
        ASSERT_EQ(gains.size(), planes ? 3u : 1u);
        ASSERT_EQ(gains[0].size(), 5107u);
        EXPECT_EQ(gains[0][6], 0x13);
        // From byte 7 on come 2550 two-byte gains, low byte first: 4492h travels as 92 44, and 7 +
        // 2 x 2550 = 5107.
        for (size_t i = 7; i < gains[0].size(); i += 2) {
            ASSERT_EQ(gains[0][i], 0x92) << "byte " << i;
            ASSERT_EQ(gains[0][i + 1], 0x44) << "byte " << i;
        }
        if (planes) {
            EXPECT_EQ(gains[1].size(), 5100u) << "green goes out with n bytes";
            EXPECT_EQ(gains[2].size(), 5100u) << "blue goes out with n bytes";
        }
    }
}

TEST_F(JobHelpersOnSim, CalibrationMethodThreeSendsNothing)
{
    scansim::JobSettings job;
    job.calibration.method = 3;
    Open(SimConfig(job), Colour(1, 1));
    EXPECT_EQ(DoCalibration(context_), TL_OK);
    EXPECT_TRUE(sim_->jobLog().sent(0x0082).empty());
}

// The first call sends one 00A0h request and still returns TL_ERR_NO_JOB, so a caller has to ask
// again to see the job ready.
TEST_F(JobHelpersOnSim, JobStatusRequestReadiesTheDevice)
{
    scansim::JobSettings job;
    job.jobStatus = 0;
    Open(SimConfig(job, 0x20), Colour(1, 1));
    EXPECT_EQ(CheckJobStatus(context_), TL_ERR_NO_JOB);
    const auto requests = sim_->jobLog().sent(0x00A0);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Bytes(requests[0].begin() + 2, requests[0].end()), (Bytes{0x01, 0x05, 0x01}));
    EXPECT_EQ(CheckJobStatus(context_), TL_OK) << "the device took the request";
}

TEST_F(JobHelpersOnSim, GammaAndMatrixBlocksArrive)
{
    Open(SimConfig({}), Colour(1, 1));
    ASSERT_EQ(SendGammaTables(context_), TL_OK);
    const auto gamma = sim_->jobLog().sent(0x0081);
    ASSERT_EQ(gamma.size(), 3u);
    for (uint8_t c = 0; c < 3; ++c) {
        // 264 bytes are an 8-byte head and 256 entries, so entry 100 sits at 8 + 100. Byte 6 of
        // the head is the colour number.
        ASSERT_EQ(gamma[c].size(), 264u);
        EXPECT_EQ(Bytes(gamma[c].begin() + 2, gamma[c].begin() + 8), (Bytes{0x01, 0x01, 0x08, 0x00, c, 0x08}));
        EXPECT_EQ(gamma[c][8 + 100], 100) << "the identity table";
    }
    // A coefficient of one is 0400h, high byte first. After the two ID bytes, coefficient 5 lands
    // at bytes 8 and 9 and coefficient 9 at bytes 16 and 17, which makes 18 bytes.
    ASSERT_EQ(SendColorMatrix(context_), TL_OK);
    const auto matrix = sim_->jobLog().sent(0x0083);
    ASSERT_EQ(matrix.size(), 1u);
    // The device sees the control ID, then coefficients 2 to 9 of the identity.
    EXPECT_EQ(matrix[0], (Bytes{0x00, 0x42, 0, 0, 0, 0, 0, 0, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0x04, 0x00}));
}

// The order is fixed: the window first, then the read, then the colours worked out from what was
// read.
TEST_F(JobHelpersOnSim, DuplexBackgroundColoursOfBothSides)
{
    Open(SimConfig({}), Colour(4, 4));
    ASSERT_TRUE(SetWindow());
    EXPECT_EQ(ReadBackground(context_), TL_OK);
    EXPECT_FALSE(context_.blBackgroundReadFailed);
    EXPECT_EQ(GetBackgroundColor(context_), TL_OK);
    const uint8_t* front = BackgroundColor(context_, false);
    const uint8_t* rear = BackgroundColor(context_, true);
    EXPECT_EQ(Bytes(front, front + 3), (Bytes{200, 210, 220}));
    EXPECT_EQ(Bytes(rear, rear + 3), (Bytes{30, 40, 50}));
}

// Leaving out SetWindow makes the device refuse the read. The refusal is kept in
// blBackgroundReadFailed rather than in the return value, so callers have to look at the flag.
TEST_F(JobHelpersOnSim, BackgroundBeforeAWindowLeavesBlack)
{
    Open(SimConfig({}), Colour(1, 2));
    EXPECT_EQ(ReadBackground(context_), TL_OK) << "the device's refusal does not fail the job";
    EXPECT_TRUE(context_.blBackgroundReadFailed);
    GetBackgroundColor(context_);
    const uint8_t* front = BackgroundColor(context_, false);
    EXPECT_EQ(Bytes(front, front + 3), (Bytes{0, 0, 0}));
}

}  // namespace
