// A device on the software scanner for the job start's tests: the caller's parameters of one job,
// StartJob on it, stand-in device readers, and the stop protocol and undo at the end of each test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "include/TLDrv.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/DeviceList.h"
#include "lld/device/DeviceTable.h"
#include "lld/device/OsWrap.h"
#include "lld/engine/ImagePacket.h"
#include "lld/engine/JobStop.h"
#include "lld/engine/Pipe.h"
#include "lld/engine/StartJob.h"
#include "sim/CommandLog.h"
#include "sim/ScanSim.h"
#include "sim/Sheet.h"
#include "tests/lld/device/SimTransport.h"
#include "tests/lld/device/TestSupport.h"
#include "tests/lld/device/test_scanner_model.h"

namespace starttest {

inline constexpr uint16_t kControlId = 0x0042;

// The caller's side of one job.
struct JobSpec {
    uint16_t scanMethod = 1;  // 1 simplex feeder, 4 duplex, 5 rear only, 0 flatbed
    uint32_t scanMode = 2;    // gray
    uint8_t bitsPerPixel = 8;
    uint32_t pixelNum = 64;
    int32_t lineNum = 40;
    uint32_t bytesPerLine = 0;  // 0: pixelNum x bitsPerPixel / 8
    uint16_t ctrlMode = 0;      // bit 0 page mode, bit 1 fixed length, bit 2 continuous feed
    uint32_t jobPages = 0;
    uint32_t ext0 = 0;
    uint8_t cacheMode = 0;
    uint32_t cacheSize = 0;
    uint8_t duplexMode = 0;
    uint16_t duplexBlockLines = 8;
    std::vector<uint8_t> capabilities = {42};  // 42: the device calibrates itself
    int inquiry89 = -1;                         // inquiry byte 89 as the model reads it; -1: the device's
    bool paper = true;                          // a sheet waits in the feeder
    uint32_t sheets = 1;
};

// A device reader that has read everything: the end-of-job packet on each device-input pipe.
inline unsigned FinishedReader(void* argument)
{
    auto& c = *static_cast<DeviceContext*>(argument);
    ImagePacket end;
    end.ImagePacketType = kPacketEndOfJob;
    end.blJobFinished = 1;
    for (Pipe* pipe : {c.pFrontDeviceInputPipe, c.pRearDeviceInputPipe})
        if (pipe)
            pipe->Write(sizeof end, &end);
    return 0;
}

// A device reader whose consumers are gone: it writes until its pipe refuses the bytes.
inline unsigned FloodingReader(void* argument)
{
    auto& c = *static_cast<DeviceContext*>(argument);
    static const std::vector<uint8_t> block(0x10000, 0x5A);
    ImagePacket h;
    h.dwSize = h.dwEffectiveSize = static_cast<uint32_t>(block.size());
    while (c.pFrontDeviceInputPipe->Write(sizeof h, &h) && c.pFrontDeviceInputPipe->Write(h.dwSize, block.data())) {
    }
    return 0;
}

// A device reader stuck in an exchange that no abort reaches, until the test lets it go.
inline std::atomic<bool> g_stuckRelease{false};
inline unsigned StuckReader(void*)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!g_stuckRelease.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

// A model with any capability list given at run time.
class JobScanner : public devtest::TestScanner {
public:
    void SetCapabilityVector(const std::vector<uint8_t>& list) { SetCapabilityList(list.data()); }
    // As a model that knows its interleaved block: valid, with the lines the device reported.
    void GetDuplexBlockSize(bool* valid, uint32_t* lines) const override
    {
        CScanner::GetDuplexBlockSize(valid, lines);
        if (blockValid) {
            *valid = true;
            *lines = dwDuplexBlockSize;
        }
    }
    bool blockValid = false;
};

class StartDevice {
public:
    explicit StartDevice(const JobSpec& spec, scansim::Config config = {}) : spec_(spec)
    {
        SetDriverControlId(kControlId);
        SetIoLockTimeoutMs(200);
        config.vendorId = kSupportedVendorId;
        config.productId = kSupportedProductId;
        if (config.serialNumber.empty())
            config.serialNumber = "START001";
        if (!config.model)
            config.model = scansim::ScannerModel{};
        config.job.duplexMode = spec.duplexMode;
        config.job.duplexBlockLines = spec.duplexBlockLines;
        sim = std::make_unique<scansim::ScanSim>(config);
        auto transport = std::make_unique<devtest::SimTransport>(*sim);
        io = transport.get();
        ctx.pIoObject = std::move(transport);
        static std::atomic<int> serial{0};
        // The lock name follows the path: one of its own for each device of each test process.
        DeviceRecord record = devtest::SimRecord("sim-start-" + config.serialNumber + "-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(++serial),
                                                 kSupportedVendorId, kSupportedProductId, config.serialNumber);
        EXPECT_TRUE(io->InitializeDevice(record));
        ctx.stDeviceRecord = record;
        ctx.dwCallerId = kControlId;

        auto model = std::make_unique<JobScanner>();
        std::vector<uint8_t> caps = spec.capabilities;
        caps.push_back(0);
        scanner = model.get();
        scanner->SetCapabilityVector(caps);
        ctx.pScanner = std::move(model);
        std::vector<uint8_t> inquiry(kInquiryDataSize);
        EXPECT_TRUE(io->Inquiry(inquiry.data(), static_cast<uint32_t>(inquiry.size()), 0));
        if (spec.inquiry89 >= 0)
            inquiry[89] = static_cast<uint8_t>(spec.inquiry89);
        EXPECT_TRUE(scanner->ParseInquiry(inquiry.data(), inquiry.size()));

        ScanParameter p{};
        p.Version = TL_RECORD_VERSION;
        p.Size = sizeof p;
        p.BaseRes = 300;
        p.XRes = p.YRes = 300;
        p.Width = static_cast<int32_t>(spec.pixelNum);
        p.Length = spec.lineNum;
        p.PixelNum = spec.pixelNum;
        p.LineNum = spec.lineNum;
        p.BytesPerLine = spec.bytesPerLine != 0 ? spec.bytesPerLine : spec.bitsPerPixel * spec.pixelNum / 8;
        p.ScanMode = spec.scanMode;
        p.ScanMethod = spec.scanMethod;
        p.BitsPerPixel = spec.bitsPerPixel;
        p.CtrlMode = spec.ctrlMode;
        p.JobPages = spec.jobPages;
        p.ExtParam0 = spec.ext0;
        p.CacheMode = spec.cacheMode;
        p.CacheSize = spec.cacheSize;
        scanner->SetAPScanParameter(p);

        // Identity gamma tables of 256 bytes, as the device start-up leaves them.
        ctx.dwGammaHeadSize = kGammaHeadSize8;
        ctx.GammaTables.resize(kGammaHeadCount * kGammaHeadSize8);
        for (size_t i = 0; i < ctx.GammaTables.size(); ++i)
            ctx.GammaTables[i] = static_cast<uint8_t>(i);

        if (spec.paper && spec.sheets > 0)
            sim->queueSheet(scansim::Sheet{}, spec.sheets);
        sim->clearTranscript();
        sim->clearJobLog();
    }

