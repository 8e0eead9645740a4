// The job start: turns the caller's parameters into a running job, step by step, recording an undo
// for every step that made something, and starts the worker threads consumers first.
#include "lld/engine/StartJob.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "lld/device/ByteOrder.h"
#include "lld/device/CScanner.h"
#include "lld/device/DeviceAddress.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/Imprinter.h"
#include "lld/device/Log.h"
#include "lld/device/NVMRecord.h"
#include "lld/device/WindowDescriptor.h"
#include "lld/engine/DeIRUVThread.h"
#include "lld/engine/DeMuxThread.h"
#include "lld/engine/IOThread.h"
#include "lld/engine/ImagePacket.h"
#include "lld/engine/ImageProcessPipeline.h"
#include "lld/engine/ImageProcessStageTable.h"
#include "lld/engine/ImageProcessThread.h"
#include "lld/engine/JobHelpers.h"
#include "lld/engine/JobLayout.h"
#include "lld/engine/JobStop.h"
#include "lld/engine/Pipe.h"
#include "lld/engine/TLJFIFWriter.h"

namespace {

// FeederCheck reads byte 4 of the answer as the feeder status, so five bytes is the least that may
// be asked for here.
constexpr uint32_t kMediaCheckSize = 5;
// Used only around ReserveUnit in LockAndReserve, where a virtual device gets this longer limit
// for that single exchange.
constexpr int32_t kVirtualIoTimeoutSeconds = 180;
constexpr uint32_t kExt0StopAndEject = 0x10;
constexpr uint32_t kExt0ImprinterPrefire = 0x4000;
// The device buffer holds four transfer blocks a side.
constexpr uint64_t kDeviceBufferBlocks = 8;
// ImageProcessThread's image buffer: eight transfer blocks.
constexpr uint64_t kImageBufferBlocks = 8;

// Held for a plain copy or assignment, except in Pipes, which runs the limits hook under it. A
// hook must therefore not call SetJobPipeLimitsHook or SetJobThreadFunctions, since std::mutex can
// not be locked twice by one thread.
std::mutex g_seamMutex;
JobThreadFunctions g_threads = DefaultJobThreadFunctions();  // guarded by g_seamMutex
std::function<void(PipeLimits&)> g_pipeLimitsHook;            // guarded by g_seamMutex

// Pairs each new object with a delete expression written here, where T is a complete type. The
// object then belongs to a slot of the DeviceContext, so it outlives the JobStarter that made it
// and goes away in an undo step.
template <class T, class... Args>
JobOwned<T> MakeJobOwned(Args&&... args)
{
    return JobOwned<T>(new T(std::forward<Args>(args)...), JobObjectDeleter<T>{[](T* object) { delete object; }});
}

// Gives printf's %lld the exact type it needs. A value above 2^63 - 1 would print as negative,
// which touches the log text only.
long long Ll(uint64_t value) { return static_cast<long long>(value); }

// Methods that take paper through the feeder. Of these, 4 is the one for which Duplex asks the
// device for its duplex data, and 5 is the one for which SendHWProcess sends the rear record
// alone. FeederCheck applies it to the caller's method, StartImprinter to the device's.
bool FeederMethod(uint32_t method) { return method == 1 || method == 4 || method == 5; }

// Every failure leaves the start through one of these, which log it and give its code (never 0).
class JobStarter {
public:
    // Binds references straight through pIoObject and pScanner, so both must be set; StartJob
    // tests them before it makes a JobStarter.
    explicit JobStarter(DeviceContext& context)
        : ctx(context), io(*context.pIoObject), sc(*context.pScanner)
    {
    }

    int32_t Run();

private:
    int32_t Steps();
    int32_t LockAndReserve();
    int32_t SendHostImage();
    int32_t FeederCheck();
    void InvertQuirk();
    int32_t PrepareParameters();
    int32_t JpegTables();
    void ResetJobFields();
    int32_t SendWindow();
    int32_t SendHWProcess();
    int32_t StartImprinter();
    int32_t Duplex();
    int32_t PairAndBlock();
    int32_t Sizes();
    int32_t Pipelines();
    int32_t BuildPipeline(uint32_t side, JobOwned<ImageProcessPipeline>& slot, const char* text);
    int32_t Buffers();
    int32_t Pipes();
    void ContinuousReset();
    int32_t Threads();

    // Takes a plain function pointer, so only lambdas without captures fit; UndoWith takes those
    // that must remember a value. Steps run last first, hence a step that depends on an earlier
    // one is taken down before it. A failed start leaves its list in ctx.JobUndo for UndoJobStart.
    // The starter is gone by then, so a step must work from its DeviceContext argument and never
    // capture this.
    void Undo(void (*step)(DeviceContext&)) { ctx.JobUndo.emplace_back(step); }
    template <class F>
    void UndoWith(F&& step)
    {
        ctx.JobUndo.emplace_back(std::forward<F>(step));
    }

    // A call can fail and still leave TL_OK as its code, for example MediaCheck returning false
    // with lLastError at TL_OK. Passing that on would make Steps carry on as if the step had
    // worked, so it becomes TL_ERR_DEVICE.
    int32_t Coded(int32_t code)
    {
        if (code == TL_OK)
            code = TL_ERR_DEVICE;
        LogPrintf(1, "Get error code=%d", code);
        return code;
    }
    // For the calls that report failure as false and leave the reason in lLastError. Call it
    // before any further exchange on io, which could replace that code.
    int32_t IoFailed()
    {
        LogPrintf(1, "IO error!");
        return io.lLastError != TL_OK ? io.lLastError : TL_ERR_DEVICE;
    }
    // The text is either one of the literals in this class or the what() of a caught bad_alloc. A
    // pipe that can not reserve its temporary file throws a text starting with DISK_FULL, and the
    // nine characters compared are exactly that prefix.
    int32_t NoMemory(const char* text)
    {
        LogPrintf(1, "memory allocation failed : %s", text);
        if (std::strncmp(text, "DISK_FULL", 9) == 0)
            LogPrintf(1, "Maybe Disk full for allocation");
        return TL_ERR_NO_MEMORY;
    }

