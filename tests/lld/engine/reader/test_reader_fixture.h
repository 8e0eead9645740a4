// A device reader on the software scanner without the job start: the device context's job fields,
// buffers and device-input pipes set by hand, the unit reserved and the window sent as the job start
// leaves them, IOThread run on its own thread, and the packets of both pipes captured after it ended.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "include/TLDrv.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/DeviceList.h"
#include "lld/device/DeviceTable.h"
#include "lld/device/OsWrap.h"
#include "lld/device/WindowDescriptor.h"
#include "lld/engine/IOThread.h"
#include "lld/engine/ImagePacket.h"
#include "lld/engine/Pipe.h"
#include "sim/CommandLog.h"
#include "sim/ScanSim.h"
#include "sim/Sheet.h"
#include "tests/lld/device/SimTransport.h"
#include "tests/lld/device/test_scanner_model.h"

namespace readertest {

inline constexpr uint16_t kControlId = 0x0042;
inline constexpr uint32_t kJoinMs = 20000;

struct Packet {
    ImagePacket header;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> rearPayload;  // both-sides write: the rear pipe's bytes for this header
};

// What one job of the fixture asks for.
struct JobSpec {
    uint16_t scanMethod = 1;  // 1 simplex feeder, 4 duplex, 5 rear only, 0 flatbed
    uint32_t scanMode = 2;    // gray
    uint8_t bitsPerPixel = 8;
    uint32_t pixelNum = 64;
    int32_t lineNum = 40;
    uint16_t ctrlMode = 0;  // bit 0 page mode, bit 2 continuous feed
    uint32_t jobPages = 0;
    uint32_t blockSize = 1024;
    uint8_t duplexMode = 0;
    uint16_t duplexBlockLines = 8;  // the device's interleaved block in modes 1 to 3
    std::vector<uint8_t> capabilities = {42};  // 42: the device calibrates itself
    bool multiFeedAsMessage = false;
    bool skewAsMessage = false;
    bool duplexOption = false;
    uint8_t feederStatus = 1;
    std::vector<std::pair<size_t, uint8_t>> inquiryBytes;  // changed in the model's copy of the inquiry
    uint16_t tuneBottom = 0, tuneTop = 0, tuneLeft = 0, tuneRight = 0;
    uint16_t compression = 0;
    uint64_t pipeMinimum = 8 * Pipe::kBlockSize;
    uint64_t pipeMaximum = 16 * Pipe::kBlockSize;
    uint64_t rearAvailableMemory = 1ull << 34;  // what the rear pipe may grow into
    uint32_t extParam0 = 0;  // bits 4-5 = 1: window byte 62 bit 3, the device defers its multi-feed report
};

// A scanner model with the capabilities of a case.
class ReaderScanner : public devtest::TestScanner {
public:
    explicit ReaderScanner(std::vector<uint8_t> capabilities)
    {
        capabilities.push_back(0);
        SetCapabilityList(capabilities.data());
    }
    // As a model that knows its interleaved block: valid, with the lines the device reported.
    void GetDuplexBlockSize(bool* valid, uint32_t* lines) const override
    {
        CScanner::GetDuplexBlockSize(valid, lines);
        *valid = true;
        *lines = dwDuplexBlockSize;
    }
};

class ReaderJob {
public:
    explicit ReaderJob(const JobSpec& spec, scansim::Config config = {}) : spec_(spec)
    {
        SetDriverControlId(kControlId);
        config.vendorId = kSupportedVendorId;
        config.productId = kSupportedProductId;
        if (config.serialNumber.empty())
            config.serialNumber = "READER01";
        if (!config.model)
            config.model = scansim::ScannerModel{};
        config.job.duplexMode = spec.duplexMode;
        config.job.duplexBlockLines = spec.duplexBlockLines;
        sim = std::make_unique<scansim::ScanSim>(config);
        auto transport = std::make_unique<devtest::SimTransport>(*sim);
        io = transport.get();
        ctx.pIoObject = std::move(transport);
        // The lock name follows the device path: one per process, so parallel test processes never
        // wait for each other's lock.
        DeviceRecord record = devtest::SimRecord("sim-reader-" + config.serialNumber + "-" + std::to_string(::getpid()),
                                                 kSupportedVendorId, kSupportedProductId, config.serialNumber);
        EXPECT_TRUE(io->InitializeDevice(record));
        ctx.stDeviceRecord = record;

        auto scanner = std::make_unique<ReaderScanner>(spec.capabilities);
        scanner_ = scanner.get();
        ctx.pScanner = std::move(scanner);
        std::vector<uint8_t> inquiry(kInquiryDataSize);
        EXPECT_TRUE(io->Inquiry(inquiry.data(), static_cast<uint32_t>(inquiry.size()), 0));
        for (const auto& [offset, value] : spec.inquiryBytes)
            inquiry.at(offset) = value;
        EXPECT_TRUE(scanner_->ParseInquiry(inquiry.data(), inquiry.size()));
        scanner_->SetDuplexTransferMode(spec.duplexMode);

        ScanParameter p{};
        p.Version = TL_RECORD_VERSION;
        p.Size = sizeof p;
        p.BaseRes = 300;
        p.XRes = p.YRes = 300;
        p.Width = static_cast<int32_t>(spec.pixelNum);
        p.Length = spec.lineNum;
        p.PixelNum = spec.pixelNum;
        p.LineNum = spec.lineNum;
        p.BytesPerLine = spec.bitsPerPixel * spec.pixelNum / 8;
        p.ScanMode = spec.scanMode;
        p.ScanMethod = spec.scanMethod;
        p.BitsPerPixel = spec.bitsPerPixel;
        p.CtrlMode = spec.ctrlMode;
        p.JobPages = spec.jobPages;
        p.TuneScanLengthBottom = spec.tuneBottom;
        p.TuneScanLengthTop = spec.tuneTop;
        p.TuneScanLengthLeft = spec.tuneLeft;
        p.TuneScanLengthRight = spec.tuneRight;
        p.Compression = spec.compression;
        p.ExtParam0 = spec.extParam0;
        scanner_->SetAPScanParameter(p);
        scanner_->AdjustWindow();
        device = scanner_->IOScanParameter();

        ctx.blContinuousFeed = (spec.ctrlMode & 4u) != 0 && (spec.ctrlMode & 1u) == 0;
        ctx.blVariableLength = spec.lineNum == -1;
        ctx.blMultiFeedAsMessage = spec.multiFeedAsMessage;
        ctx.blSkewAsMessage = spec.skewAsMessage;
        ctx.blDuplexOption = spec.duplexOption;
        ctx.byFeederStatus = spec.feederStatus;
        ctx.dwImageBlockSize = spec.blockSize;
        ctx.dwDeviceBytesPerLine = device.BitsPerPixel * device.PixelNum / 8;
        // As the job start sizes a page: 4 MiB for an image of unknown length.
        ctx.qwPageBytes = ctx.blVariableLength ? 0x400000
                                               : uint64_t{ctx.dwDeviceBytesPerLine} * static_cast<uint32_t>(std::max(device.LineNum, 0));
        ctx.qwDeviceBufferSize = uint64_t{spec.blockSize} * 8;
        ctx.pDeviceBuffer = std::make_unique<uint8_t[]>(ctx.qwDeviceBufferSize);
        ctx.pFrontDeviceBuffer = ctx.pDeviceBuffer.get();
        ctx.pRearDeviceBuffer = ctx.pDeviceBuffer.get() + uint64_t{spec.blockSize} * 4;

        PipeLimits limits;
        limits.PipeMemoryUsageDivider = 2;
        limits.PipeDiskModeHardLimit = 1ull << 35;
        limits.availableMemory = 1ull << 34;
        frontPipe = std::make_unique<Pipe>(limits, spec.pipeMinimum, spec.pipeMaximum);
        limits.availableMemory = spec.rearAvailableMemory;
        rearPipe = std::make_unique<Pipe>(limits, spec.pipeMinimum, spec.pipeMaximum);
        // Identity gamma tables of 256 bytes, as the device start-up leaves them.
        ctx.dwGammaHeadSize = kGammaHeadSize8;
        ctx.GammaTables.resize(kGammaHeadCount * kGammaHeadSize8);
        for (size_t i = 0; i < ctx.GammaTables.size(); ++i)
            ctx.GammaTables[i] = static_cast<uint8_t>(i);
        ctx.pFrontDeviceInputPipe = frontPipe.get();
        ctx.pRearDeviceInputPipe = rearPipe.get();
    }