    ~StartDevice()
    {
        Stop(true);
        SetJobThreadFunctions(nullptr);
        SetJobPipeLimitsHook({});
        SetJobJoinTimeoutMs(kDefaultJobJoinTimeoutMs);
        OsThreadFailStart(0);
        SetIoLockTimeoutMs(kDefaultIoLockTimeoutMs);
        SetDriverControlId(0);
    }

    // StartJob with only the given reader in place of the device reader; the workers are the job's own.
    int32_t Start(OsThreadFunc reader = FinishedReader)
    {
        JobThreadFunctions f = DefaultJobThreadFunctions();
        if (reader)
            f.pfnIO = reader;
        SetJobThreadFunctions(&f);
        status = TL_OK;
        return StartJob(ctx, &status);
    }

    // The stop protocol, then the undo; true when both finished.
    bool Stop(bool abnormal)
    {
        const bool joined = StopJobThreads(ctx, abnormal);
        const bool undone = UndoJobStart(ctx);
        return joined && undone;
    }

    std::vector<std::string> Commands() const { return scansim::commandLines(sim->transcript()); }

    size_t PipeCount() const
    {
        return static_cast<size_t>(std::count_if(std::begin(ctx.JobPipes), std::end(ctx.JobPipes),
                                                 [](const JobOwned<Pipe>& p) { return p != nullptr; }));
    }

    // What nobody took down: lock, reservation, pipes, buffers, pipelines, records, threads.
    void ExpectNothingLeft(const char* what) const
    {
        EXPECT_FALSE(io->IoLockHeld()) << what;
        EXPECT_FALSE(ctx.JobLockHold.Held()) << what;
        EXPECT_FALSE(sim->reservedBy().has_value()) << what;
        EXPECT_EQ(PipeCount(), 0u) << what;
        EXPECT_EQ(ctx.pFrontDeviceInputPipe, nullptr) << what;
        EXPECT_EQ(ctx.pFrontReadPipe, nullptr) << what;
        EXPECT_FALSE(ctx.pDeviceBuffer) << what;
        EXPECT_FALSE(ctx.pReadBuffer) << what;
        EXPECT_FALSE(ctx.pFrontPipeline) << what;
        EXPECT_FALSE(ctx.pImageProcessJob) << what;
        EXPECT_FALSE(JobThreadsHeld(ctx)) << what;
        EXPECT_TRUE(ctx.JobUndo.empty()) << what;
        EXPECT_FALSE(ctx.blTransferRunning) << what;
        EXPECT_FALSE(ctx.blJobActive) << what;
    }

    JobSpec spec_;
    std::unique_ptr<scansim::ScanSim> sim;
    devtest::SimTransport* io = nullptr;
    JobScanner* scanner = nullptr;
    int32_t status = TL_OK;
    DeviceContext ctx;
};

// Every packet a pipe holds, read without waiting, up to the end-of-job packet that finishes.
inline std::vector<ImagePacket> Headers(Pipe& pipe)
{
    pipe.SetNoWait(true);
    std::vector<ImagePacket> headers;
    for (int guard = 0; guard < 10000; ++guard) {
        ImagePacket h;
        if (!pipe.Read(sizeof h, &h))
            break;
        if (h.dwSize > (64u << 20) || (h.dwSize != 0 && !pipe.Read(h.dwSize, nullptr)))
            break;
        headers.push_back(h);
        if (h.ImagePacketType == kPacketEndOfJob && h.blJobFinished)
            break;
    }
    return headers;
}

}  // namespace starttest