    DeviceContext& ctx;
    IoObject& io;
    CScanner& sc;
    ScanParameter ap{};  // the caller's copy
    ScanParameter dp{};  // the device's copy
    JobParameterFlags flags;
    // Whether a side has image processing to do, taken in Sizes from the length of the scanner's
    // lists. The thread plan needs the answer before Pipelines has built anything.
    bool frontPlan = false;
    bool rearPlan = false;
    bool iruvPlan = false;
    JobLayout layout;
    PipeSizes pipeSizes;
};

// Three outcomes: a transfer that already runs is left alone and counts as success; a thread still
// held from an earlier job gives TL_ERR_BUSY; otherwise the steps run. Both exceptions that the
// steps can raise by design are turned into status codes here, so callers see codes and not those
// exceptions.
int32_t JobStarter::Run()
{
    LogPrintf(1, "=>StartJob()");
    int32_t status = TL_OK;
    if (!ctx.blTransferRunning && JobThreadsHeld(ctx)) {
        // A thread of an earlier job that never ended still uses that job's pipes and buffers.
        LogPrintf(1, "StartJob: a thread of the last job still runs");
        status = Coded(TL_ERR_BUSY);
        ctx.lLastIoError = status;
    } else if (!ctx.blTransferRunning) {
        try {
            // Room for every undo step, so that recording one never fails after its step was made.
            ctx.JobUndo.reserve(ctx.JobUndo.size() + 32);
            // PipeAllocError derives from std::bad_alloc, so a pipe that can not get memory or
            // disk space lands in the first handler together with an ordinary failed new.
            status = Steps();
        } catch (const std::bad_alloc& e) {
            status = NoMemory(e.what());
        } catch (int32_t code) {
            // An unknown stage id in a plan.
            status = Coded(code);
        }
        // Stored after the steps have ended because ResetJobFields sets lLastIoError to 0 on the
        // way; an earlier write would be lost.
        if (status != TL_OK) {
            ctx.blTransferRunning = false;
            ctx.lLastIoError = status;
        }
    }
    // Copied on each path. When a transfer was already running, blJobActive therefore stays true;
    // after a refused or failed start it is false.
    ctx.blJobActive = ctx.blTransferRunning.load();
    LogPrintf(1, "<=StartJob() ret=%d", status == TL_OK ? 1 : 0);
    return status;
}

// The order matters. The device is locked and reserved before anything is sent to it; the caller's
// parameters are loaded by FeederCheck before InvertQuirk and PrepareParameters use them; the
// duplex answer must be known before sizes can be worked out; sizes come before the pipelines,
// buffers and pipes made from them; threads come last, since they use all of it at once. The first
// code other than TL_OK ends the start.
int32_t JobStarter::Steps()
{
    int32_t rc;
    if ((rc = LockAndReserve()) != TL_OK)
        return rc;
    if ((rc = SendHostImage()) != TL_OK)
        return rc;
    if (sc.HasCapability(29) && sc.InquiryBit(89, 4)) {
        uint8_t record[kNVMBufferSize] = {};
        int32_t format = 0;
        uint32_t size = 0;
        rc = InternalReadNVMData_Full(ctx, record, sizeof record, &format, &size);
        if (rc != TL_OK)
            return Coded(rc);
        sc.SetNVMData(record, static_cast<uint32_t>(format), size);
    }
    if ((rc = FeederCheck()) != TL_OK)
        return rc;
    if ((rc = CheckJobStatus(ctx)) != TL_OK)
        return Coded(rc);
    InvertQuirk();
    if ((rc = PrepareParameters()) != TL_OK)
        return rc;
    if ((rc = JpegTables()) != TL_OK)
        return rc;
    ResetJobFields();
    // Must be settled before Duplex runs: a multi-feed mode of 2 makes it turn duplex transfer
    // mode 4 or 5 into 6.
    if (flags.blStopAndEject) {
        LogPrintf(1, " Multiple feed detection, stop scan and eject current scan page => set multi-feed both side");
        sc.SetMultiFeedMode(2);
    } else {
        sc.SetMultiFeedMode(0);
    }
    // The scanner's own setting is only a starting value. Duplex replaces it when the transfer
    // mode the device reports forces the option one way.
    ctx.blDuplexOption = sc.GetDuplexOption();
    if ((rc = SendWindow()) != TL_OK)
        return rc;
    ctx.stJobScanParameter = dp;
    if ((rc = SendHWProcess()) != TL_OK)
        return rc;
    if ((rc = StartImprinter()) != TL_OK)
        return rc;
    if ((rc = Duplex()) != TL_OK)
        return rc;
    if ((rc = PairAndBlock()) != TL_OK)
        return rc;
    if ((rc = Sizes()) != TL_OK)
        return rc;
    if ((rc = Pipelines()) != TL_OK)
        return rc;
    if ((rc = Buffers()) != TL_OK)
        return rc;
    if ((rc = Pipes()) != TL_OK)
        return rc;
    // Placed between Pipes and Threads: the reset copies the read pipes, which must exist, and no
    // worker of this job may be running while the fetch state changes.
    if (ctx.blContinuousFeed)
        ContinuousReset();
    return Threads();
}

// Records three undo steps, which later run in reverse: release the unit, give up the lock, finish
// the image read. The release must go out while the lock is still held, so its step is recorded
// after the lock's.
int32_t JobStarter::LockAndReserve()
{
    if (!io.PrepareReadImage())
        return IoFailed();
    Undo([](DeviceContext& c) { c.pIoObject->FinishReadImage(); });
    IoLockHold hold = io.IoLockStart();
    if (!hold)
        return Coded(hold.Status() != TL_OK ? hold.Status() : TL_ERR_LOCK_TIMEOUT);
    // Moved into the context because the job keeps the lock after this function returns. Left in
    // the local, the hold would end with this scope.
    ctx.JobLockHold = std::move(hold);
    Undo([](DeviceContext& c) { c.pIoObject->IoLockEnd(c.JobLockHold); });
    // The job end's release goes out whenever the job holds the lock, whether or not the reserve
    // below went through.
    Undo([](DeviceContext& c) {
        if (c.JobLockHold.Held())
            c.pIoObject->ReleaseUnit(2);
        c.blJobUnitReserved = false;
    });

    const bool virtualDevice = io.GetDeviceRecord().lInterfaceType == kInterfaceVirtual;
    if (virtualDevice)
        io.SetIOTimeout(kVirtualIoTimeoutSeconds);
    // The result is kept in a variable so that the virtual device's time-out is set back to 0 on
    // failure as well as on success, before either path leaves.
    const bool reserved = io.ReserveUnit(2);
    if (virtualDevice)
        io.SetIOTimeout(0);
    if (!reserved)
        return IoFailed();
    ctx.blJobUnitReserved = true;
    return TL_OK;
}

// Sends the descriptor first and then the pixels, with HostImageMutex held throughout so that the
// image can not be exchanged between the two. Host image mode without image data sends nothing and
// is no error.
int32_t JobStarter::SendHostImage()
{
    if (!ctx.blHostImageMode)
        return TL_OK;
    std::lock_guard lock(ctx.HostImageMutex);
    if (ctx.HostImageData.empty())
        return TL_OK;
    // The descriptor's own length byte says how much of it goes out; it must lie within it.
    if (ctx.HostImageDescriptor.size() < 4 || ctx.HostImageDescriptor[3] > ctx.HostImageDescriptor.size() ||
        ctx.HostImageData.size() > std::numeric_limits<uint32_t>::max())
        return Coded(TL_ERR_INVALID);
    // A length taken from one byte is at most 255, so it fits the 256-byte copy below. A 40-byte
    // descriptor whose byte 3 is 40 goes out whole; had that byte been 41, the check above would
    // have refused it.
    const uint32_t length = ctx.HostImageDescriptor[3];
    // The transport writes the control ID into the block it sends, so it gets a copy.
    uint8_t descriptor[256] = {};
    std::memcpy(descriptor, ctx.HostImageDescriptor.data(), length);
    if (!io.SendData(descriptor, length, kDataHostImageDescriptor))
        return IoFailed();
    if (!io.SendData(ctx.HostImageData.data(), static_cast<uint32_t>(ctx.HostImageData.size()), kDataImage))
        return IoFailed();
    // Reached only after both sends went through, so a failed start keeps the image for another
    // try. clear alone keeps the vector's memory; shrink_to_fit asks for it to be given back.
    ctx.HostImageData.clear();
    ctx.HostImageData.shrink_to_fit();
    return TL_OK;
}

// Also the place where ap is first filled, which every later step relies on, so the load comes
// before the early return. Without a feeder, or in host image mode, the feeder status stays at its
// default of 1 and the device is not asked.
int32_t JobStarter::FeederCheck()
{
    sc.GetAPScanParameter(ap);
    ctx.byFeederStatus = 1;
    if (ctx.blHostImageMode || !FeederMethod(ap.ScanMethod))
        return TL_OK;
    uint8_t answer[kMediaCheckSize] = {};
    if (!io.MediaCheck(answer, kMediaCheckSize, 0))
        return Coded(io.lLastError);
    ctx.byFeederStatus = answer[4];
    // The status is stored first, so even a start refused for want of paper leaves the device's
    // latest answer in byFeederStatus.
    if ((answer[4] & kAdfPaperPresent) == 0)
        return Coded(TL_ERR_NO_PAPER);
    return TL_OK;
}

// Flips the caller's Invert for one job when the caller ID, capability 62, a plain host and one of
// two scan modes all match. The change goes into the scanner's copy too, ahead of the
// PrepareImageProcess call in the next step.
void JobStarter::InvertQuirk()
{
    if (ctx.dwCallerId != TL_TELMORA_CALLER_ID || !sc.HasCapability(62) || !IsPlainHost(ctx))
        return;
    if (ap.ScanMode != 2 && ap.ScanMode != 0x06000002u)
        return;
    // The old value is remembered instead of flipping again at the end, because the flip loses
    // information: 0 becomes 1, but 1 and 3 both become 0. The undo step reloads the current
    // parameters and changes this one field, so other changes made during the job survive.
    const uint8_t original = ap.Invert;
    ap.Invert = ap.Invert == 0 ? 1 : 0;
    sc.SetAPScanParameter(ap);
    LogPrintf(1, "------------------ set invert !!!");
    // The caller's copy gets its own value back at the job end, so that the next job without a new
    // TLSetParameter inverts the same way instead of undoing this one.
    UndoWith([original](DeviceContext& c) {
        ScanParameter p;
        c.pScanner->GetAPScanParameter(p);
        p.Invert = original;
        c.pScanner->SetAPScanParameter(p);
    });
}

// Lets the scanner prepare its image processing first and only then fetches the device's copy, dp,
// which may differ from the caller's ap. Later steps take transfer values from dp, and the values
// that describe the caller's image mostly from ap.
int32_t JobStarter::PrepareParameters()
{
    sc.PrepareImageProcess(ctx);
    sc.GetIOScanParameter(dp);
    LogPrintf(1, "IO.ScanParameter.Size    = %i", dp.Size);
    LogPrintf(1, "IO.ScanParameter.Version = %i", dp.Version);
    LogPrintf(1, "IO.ScanParameter.BaseRes = %i", dp.BaseRes);
    LogPrintf(1, "IO.ScanParameter.Left = %i", dp.Left);
    LogPrintf(1, "IO.ScanParameter.Top = %i", dp.Top);
    LogPrintf(1, "IO.ScanParameter.Width = %i", dp.Width);
    LogPrintf(1, "IO.ScanParameter.Length = %i", dp.Length);
    LogPrintf(1, "IO.ScanParameter.XRes = %i", dp.XRes);
    LogPrintf(1, "IO.ScanParameter.YRes = %i", dp.YRes);
    LogPrintf(1, "IO.ScanParameter.PixelNum = %i", static_cast<int>(dp.PixelNum));
    LogPrintf(1, "IO.ScanParameter.LineNum = %i", dp.LineNum);
    LogPrintf(1, "IO.ScanParameter.BytesPerLine = %i", static_cast<int>(dp.BytesPerLine));
    LogPrintf(1, "IO.ScanParameter.ScanMode = 0x%08X", dp.ScanMode);
    LogPrintf(1, "IO.ScanParameter.ScanMethod = %i", dp.ScanMethod);
    LogPrintf(1, "IO.ScanParameter.Compression = %i", dp.Compression);
    LogPrintf(1, "IO.ScanParameter.BitsPerPixel = %i", dp.BitsPerPixel);
    LogPrintf(1, "IO.ScanParameter.SpeedMode = %i", dp.SpeedMode);
    LogPrintf(1, "IO.ScanParameter.Contrast = %i", dp.Contrast);
    LogPrintf(1, "IO.ScanParameter.Brightness = %i", dp.Brightness);
    LogPrintf(1, "IO.ScanParameter.DitherIndex = %i", dp.DitherIndex);
    LogPrintf(1, "IO.ScanParameter.Highlight = %i", dp.Highlight);
    LogPrintf(1, "IO.ScanParameter.Shadow = %i", dp.Shadow);
    LogPrintf(1, "IO.ScanParameter.ColorFilter = %i", dp.ColorFilter);
    LogPrintf(1, "IO.ScanParameter.Invert = %i", dp.Invert);
    LogPrintf(1, "IO.ScanParameter.CtrlMode = 0x%04X", dp.CtrlMode);
    LogPrintf(1, "IO.ScanParameter.CacheMode = %i", dp.CacheMode);
    LogPrintf(1, "IO.ScanParameter.CacheSize = %i", static_cast<int>(dp.CacheSize));
    LogPrintf(1, "IO.ScanParameter.JobPages = %i", static_cast<int>(dp.JobPages));
    LogPrintf(1, "IO.ScanParameter.DetectFeedLength = %i", static_cast<int>(dp.DetectFeedLength));
    LogPrintf(1, "IO.ScanParameter.byBackgroundLines = %i", dp.byBackgroundLines);
    LogPrintf(1, "IO.ScanParameter.Threshold = %i", dp.Threshold);
    LogPrintf(1, "IO.ScanParameter.TuneScanLengthBottom = %i", dp.TuneScanLengthBottom);
    LogPrintf(1, "IO.ScanParameter.TuneScanLengthTop = %i", dp.TuneScanLengthTop);
    LogPrintf(1, "IO.ScanParameter.TuneScanLengthLeft = %i", dp.TuneScanLengthLeft);
    LogPrintf(1, "IO.ScanParameter.TuneScanLengthRight = %i", dp.TuneScanLengthRight);
    LogPrintf(1, "IO.ScanParameter.ExtParam0 = 0x%08X", dp.ExtParam0);
    LogPrintf(1, "IO.ScanParameter.ExtParam1 = 0x%08X", dp.ExtParam1);
    LogPrintf(1, "IO.ScanParameter.ExtParam2 = 0x%08X", dp.ExtParam2);
    LogPrintf(1, "IO.ScanParameter.ExtParam3 = 0x%08X", dp.ExtParam3);
    LogPrintf(1, "IO.ScanParameter.ExtParam4 = 0x%08X", dp.ExtParam4);
    // Lines of no bytes would make every size below 0 and every division by them fault.
    if (DeviceBytesPerLine(dp) == 0 || ap.BytesPerLine == 0) {
        LogPrintf(1, "StartJob: no bytes per line (device %llu, caller %u)", static_cast<unsigned long long>(DeviceBytesPerLine(dp)),
                  ap.BytesPerLine);
        return Coded(TL_ERR_INVALID);
    }
    // PairAndBlock stores this count in the 32-bit dwDeviceBytesPerLine; the refusal here is what
    // makes that cast lossless.
    if (DeviceBytesPerLine(dp) > std::numeric_limits<uint32_t>::max())
        return Coded(TL_ERR_INVALID);
    return TL_OK;
}

// Asks for the quantization tables of a JPEG transfer and keeps them in the context. Scan mode
// forms outside 3 to 6 leave the tables as they were. At 200 dpi in mode 04000004h the call gets
// size 3, three channels and sampling 1.
int32_t JobStarter::JpegTables()
{
    const uint32_t form = ScanModeForm(dp.ScanMode);
    if (form < 3 || form > 6)
        return TL_OK;
    // Each bound belongs to the lower step: 300 dpi gives 3, while 301 dpi already gives 5 and 501
    // dpi gives 8.
    const int32_t size = dp.XRes <= 100 ? 2 : dp.XRes <= 300 ? 3 : dp.XRes <= 500 ? 5 : 8;
    const int32_t channels = dp.ScanMode == 0x06000002u ? 1 : 3;
    int32_t sampling;
    switch (dp.ScanMode) {
    case 0x03000004u:
        sampling = 3;
        break;
    case 0x06000002u:
        sampling = 0;
        break;
    default:
        // 04000004h and 05000004h take 1, and so does every other colour form; gray has no chroma.
        sampling = channels == 1 ? 0 : 1;
        break;
    }
    const int32_t rc = TLJFIFGetQuantTb(size, channels, sampling, static_cast<int32_t>(dp.PixelNum), dp.LineNum,
                                        ctx.stJpegTables.abyLuminanceQuant, ctx.stJpegTables.abyChrominanceQuant);
    // This call reports success as 1, not as TL_OK, so the result must not go through the usual
    // comparison or be returned as it is.
    if (rc != 1) {
        LogPrintf(1, "TLJFIF Get Quantization Table return = %i", rc);
        return Coded(TL_ERR_INVALID);
    }
    return TL_OK;
}

// Brings the context back to a known state before any step of this job writes to it. It runs after
// PrepareParameters because the flags are worked out from dp.
void JobStarter::ResetJobFields()
{
    ctx.dwPageCounter = 0;
    ctx.dwEndedPages = 0;
    ctx.dwPageToEnd = 0;
    ctx.lLastIoError = 0;
    ctx.lLastMessageError = 0;
    ctx.byLastEopFeederStatus = 0;
    ctx.blEofSeen = false;
    ctx.blContinuedImage = false;
    ctx.dwContinuedLines = 0;
    ctx.dwContinuedLastLines = 0;
    ctx.lPendingMessage = 0;
    // A cancel or stop left by the last job's end must not reach this job's threads.
    {
        std::lock_guard lock(ctx.csCancel);
        ctx.blCancel = false;
    }
    // These fields belong to the StartScan handshake and are shared between threads under this
    // mutex, unlike the cancel flag above, which has its own lock.
    if (OsMutexWait(ctx.hStartScanMutex) == kOsWaitSuccess) {
        ctx.dwPendingStarts = 0;
        ctx.blHandshakeActive = false;
        ctx.blReaderWaiting = false;
        ctx.blReaderAcknowledged = false;
        ctx.blReaderEnded = false;
        ctx.blJobStopping = false;
        OsMutexRelease(ctx.hStartScanMutex);
    }

    flags = ComputeParameterFlags(dp, ap.ScanMode, sc.HasCapability(65));
    ctx.blContinuousFeed = flags.blContinuousFeed;
    ctx.blMultiFeedAsMessage = flags.blMultiFeedAsMessage;
    ctx.blSkewAsMessage = flags.blSkewAsMessage;
    ctx.blVariableLength = flags.blVariableLength;
    ctx.blJpegTransfer = flags.blJpegTransfer;
    ctx.blJpegDecodeOnly = flags.blJpegDecodeOnly;
    ctx.blIRUVCapture = flags.blIRUVCapture;
    // From here on the fields are only cleared; Duplex, PairAndBlock, Sizes and Pipelines fill
    // them in. Clearing matters because Duplex returns early for a scan method other than 4, and a
    // simplex job would otherwise inherit the last job's rear side and transfer mode.
    ctx.blJpegDecodeReEncode = false;
    ctx.blJpegDecodeProcessEncode = false;
    ctx.blRearSide = ctx.blInterleavedDuplex = ctx.blPageAlternate = ctx.blBlockAlternate = false;
    ctx.blPairMode = ctx.blRearOnly = false;
    ctx.dwDuplexTransferMode = 0;
    ctx.dwDuplexBlockSize = 0;
    ctx.dwThreadPlan = 0;
}

int32_t JobStarter::SendWindow()
{
    WindowDescriptor window;
    // Fields that BuildWindowDescriptor leaves alone then go to the device, and into the hex dump,
    // as zeros and not as stack contents.
    std::memset(&window, 0, sizeof window);
    sc.BuildWindowDescriptor(ctx, window);
    const uint32_t form = ScanModeForm(dp.ScanMode);
    // The range test also bounds the table index: form 8 takes entry 0, form 9 entry 1 with
    // 02000000h, form 10 entry 2.
    if (sc.HasCapability(63) && form >= 8 && form <= 10) {
        static constexpr uint32_t kColorCodeBits[] = {0x01000000u, 0x02000000u, 0x03000000u};
        // The field is held in the device's byte order. It is swapped to be combined with the bits
        // and swapped back to be stored; without the inner swap the bits would land in the wrong
        // byte.
        window.dwColorCode = Swap32(Swap32(window.dwColorCode) | kColorCodeBits[form - 8]);
    }
    LogPrintf(1, "Dump Window Descriptor");
    LogHexDump(1, &window, sizeof window);
    LogPrintf(1, "IOThread:Set Window");
    if (!io.SetWindow(&window, kWindowDescriptorSize))
        return IoFailed();
    return TL_OK;
}

// Sends the hardware image processing settings only if some were set. A duplex scan whose two
// records are equal sends just the front one as side 0; different records go out one per side;
// method 5 sends the rear one as side 1.
int32_t JobStarter::SendHWProcess()
{
    if (!sc.blHWProcessSet)
        return TL_OK;
    HWImageProcParam front{};
    HWImageProcParam rear{};
    sc.GetHWImageProcParam(front, 0);
    sc.GetHWImageProcParam(rear, 1);
    auto send = [this](const HWImageProcParam& record, uint8_t side) {
        uint8_t block[kHWImageProcessBlockSize];
        BuildHWImageProcessBlock(record, side, block);
        return io.SendData(block, kHWImageProcessBlockSize, kDataHWImageProcess);
    };
    bool ok;
    // The comparison covers whole records, padding included. A difference in padding alone costs
    // one more send and changes nothing else. The && stops after a failed front send, so
    // lLastError still belongs to that failure when IoFailed reads it.
    if (dp.ScanMethod == 4 && std::memcmp(&front, &rear, sizeof front) != 0)
        ok = send(front, 0) && send(rear, 1);
    else if (dp.ScanMethod == 5)
        ok = send(rear, 1);
    else
        ok = send(front, 0);
    return ok ? TL_OK : IoFailed();
}

// Does nothing unless an imprinter exists, reports status 1 and the device scans through the
// feeder. The motor is started before the head is enabled, and the undo steps, run in reverse,
// disable the head before stopping the motor.
int32_t JobStarter::StartImprinter()
{
    Imprinter* imprinter = ctx.pImprinter.get();
    if (imprinter == nullptr || imprinter->byImprinterStatus != 1 || !FeederMethod(dp.ScanMethod))
        return TL_OK;
    const bool prefire = (ap.ExtParam0 & kExt0ImprinterPrefire) != 0;
    // With the prefire bit the caller keeps the imprinter running past the job.
    const bool keep = (dp.ExtParam0 & kExt0ImprinterPrefire) != 0;
    // The conditional binds last, so the argument is 1 when printing is enabled or the prefire bit
    // is set, and 0 when neither holds. StartImprinterMotor is called in both cases.
    if (!imprinter->StartImprinterMotor(imprinter->byPrintEnabled != 0 || prefire ? 1 : 0))
        return IoFailed();
    // keep is captured by value because dp is gone when the undo runs. The step looks up the
    // imprinter again through the context and accepts that there may be none by then.
    UndoWith([keep](DeviceContext& c) {
        if (!keep && c.pImprinter)
            c.pImprinter->StopImprinterMotor(1);
    });
    if (imprinter->byPrintEnabled != 0 && !prefire) {
        if (!imprinter->EnableImprinterHead())
            return IoFailed();
        UndoWith([keep](DeviceContext& c) {
            if (!keep && c.pImprinter)
                c.pImprinter->DisableImprinterHead();
        });
    }
    return TL_OK;
}

// Asks the device how it will send the two sides and turns the answer into the side flags that the
// sizes, the thread plan and the jobs are built on. Combinations that no later step can handle are
// refused here, before any memory is taken.
int32_t JobStarter::Duplex()
{
    if (dp.ScanMethod != 4)
        return TL_OK;
    uint8_t info[kDuplexInformationSize] = {};
    if (!io.ReadData(info, kDuplexInformationSize, kDataDuplexInformation))
        return IoFailed();
    sc.SetDuplexTransferMode(info[4]);
    // Bytes 5 and 6 hold the block size high byte first: 00h 80h is 128. PairAndBlock reads it
    // back as a number of lines.
    sc.SetDuplexBlockSize(LoadBE16(info + 5));
    uint32_t mode = sc.GetDuplexTransferMode();
    LogPrintf(1, " - Get duplex transfer mode = %d", static_cast<int>(mode));
    if (flags.blJpegTransfer && flags.blContinuousFeed)
        return Coded(TL_ERR_INVALID);
    if (mode > 7) {
        LogPrintf(1, "StartJob: duplex transfer mode %u is not known", mode);
        return Coded(TL_ERR_DEVICE);
    }
    if (mode == 4 || mode == 5) {
        if (flags.blContinuousFeed)
            return Coded(TL_ERR_INVALID);
        // Only modes 4 and 5 change. The new mode is also written back to the scanner, so that the
        // scanner and the context do not disagree about how the sides arrive.
        if (sc.GetMultiFeedMode() == 2) {
            mode = 6;
            LogPrintf(1, " duplex multi-feed: set both page(status), reset duplex transfer mode = %d",
                      static_cast<int>(mode));
            sc.SetDuplexTransferMode(mode);
        }
    }
    // Side by side, the rear is cut to the front's count, which a JPEG side does not share.
    if (mode == 0 && flags.blJpegTransfer)
        return Coded(TL_ERR_INVALID);
    const DuplexModeFlags d = DuplexFlagsForMode(mode);
    ctx.dwDuplexTransferMode = mode;
    ctx.blRearSide = d.blRearSide;
    ctx.blInterleavedDuplex = d.blInterleaved;
    ctx.blPageAlternate = d.blPageAlternate;
    ctx.blBlockAlternate = d.blBlockAlternate;
    // A negative value means that the mode forces nothing, and the option read from the scanner in
    // Steps stays.
    if (d.forcedDuplexOption >= 0)
        ctx.blDuplexOption = d.forcedDuplexOption == 1;
    return TL_OK;
}

int32_t JobStarter::PairAndBlock()
{
    ctx.blPairMode = dp.ScanMethod == 4 && flags.blContinuousFeed && !sc.HasCapability(44);
    // The device scans both sides while the caller asked for the rear alone; ap and dp differ in
    // their scan method in just this way.
    ctx.blRearOnly = dp.ScanMethod == 4 && ap.ScanMethod == 5;
    // No layout reads a headed rear side side by side with the front.
    if (ctx.blPairMode && (ctx.blPageAlternate || ctx.blBlockAlternate))
        return Coded(TL_ERR_INVALID);
    const uint64_t bytesPerLine = DeviceBytesPerLine(dp);
    ctx.dwDeviceBytesPerLine = static_cast<uint32_t>(bytesPerLine);
    if (ctx.blInterleavedDuplex) {
        bool valid = false;
        uint32_t lines = 0;
        sc.GetDuplexBlockSize(&valid, &lines);
        // Multiplied in 64 bits, so a large line count can not wrap before the limit is tested.
        // With 128 lines of 7650 bytes a block is 979200 bytes and the pair tested against the
        // limit is 1958400.
        const uint64_t block = uint64_t{lines} * bytesPerLine;
        if (!valid || lines == 0 || 2 * block > kMaxDuplexBlockPair) {
            LogPrintf(1, "StartJob: no usable duplex block (valid %d, lines %u)", valid ? 1 : 0, lines);
            return Coded(TL_ERR_DEVICE);
        }
        ctx.dwDuplexBlockSize = static_cast<uint32_t>(block);
    }
    return TL_OK;
}

// Works out everything that can be known without allocating: page bytes, block sizes, pipe limits
// and the thread plan. A job that has no usable layout is thus turned away before pipelines,
// buffers or pipes are made.
int32_t JobStarter::Sizes()
{
    uint32_t count = 0;
    const ProcessPlanEntry* list = nullptr;
    sc.GetImageProcessList(0, &count, &list);
    frontPlan = count > 0;
    if (ctx.blRearSide) {
        sc.GetImageProcessList(1, &count, &list);
        rearPlan = count > 0;
    }
    if (ctx.blIRUVCapture) {
        sc.GetIRUVProcessList(&count, &list);
        iruvPlan = count > 0;
    }
    // The same decision is taken again in Pipelines from the built objects. The two agree because
    // BuildPipeline makes an object exactly when the list is not empty; change one and the other
    // must follow, or the thread plan will not fit the job.
    const bool decodeProcessEncode = (frontPlan || rearPlan) && flags.blJpegTransfer;
    const bool reEncode = sc.HasCapability(64) && flags.blJpegTransfer && !decodeProcessEncode && (dp.CtrlMode & 0x2) != 0;

    // Step by step as the device sends: page bytes, then the block sizes that the pipelines and the
    // buffers are made for.
    const PageBytes pages = ComputePageBytes(dp, ap, flags.blContinuousFeed, flags.blVariableLength);
    ctx.qwPageBytes = pages.qwPageBytes;
    ctx.qwCallerPageBytes = pages.qwCallerPageBytes;
    BlockSizeInput bi;
    bi.qwTransferBlockSize = sc.GetTransferSize();
    bi.qwLineAlignment = sc.GetLineAlignment();
    bi.qwJpegLineUnit = sc.GetJpegLineUnit();
    bi.qwBytesPerLine = ctx.dwDeviceBytesPerLine;
    bi.qwDuplexBlockSize = ctx.dwDuplexBlockSize;
    bi.dwDeviceScanMode = dp.ScanMode;
    bi.dwDeviceScanMethod = dp.ScanMethod;
    bi.dwDuplexTransferMode = ctx.dwDuplexTransferMode;
    bi.blJpegTransfer = flags.blJpegTransfer;
    bi.blInterleaved = ctx.blInterleavedDuplex;
    bi.capability48 = sc.HasCapability(48);
    const BlockSizes blocks = ComputeBlockSizes(bi);
    // The device buffer is 8 transfer blocks and the image buffer as many: keep them addressable.
    constexpr uint64_t kBlockCeiling = std::numeric_limits<uint32_t>::max() / 16;
    // The ceiling is 4294967295 / 16 = 268435455 bytes. Eight blocks of that size are 2147483640
    // bytes, which still fits the 32-bit image buffer size set in Threads. The refusal is reported
    // as a lack of memory, although nothing was allocated.
    if (blocks.qwImageBlockSize == 0 || blocks.qwTransferBlockSize > kBlockCeiling)
        return NoMemory("Job block size out of range");
    // An oversized line unit is cut to the largest 32-bit value instead of being refused, so the
    // cast can not wrap it to a small number.
    ctx.dwLineUnit = static_cast<uint32_t>(std::min<uint64_t>(blocks.qwLineUnit, std::numeric_limits<uint32_t>::max()));
    ctx.dwImageBlockSize = static_cast<uint32_t>(blocks.qwImageBlockSize);
    ctx.dwIoBlockSize = static_cast<uint32_t>(blocks.qwTransferBlockSize);

    const PipeSizingValues v = ComputePipeSizingValues(ctx.blRearSide, ap.CacheMode, ap.CacheSize);
    ctx.dwPipeMemoryDivider = v.dwPipeMemoryDivider;
    ctx.dwDiskModeHardLimit = v.qwDiskModeHardLimit;
    ctx.dwBatchFirstPage = v.dwBatchFirstPage;
    ctx.dwBatchLastPage = v.dwBatchLastPage;
    ctx.dwBatchDisableThreshold = v.qwBatchDisableThreshold;

    ThreadPlanInput plan;
    plan.blFrontPipeline = frontPlan;
    plan.blInterleaved = ctx.blInterleavedDuplex;
    plan.blRearSide = ctx.blRearSide;
    plan.blPairMode = ctx.blPairMode;
    plan.blIRUVCapture = ctx.blIRUVCapture;
    plan.blJpegDecodeProcessEncode = decodeProcessEncode;
    plan.blJpegDecodeReEncode = reEncode;
    plan.blJpegDecodeOnly = flags.blJpegDecodeOnly;
    // Folds the flags into one number, and that number picks the layout: which pipes are made,
    // which context slots they fill, and which threads start in what order. Pipes and Threads then
    // only walk the layout's tables.
    ctx.dwThreadPlan = ThreadPlanNumber(plan);
    layout = LayoutForPlan(ctx.dwThreadPlan);
    if (!layout.valid) {
        LogPrintf(1, "StartJob: thread plan %u has no layout", ctx.dwThreadPlan);
        return Coded(TL_ERR_INVALID);
    }
    if (LayoutNeedsJpegThread(layout)) {
        LogPrintf(1, "StartJob: thread plan %u needs JPEG threads", ctx.dwThreadPlan);
        return Coded(TL_ERR_INVALID);
    }
    return TL_OK;
}

// Side 0 is the front, 1 the rear, 2 the IR and UV list. An empty list is success and leaves the
// slot null, which ImageProcessJob later receives as a null pipeline. text is used as a printf
// format and must hold one %i for the count.
int32_t JobStarter::BuildPipeline(uint32_t side, JobOwned<ImageProcessPipeline>& slot, const char* text)
{
    uint32_t count = 0;
    const ProcessPlanEntry* list = nullptr;
    if (side == 2)
        sc.GetIRUVProcessList(&count, &list);
    else
        sc.GetImageProcessList(side, &count, &list);
    if (count == 0)
        return TL_OK;
    LogPrintf(1, text, static_cast<int>(count));
    DumpImageProcessStages(1, count, list);
    // Stored in the context's slot before Build runs, so a pipeline that fails half-way, by code
    // or by exception, is still owned and released by the undo step.
    slot = MakeJobOwned<ImageProcessPipeline>();
    if (!slot->Build(count, list, ctx.dwImageBlockSize))
        return Coded(slot->GetError());
    return TL_OK;
}

int32_t JobStarter::Pipelines()
{
    // Recorded before the first pipeline exists, so that a failure at the rear side also releases
    // the front one. Resetting a slot that was not filled does nothing.
    Undo([](DeviceContext& c) {
        c.pFrontPipeline.reset();
        c.pRearPipeline.reset();
        c.pIRUVPipeline.reset();
    });
    int32_t rc = BuildPipeline(0, ctx.pFrontPipeline, "Front Page Image Process Count = %i");
    if (rc == TL_OK && ctx.blRearSide)
        rc = BuildPipeline(1, ctx.pRearPipeline, "Rear Page Image Process Count = %i");
    if (rc == TL_OK && ctx.blIRUVCapture)
        rc = BuildPipeline(2, ctx.pIRUVPipeline, "IR & UV Image Process Count = %i");
    if (rc != TL_OK)
        return rc;
    ctx.blJpegDecodeProcessEncode = (ctx.pFrontPipeline || ctx.pRearPipeline) && flags.blJpegTransfer;
    if (sc.HasCapability(64) && flags.blJpegTransfer)
        ctx.blJpegDecodeReEncode = !ctx.blJpegDecodeProcessEncode && (dp.CtrlMode & 0x2) != 0;

    LogPrintf(1, " BatchScan - PipeMemoryUsageDivider = %d", static_cast<int>(ctx.dwPipeMemoryDivider));
    LogPrintf(1, " BatchScan - PipeDiskModeHardLimit = %lld", Ll(ctx.dwDiskModeHardLimit));
    LogPrintf(1, " BatchScan - BatchScanPageRange = %d ~ %d ", static_cast<int>(ctx.dwBatchFirstPage),
              static_cast<int>(ctx.dwBatchLastPage));
    LogPrintf(1, " BatchScan - BatchScanDisableThreshold = %lld", Ll(ctx.dwBatchDisableThreshold));
    LogPrintf(1, " - Thread plan number = %d", static_cast<int>(ctx.dwThreadPlan));
    return TL_OK;
}

// Makes the device buffer and the caller's read buffer. The first has no fallback and its failure
// ends the start; the second may shrink, once by plan and once more when the allocation fails.
int32_t JobStarter::Buffers()
{
    const uint64_t transfer = ctx.dwIoBlockSize;
    const uint64_t deviceSize = kDeviceBufferBlocks * transfer;
    LogPrintf(1, "Allocate buffer size=%lld", Ll(deviceSize));
    Undo([](DeviceContext& c) {
        c.pDeviceBuffer.reset();
        c.qwDeviceBufferSize = 0;
        c.pFrontDeviceBuffer = c.pRearDeviceBuffer = nullptr;
        c.pReadBuffer.reset();
        c.qwReadBufferSize = 0;
        // A size the start fixed is not the caller's for the next job.
        if (c.blReadSizeFixed)
            c.dwReadBlockSize = 0;
        c.blReadSizeFixed = false;
    });
    // The non-throwing new gives null on failure, so each buffer can have its own log text, and
    // the read buffer can be tried again with a smaller size.
    ctx.pDeviceBuffer.reset(new (std::nothrow) uint8_t[deviceSize]);
    if (!ctx.pDeviceBuffer)
        return NoMemory("Can not allocate device buffer");
    ctx.qwDeviceBufferSize = deviceSize;
    ctx.pFrontDeviceBuffer = ctx.pDeviceBuffer.get();
    // The first four blocks serve the front and the last four the rear. With transfer blocks of 1
    // MiB the buffer is 8 MiB and the rear half starts at 4 MiB.
    ctx.pRearDeviceBuffer = ctx.pDeviceBuffer.get() + 4 * transfer;

    LogPrintf(1, "AP buffer size=%lld", Ll(ctx.qwCallerPageBytes));
    // A size that a start chose by itself is not a wish of the caller, so it is passed on as 0 and
    // the plan begins afresh.
    const uint32_t requested = ctx.blReadSizeFixed ? 0 : ctx.dwReadBlockSize;
    const ReadBufferPlan plan = PlanReadBuffer(ctx.qwCallerPageBytes, requested, ctx.dwDeviceBytesPerLine);
    if (plan.blCut) {
        LogPrintf(1, "AP buffer size more than 50MB , need decrease.");
        LogPrintf(1, "Reallocate AP buffer size=%lld", Ll(plan.qwBufferSize));
        ctx.dwReadBlockSize = plan.dwReadBlockSize;
        ctx.blReadSizeFixed = true;
    }
    uint64_t readSize = plan.qwBufferSize;
    // A planned size of 0 skips the allocation and, with the slot still null, goes to the fallback
    // just like a failed one.
    if (readSize != 0)
        ctx.pReadBuffer.reset(new (std::nothrow) uint8_t[readSize]);
    if (!ctx.pReadBuffer) {
        const uint32_t fallback = FallbackReadBlockSize(ctx.dwImageBlockSize, ap.ScanMode, ap.BytesPerLine,
                                                        sc.HasCapability(65), flags.blJpegTransfer);
        LogPrintf(1, "Allocate AP buffer fail!! , adjust AP read size = %d", static_cast<int>(fallback));
        LogPrintf(1, "AP buffer size=%d", static_cast<int>(fallback));
        readSize = fallback;
        ctx.pReadBuffer.reset(new (std::nothrow) uint8_t[readSize]);
        if (!ctx.pReadBuffer)
            return NoMemory("Can not allocate AP buffer");
        // Set only once the smaller buffer exists. blReadSizeFixed tells the undo step to put the
        // size back to 0, so the reduced value does not last beyond this job.
        ctx.dwReadBlockSize = fallback;
        ctx.blReadSizeFixed = true;
    }
    ctx.qwReadBufferSize = readSize;
    LogPrintf(1, "Device buffer=%p , AP buffer=%p", static_cast<void*>(ctx.pDeviceBuffer.get()),
              static_cast<void*>(ctx.pReadBuffer.get()));

    if (PageTooLarge(ctx.qwCallerPageBytes, ctx.blContinuousFeed, ctx.blRearSide, ctx.blPairMode,
                     ctx.blVariableLength))
        return NoMemory("Page too large for the pipes");
    return TL_OK;
}

int32_t JobStarter::Pipes()
{
    PipeSizeInput in;
    in.qwPageBytes = ctx.qwPageBytes;
    in.qwCallerPageBytes = ctx.qwCallerPageBytes;
    in.qwTransferBlockSize = ctx.dwIoBlockSize;
    in.qwBatchDisableThreshold = ctx.dwBatchDisableThreshold;
    in.dwBatchLastPage = ctx.dwBatchLastPage;
    in.blPageMode = (dp.CtrlMode & 0x1) != 0;
    in.blVariableLength = ctx.blVariableLength;
    in.blInterleaved = ctx.blInterleavedDuplex;
    pipeSizes = ComputePipeSizes(in);
    if (pipeSizes.dwCachePages != 0)
        LogPrintf(1, " BatchScan - BatchScanCachePage = %d", static_cast<int>(pipeSizes.dwCachePages));

    // Clears every plain pointer before destroying what it points to, including the two reading
    // pipes that ContinuousReset sets. A single pipe can be behind several slots, so ownership can
    // not be read from the slots.
    Undo([](DeviceContext& c) {
        for (Pipe* DeviceContext::*slot :
             {&DeviceContext::pFrontDeviceInputPipe, &DeviceContext::pRearDeviceInputPipe,
              &DeviceContext::pFrontDecodeOutputPipe, &DeviceContext::pRearDecodeOutputPipe,
              &DeviceContext::pFrontEncodeOutputPipe, &DeviceContext::pRearEncodeOutputPipe,
              &DeviceContext::pFrontDeMuxOutputPipe, &DeviceContext::pRearDeMuxOutputPipe,
              &DeviceContext::pSeparatorNormalPipe, &DeviceContext::pSeparatorIRPipe, &DeviceContext::pSeparatorUVPipe,
              &DeviceContext::pFrontProcessInputPipe, &DeviceContext::pRearProcessInputPipe,
              &DeviceContext::pFrontProcessOutputPipe, &DeviceContext::pRearProcessOutputPipe,
              &DeviceContext::pFrontReadPipe, &DeviceContext::pRearReadPipe, &DeviceContext::pReadingFrontPipe,
              &DeviceContext::pReadingRearPipe})
            c.*slot = nullptr;
        for (JobOwned<Pipe>& pipe : c.JobPipes)
            pipe.reset();
    });

    PipeLimits limits;
    limits.PipeMemoryUsageDivider = ctx.dwPipeMemoryDivider;
    limits.PipeDiskModeHardLimit = ctx.dwDiskModeHardLimit;
    {
        // The hook runs after the job's own limits are filled in, so what it changes wins, and the
        // result applies to each pipe made in the loop.
        std::lock_guard lock(g_seamMutex);
        if (g_pipeLimitsHook)
            g_pipeLimitsHook(limits);
    }
    for (uint32_t i = 0; i < layout.dwPipeCount; ++i) {
        const PipeSpec& spec = layout.aPipes[i];
        uint64_t minimum = 0;
        uint64_t maximum = 0;
        // The layout names a class of size rather than a number. RearPage uses one value for both
        // ends, so after Pipe's rounding the minimum and maximum are equal.
        switch (spec.size) {
        case PipeSize::Device:
            minimum = pipeSizes.qwDeviceMin;
            maximum = pipeSizes.qwDeviceMax;
            break;
        case PipeSize::Small:
            minimum = pipeSizes.qwSmallMin;
            maximum = pipeSizes.qwSmallMax;
            break;
        case PipeSize::RearPage:
            minimum = maximum = pipeSizes.qwRearPage;
            break;
        case PipeSize::SmallToDeviceMax:
            minimum = pipeSizes.qwSmallMin;
            maximum = pipeSizes.qwDeviceMax;
            break;
        }
        LogPrintf(1, "  Allocate %s (size: %lld-%lld) ", spec.name, Ll(minimum), Ll(maximum));
        ctx.JobPipes[i] = MakeJobOwned<Pipe>(limits, minimum, maximum);
        Pipe* pipe = ctx.JobPipes[i].get();
        // Two slots let one pipe play two parts, such as what one thread writes and what the next
        // one reads. That is how the threads are chained without copying between pipes.
        for (PipeSlot slot : {spec.slotA, spec.slotB}) {
            switch (slot) {
            case PipeSlot::FrontDeviceInput: ctx.pFrontDeviceInputPipe = pipe; break;
            case PipeSlot::RearDeviceInput: ctx.pRearDeviceInputPipe = pipe; break;
            case PipeSlot::FrontDecodeOutput: ctx.pFrontDecodeOutputPipe = pipe; break;
            case PipeSlot::RearDecodeOutput: ctx.pRearDecodeOutputPipe = pipe; break;
            case PipeSlot::FrontEncodeOutput: ctx.pFrontEncodeOutputPipe = pipe; break;
            case PipeSlot::RearEncodeOutput: ctx.pRearEncodeOutputPipe = pipe; break;
            case PipeSlot::FrontDeMuxOutput: ctx.pFrontDeMuxOutputPipe = pipe; break;
            case PipeSlot::RearDeMuxOutput: ctx.pRearDeMuxOutputPipe = pipe; break;
            case PipeSlot::SeparatorNormal: ctx.pSeparatorNormalPipe = pipe; break;
            case PipeSlot::SeparatorIR: ctx.pSeparatorIRPipe = pipe; break;
            case PipeSlot::SeparatorUV: ctx.pSeparatorUVPipe = pipe; break;
            case PipeSlot::FrontProcessInput: ctx.pFrontProcessInputPipe = pipe; break;
            case PipeSlot::RearProcessInput: ctx.pRearProcessInputPipe = pipe; break;
            case PipeSlot::FrontProcessOutput: ctx.pFrontProcessOutputPipe = pipe; break;
            case PipeSlot::RearProcessOutput: ctx.pRearProcessOutputPipe = pipe; break;
            case PipeSlot::FrontRead: ctx.pFrontReadPipe = pipe; break;
            case PipeSlot::RearRead: ctx.pRearReadPipe = pipe; break;
            case PipeSlot::None: break;
            }
        }
    }
    // The limit counts pages, not bytes, and is set on the pipe that receives the front or mixed
    // device data. A CacheSize of 0 turns it off, since Pipe takes a maximum of 0 as no limit.
    if (ap.CacheMode == 1 && ctx.pFrontDeviceInputPipe)
        ctx.pFrontDeviceInputPipe->SetMaximumPageCount(ap.CacheSize);
    return TL_OK;
}

// Puts the fetching side in the state of a page that has just ended, with no bytes and no message
// pending. The reading pipes are copied from the read pipes, and the last packet's feeder status
// starts from the one FeederCheck stored.
void JobStarter::ContinuousReset()
{
    LogPrintf(1, "Continuous scan reset variables");
    ctx.dwFetchStage = 3;
    ctx.lCurrentPacketType = kPacketEndOfPage;
    ctx.lPreviousPacketType = 0;
    ctx.qwPendingBytes = 0;
    ctx.blMessagePending = false;
    ctx.lMessageCode = 0;
    ctx.byLastPacketFeederStatus = ctx.byFeederStatus;
    ctx.pReadingFrontPipe = ctx.pFrontReadPipe;
    ctx.pReadingRearPipe = ctx.pRearReadPipe;
    std::lock_guard lock(ctx.csCancel);
    ctx.blCancel = false;
}

// Starts the threads in layout order, each with a job object filled from the context. If one
// fails, those started before it keep running with their handles held; they have to be stopped and
// joined before the undo steps may free what they use.
int32_t JobStarter::Threads()
{
    JobThreadFunctions functions;
    {
        std::lock_guard lock(g_seamMutex);
        // Copied so that the lock is not held while threads start, and so that all threads of this
        // job come from one consistent set even if a test changes the set meanwhile.
        functions = g_threads;
    }
    const std::string serial = DeviceSerialComponent(io.GetDeviceRecord());
    DeviceContext* context = &ctx;
    // Captures the context pointer and not this: the JobStarter is a local of StartJob and is
    // destroyed on return, while the threads go on calling this function. The flag is read under
    // csCancel, the lock under which it is cleared.
    auto readCancel = [context] {
        std::lock_guard lock(context->csCancel);
        return context->blCancel;
    };
    // Recorded after the pipes' step, so the job objects, which hold plain pointers to pipes and
    // pipelines, are destroyed before those are.
    Undo([](DeviceContext& c) {
        c.pImageProcessJob.reset();
        c.pDeMuxJob.reset();
        c.pDeIRUVJob.reset();
    });
    // A null function counts as a failed start and OsThreadStart is not called, so a test can make
    // any one thread fail by leaving its entry empty.
    auto start = [](uint32_t& handle, OsThreadFunc function, void* argument, uint32_t* id) {
        return function != nullptr && OsThreadStart(handle, function, argument, id);
    };

    for (uint32_t i = 0; i < layout.dwThreadCount; ++i) {
        bool started = false;
        switch (layout.aThreads[i]) {
        case JobThread::ImageProcess: {
            // The object lives in the context because the thread keeps using its address after
            // this function has returned. All fields must be set before start is called; the
            // thread may run at once.
            ctx.pImageProcessJob = MakeJobOwned<ImageProcessJob>();
            ImageProcessJob& job = *ctx.pImageProcessJob;
            job.pInputFront = ctx.pFrontProcessInputPipe;
            job.pInputRear = ctx.pRearProcessInputPipe;
            job.pOutputFront = ctx.pFrontProcessOutputPipe;
            job.pOutputRear = ctx.pRearProcessOutputPipe;
            job.pFrontPipeline = ctx.pFrontPipeline.get();
            job.pRearPipeline = ctx.pRearPipeline.get();
            job.pIRUVPipeline = ctx.pIRUVPipeline.get();
            job.blIRUVJob = ctx.blIRUVCapture;
            job.blRearSide = ctx.blRearSide;
            // Page- and block-alternate duplex and decoded JPEG sides carry their own headers.
            job.blSidesPageByPage = ctx.blPageAlternate || ctx.blBlockAlternate ||
                                    (ctx.blRearSide && ctx.blJpegDecodeProcessEncode);
            // The scan method comes from the device's copy, as it tells how the sides arrive. The
            // pixel, line and mode values that follow come from the caller's copy.
            job.dwDeviceScanMethod = dp.ScanMethod;
            job.dwPixelNum = ap.PixelNum;
            job.dwBytesPerLine = ap.BytesPerLine;
            job.dwScanMode = ap.ScanMode;
            job.dwBitsPerPixel = ap.BitsPerPixel;
            // Does not overflow: Sizes refused transfer blocks above 268435455 bytes, and eight of
            // those stay below 2^32.
            job.dwImageBufferSize = static_cast<uint32_t>(kImageBufferBlocks * ctx.dwIoBlockSize);
            job.dwTransferBlockSize = ctx.dwIoBlockSize;
            job.serialNumber = serial;
            job.readCancel = readCancel;
            started = start(ctx.hImageProcessThread, functions.pfnImageProcess, &job,
                                    &ctx.dwImageProcessThreadId);
            break;
        }
        case JobThread::DeIRUV: {
            ctx.pDeIRUVJob = MakeJobOwned<DeIRUVJob>();
            DeIRUVJob& job = *ctx.pDeIRUVJob;
            // DeMux reads the same pipe. A pipe has exactly one reader thread, so a layout can use
            // one of these two threads but not both.
            job.pInput = ctx.pFrontDeviceInputPipe;
            job.pNormalOutput = ctx.pSeparatorNormalPipe;
            job.pIROutput = ctx.pSeparatorIRPipe;
            job.pUVOutput = ctx.pSeparatorUVPipe;
            job.dwScanMode = dp.ScanMode;
            job.serialNumber = serial;
            job.readCancel = readCancel;
            started = start(ctx.hDeIRUVThread, functions.pfnDeIRUV, &job, &ctx.dwDeIRUVThreadId);
            break;
        }
        case JobThread::DeMux: {
            LogPrintf(1, "Create DeMux thread");
            ctx.pDeMuxJob = MakeJobOwned<DeMuxJob>();
            DeMuxJob& job = *ctx.pDeMuxJob;
            job.pInput = ctx.pFrontDeviceInputPipe;
            job.pFrontOutput = ctx.pFrontDeMuxOutputPipe;
            job.pRearOutput = ctx.pRearDeMuxOutputPipe;
            job.dwDuplexBlockSize = ctx.dwDuplexBlockSize;
            job.dwDuplexTransferMode = ctx.dwDuplexTransferMode;
            job.blVariableLength = ctx.blVariableLength;
            job.serialNumber = serial;
            job.readCancel = readCancel;
            started = start(ctx.hDeMuxThread, functions.pfnDeMux, &job, &ctx.dwDeMuxThreadId);
            break;
        }
        case JobThread::IO:
            LogPrintf(1, "Create IO thread");
            // This thread works on the context itself, so there is no job object to make or to
            // undo.
            started = start(ctx.hIOThread, functions.pfnIO, &ctx, &ctx.dwIOThreadId);
            break;
        case JobThread::JpegEncode:
        case JobThread::JpegDecode:
            // Refused with the layout above.
            break;
        }
        if (!started) {
            LogPrintf(1, "StartJob: a worker thread could not be started");
            return Coded(TL_ERR_SYSTEM);
        }
    }
    // Set only after the last thread has started, so workers may already be running while it is
    // still false. Run copies it into blJobActive.
    ctx.blTransferRunning = true;
    return TL_OK;
}

}  // namespace