    ~ReaderJob()
    {
        if (handle_ != 0) {
            frontPipe->Abort();
            rearPipe->Abort();
            OsThreadWaitFor(handle_, kJoinMs);
            OsMutexClose(handle_);
        }
        ctx.JobLockHold.Release();
        SetDriverControlId(0);
    }

    // The job start's part: the lock, reserve 2, the window; then the transcript starts afresh.
    void StartDevice()
    {
        ctx.JobLockHold = io->IoLockStart();
        ASSERT_TRUE(ctx.JobLockHold.Held());
        ASSERT_TRUE(io->ReserveUnit(2));
        ctx.blJobUnitReserved = true;
        WindowDescriptor window{};
        scanner_->BuildWindowDescriptor(ctx, window);
        ASSERT_TRUE(io->SetWindow(&window, sizeof window));
        sim->clearTranscript();
        sim->clearJobLog();
    }

    void Start()
    {
        uint32_t threadId = 0;
        ASSERT_TRUE(OsThreadStart(handle_, IOThread, &ctx, &threadId));
    }

    // True when the reader ended within the bound.
    bool Join(uint32_t ms = kJoinMs)
    {
        if (handle_ == 0)
            return true;
        if (!OsThreadWaitFor(handle_, ms))
            return false;
        OsMutexClose(handle_);
        handle_ = 0;
        return true;
    }

    void Run()
    {
        StartDevice();
        Start();
        ASSERT_TRUE(Join()) << "the device reader did not end";
    }

    // Every packet the pipe holds up to its end-of-job packet with blJobFinished (or its end). The
    // rear pipe of a both-sides write is read along with the front headers. With `wait` each read
    // waits as the page reader's would: the workers behind the device reader may still be forwarding
    // when it ends, and the stop protocol's cancel would make them drop the rest, so a job's pipes are
    // read this way before it is stopped (the test's watchdog bounds the waits).
    std::vector<Packet> Packets(Pipe& pipe, Pipe* headerless = nullptr, bool wait = false)
    {
        pipe.SetNoWait(!wait);
        if (headerless)
            headerless->SetNoWait(!wait);
        std::vector<Packet> packets;
        for (int guard = 0; guard < 100000; ++guard) {
            Packet packet;
            if (!pipe.Read(sizeof packet.header, &packet.header))
                break;
            EXPECT_LE(packet.header.dwSize, 64u << 20);
            if (packet.header.dwSize > (64u << 20))
                break;
            packet.payload.resize(packet.header.dwSize);
            if (packet.header.dwSize != 0 && !pipe.Read(packet.header.dwSize, packet.payload.data())) {
                ADD_FAILURE() << "payload missing";
                break;
            }
            if (headerless && packet.header.ImagePacketType == kPacketData && packet.header.dwSize != 0) {
                packet.rearPayload.resize(packet.header.dwSize);
                if (!headerless->Read(packet.header.dwSize, packet.rearPayload.data())) {
                    ADD_FAILURE() << "rear bytes missing";
                    break;
                }
            }
            const bool finished = packet.header.ImagePacketType == kPacketEndOfJob && packet.header.blJobFinished;
            packets.push_back(std::move(packet));
            if (finished)
                break;
        }
        return packets;
    }
    std::vector<Packet> Front() { return Packets(*frontPipe, spec_.scanMethod == 4 && spec_.duplexMode == 0 ? rearPipe.get() : nullptr); }
    std::vector<Packet> Rear() { return Packets(*rearPipe); }

    std::vector<std::string> Commands() const { return scansim::commandLines(sim->transcript()); }

    JobSpec spec_;
    std::unique_ptr<scansim::ScanSim> sim;
    devtest::SimTransport* io = nullptr;
    devtest::TestScanner* scanner_ = nullptr;
    ScanParameter device{};
    std::unique_ptr<Pipe> frontPipe;
    std::unique_ptr<Pipe> rearPipe;
    DeviceContext ctx;

private:
    uint32_t handle_ = 0;
};

// One letter per packet: D data (d: data with blLastImagePacket), S status only (dwSize 0 with a
// status), I image information, 1/2/3 ends of image, scan and page, J end of job (E: segment end).
inline std::string Shape(const std::vector<Packet>& packets)
{
    std::string s;
    for (const Packet& p : packets) {
        switch (p.header.ImagePacketType) {
        case kPacketData:
            s += p.header.dwSize == 0 && p.header.lStatusLong != 0 ? 'S' : (p.header.blLastImagePacket ? 'd' : 'D');
            break;
        case kPacketEndOfImage:
            s += '1';
            break;
        case kPacketEndOfScan:
            s += '2';
            break;
        case kPacketEndOfPage:
            s += '3';
            break;
        case kPacketEndOfJob:
            s += p.header.blJobFinished ? 'J' : 'E';
            break;
        case kPacketImageInformation:
            s += 'I';
            break;
        default:
            s += '?';
        }
    }
    return s;
}

// The valid bytes of the data packets, each page's images one after the other.
inline std::vector<uint8_t> DataBytes(const std::vector<Packet>& packets, bool rear = false)
{
    std::vector<uint8_t> bytes;
    for (const Packet& p : packets) {
        if (p.header.ImagePacketType != kPacketData)
            continue;
        const std::vector<uint8_t>& from = rear ? p.rearPayload : p.payload;
        const size_t n = std::min<size_t>(p.header.dwEffectiveSize, from.size());
        bytes.insert(bytes.end(), from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return bytes;
}

inline std::vector<uint8_t> Pattern(std::initializer_list<uint32_t> sheets, scansim::Side side, uint32_t lines,
                                    uint32_t bytesPerLine)
{
    std::vector<uint8_t> all;
    for (uint32_t sheet : sheets) {
        std::vector<uint8_t> one = scansim::patternImage(sheet, side, lines, bytesPerLine);
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

inline scansim::Sheet SimplexSheet(uint32_t number)
{
    scansim::Sheet sheet;
    sheet.number = number;
    sheet.rear.reset();
    return sheet;
}

// Waits (bounded) until the device reader has said it ended.
inline bool ReaderEnded(DeviceContext& ctx)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        OsMutexWait(ctx.hStartScanMutex);
        const bool ended = ctx.blReaderEnded;
        OsMutexRelease(ctx.hStartScanMutex);
        if (ended)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace readertest