// Only takes function addresses and touches no other global, so it can initialize g_threads at
// program start whatever the order of the files.
JobThreadFunctions DefaultJobThreadFunctions()
{
    JobThreadFunctions f;
    f.pfnImageProcess = ImageProcessThread;
    f.pfnDeIRUV = DeIRUVThread;
    f.pfnDeMux = DeMuxThread;
    f.pfnIO = IOThread;
    return f;
}

// Null brings back the real thread functions. A job that has already copied the set in Threads is
// not affected.
void SetJobThreadFunctions(const JobThreadFunctions* functions)
{
    std::lock_guard lock(g_seamMutex);
    g_threads = functions ? *functions : DefaultJobThreadFunctions();
}

// An empty function switches the hook off, as Pipes tests it before calling. The hook is moved in
// and kept until the next call, so whatever it refers to must live that long.
void SetJobPipeLimitsHook(std::function<void(PipeLimits&)> hook)
{
    std::lock_guard lock(g_seamMutex);
    g_pipeLimitsHook = std::move(hook);
}

// Lays the record out byte by byte instead of copying the struct, so the device's layout does not
// depend on padding or on the host's byte order. Everything is cleared first; bytes 0, 1 and 5 are
// not written afterwards and go out as 0.
void BuildHWImageProcessBlock(const HWImageProcParam& p, uint8_t side, uint8_t (&block)[kHWImageProcessBlockSize])
{
    std::memset(block, 0, sizeof block);
    block[2] = 100;
    block[3] = kHWImageProcessBlockSize;
    block[4] = side;
    // The order of this list is the order in the block, so entries must not be rearranged. Eleven
    // bytes from offset 6 fill 6 to 16, and the first margin follows at 17.
    const uint8_t bytes[] = {p.AutoColor,     p.BlurLevel, p.SharpenLevel, p.RemoveBG,        p.BlankDetect, p.Hori_MagSwitch,
                             p.Ver_MagSwitch, p.WatermarkSwitch, p.ImageMode, p.AutoOrientation, p.CropDeskew};
    std::memcpy(block + 6, bytes, sizeof bytes);
    // Margins take two bytes each, high byte first: 300 is 012Ch, so byte 17 is 01h and byte 18 is
    // 2Ch. The four of them fill 17 to 24.
    StoreBE16(block + 17, p.CropDeskewMarginBottom);
    StoreBE16(block + 19, p.CropDeskewMarginRight);
    StoreBE16(block + 21, p.CropDeskewMarginTop);
    StoreBE16(block + 23, p.CropDeskewMarginLeft);
    block[25] = p.Rotate;
    // Two four-byte sizes fill 26 to 29 and 30 to 33, leaving 34 to 39 for single bytes. The block
    // must therefore hold at least 40 bytes.
    StoreBE32(block + 26, p.ImageWidthResize);
    StoreBE32(block + 30, p.ImageHeightResize);
    block[34] = p.CropBgPaddingR;
    block[35] = p.CropBgPaddingG;
    block[36] = p.CropBgPaddingB;
    block[37] = p.EraseVerticalLine;
    block[38] = p.Descreen;
    block[39] = p.ColorMatrix;
}

// Returns 1 or 0 in the manner of the driver's calls, while the precise code goes to status, which
// may be null, and to lLastIoError on failure. A context without a device or scanner object is
// refused here with TL_ERR_NO_DEVICE, because the JobStarter constructor dereferences both.
int32_t StartJob(DeviceContext& context, int32_t* status)
{
    int32_t rc = TL_ERR_NO_DEVICE;
    if (context.pIoObject && context.pScanner) {
        JobStarter starter(context);
        rc = starter.Run();
    } else {
        context.lLastIoError = rc;
    }
    if (status)
        *status = rc;
    return rc == TL_OK ? 1 : 0;
}
