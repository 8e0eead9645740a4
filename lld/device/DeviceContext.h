// Per-device state that every exported call and the scan engine work on: the device's I/O and
// scanner objects, its record, its defaults, job state and the holds of its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lld/device/CScanner.h"
#include "lld/device/DeviceRecord.h"
#include "lld/device/IoLock.h"
#include "lld/device/IoObject.h"
#include "lld/device/OsWrap.h"

class Imprinter;
class Pipe;
class ImageProcessPipeline;
struct ImageProcessJob;
struct DeMuxJob;
struct DeIRUVJob;

// Ownership of an object of the scan engine by the device context. The engine makes the object and
// hands in how it is destroyed, so the device layer holds it without knowing its type.
template <class T>
struct JobObjectDeleter {
    void (*pfnDestroy)(T*) = nullptr;
    void operator()(T* object) const noexcept
    {
        if (object != nullptr && pfnDestroy != nullptr)
            pfnDestroy(object);
    }
};
template <class T>
using JobOwned = std::unique_ptr<T, JobObjectDeleter<T>>;

// The most pipes one job makes.
inline constexpr uint32_t kJobPipeCount = 8;

// The image information of the last image, as TLRequestImageInfo reports it.
struct JobImageInformation {
    uint32_t Width = 0;
    uint32_t Height = 0;
    uint32_t ImageSize = 0;
    uint16_t JPEGDRI = 0;
    uint32_t BytesPerLine = 0;
    uint32_t ScanMode = 0;
};

// Gamma tables: two heads (1 front, 2 rear) of GammaHeadSize bytes each, head 1 first; a head holds
// four tables (filters 0 to 3) of a quarter of its size, filter 0 first.
inline constexpr uint32_t kGammaHeadCount = 2;
inline constexpr uint32_t kGammaFilterCount = 4;
inline constexpr uint32_t kGammaHeadSize8 = 1024;   // 8-bit tables of 256 bytes
inline constexpr uint32_t kGammaHeadSize16 = 2048;  // 16-bit tables of 512 bytes

// A Huffman table as 16 code counts and the values they cover.
struct JpegHuffmanTable {
    uint8_t abyCodeCounts[16];
    uint8_t abyValues[256];
};

// Quantisation tables in row order, Huffman tables in the order the general operation and the JFIF
// writer read them.
struct JpegTables {
    uint8_t abyLuminanceQuant[64];
    uint8_t abyChrominanceQuant[64];
    JpegHuffmanTable LuminanceAC;
    JpegHuffmanTable LuminanceDC;
    JpegHuffmanTable ChrominanceAC;
    JpegHuffmanTable ChrominanceDC;
};

// The example tables of ISO/IEC 10918-1 Annex K (K.1 to K.6).
const JpegTables& DefaultJpegTables();

struct DeviceContext {
    // Sets the defaults and makes the StartScan handshake's mutex and event and the cancel lock.
    DeviceContext();
    // Closes the handshake's mutex and event and frees the tables.
    ~DeviceContext();
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;

    std::unique_ptr<IoObject> pIoObject;
    std::unique_ptr<CScanner> pScanner;
    DeviceRecord stDeviceRecord{};
    // Made by the start-up when the inquiry announces an imprinter; ended by TLTerminateDevice. It
    // talks through pIoObject, so it is declared after it and goes first.
    std::unique_ptr<Imprinter> pImprinter;

    // Set once the device was started up by TLInitializeDevice.
    bool blStarted = false;
    // The caller identifier of the current scan, handed back to the data callback.
    uint32_t dwCallerId = 0;

    // Gamma tables of both heads, allocated at start-up (identity), empty before. TLSetGamma writes
    // them; blGammaChanged tells the job that the background reference must be read again.
    std::vector<uint8_t> GammaTables;
    uint32_t dwGammaHeadSize = 0;
    bool blGammaChanged = false;
    // Table `filter` (0-3) of `head` (1 front, 2 rear), GammaTableSize() bytes; null when the area
    // is not allocated or the head or filter is out of range.
    uint8_t* GammaTable(uint32_t head, uint32_t filter);
    const uint8_t* GammaTable(uint32_t head, uint32_t filter) const;
    uint32_t GammaTableSize() const { return dwGammaHeadSize / kGammaFilterCount; }
    uint32_t dwBackgroundColor = 0xDCDCDCDCu;
    double adGrayWeight[3] = {0.299, 0.587, 0.114};
    std::vector<std::vector<uint8_t>> ChannelTables;
    JpegTables stJpegTables = DefaultJpegTables();

    // Job settings and state.
    uint32_t dwJobFlags = 0;
    // Pages counted by the current job; a device with pages has a job to stop.
    uint32_t dwPageCounter = 0;
    // Pipe sizing values of the job (PipeLimits of every pipe it makes).
    uint32_t dwPipeMemoryDivider = 0;
    uint64_t dwDiskModeHardLimit = 0;
    uint32_t dwBatchFirstPage = 0;
    uint32_t dwBatchLastPage = 0;
    uint64_t dwBatchDisableThreshold = 0;
    // The ASIC processing flag: the device processes images itself (set by the start-up).
    bool blImageProcessOnDevice = false;
    // Device transfer block size: bytes the device reader asks per transfer.
    uint32_t dwIoBlockSize = 0;
    uint32_t dwDuplexTransferMode = 0;
    bool blJobActive = false;
    // The scan parameters of the running job; cleared at start-up.
    ScanParameter stJobScanParameter{};
    OsCriticalSection csCancel;
    bool blCancel = false;  // guarded by csCancel

    // ---- The scan job (StartJob, lld/engine/StartJob.h) ----
    // StartJob writes the fields of this block before it starts the first worker thread; they stay
    // unchanged while the job runs, so the job's threads read them without a lock. Fields that other
    // threads change say so.
    // The device reader still has pages of this job; the page reader clears it when the device has
    // released the unit for good.
    std::atomic<bool> blTransferRunning{false};
    uint8_t byFeederStatus = 0;  // status byte of the start's media check (1 when none is made)
    bool blContinuousFeed = false;      // device CtrlMode bit 2 set, bit 0 clear
    bool blVariableLength = false;      // device LineNum -1
    bool blPairMode = false;            // front and rear read pipes read side by side, headers in front
    bool blRearSide = false;
    bool blInterleavedDuplex = false;
    bool blPageAlternate = false;
    bool blBlockAlternate = false;
    bool blRearOnly = false;            // device ScanMethod 4 for a caller ScanMethod 5
    bool blDuplexOption = false;
    bool blMultiFeedAsMessage = false;  // else a multi-feed is an error
    bool blSkewAsMessage = false;
    bool blIRUVCapture = false;
    bool blJpegTransfer = false;        // the device sends JPEG
    bool blJpegDecodeProcessEncode = false;
    bool blJpegDecodeReEncode = false;
    bool blJpegDecodeOnly = false;
    uint32_t dwThreadPlan = 0;          // the thread plan number (JobLayout.h)
    uint32_t dwDuplexBlockSize = 0;     // bytes of one interleaved duplex block
    uint32_t dwDeviceBytesPerLine = 0;  // device BitsPerPixel x PixelNum / 8
    uint32_t dwLineUnit = 0;            // granularity of device data
    uint32_t dwImageBlockSize = 0;      // bytes of one device read
    uint64_t qwPageBytes = 0;           // device bytes of one page
    uint64_t qwCallerPageBytes = 0;     // caller bytes of one page

    // Buffers of the job. The device buffer holds the front device buffer (transfer blocks 0-3) and
    // the rear one (blocks 4-7); ImageProcessThread keeps its image buffer itself.
    std::unique_ptr<uint8_t[]> pDeviceBuffer;
    uint64_t qwDeviceBufferSize = 0;
    uint8_t* pFrontDeviceBuffer = nullptr;
    uint8_t* pRearDeviceBuffer = nullptr;
    // JPEG layouts: one transfer block to decode into, two to encode into. (The IR/UV separator
    // keeps its work buffers itself.)
    std::unique_ptr<uint8_t[]> pDecodeBuffer;
    std::unique_ptr<uint8_t[]> pEncodeBuffer;
    // The caller read thread's buffer. dwReadBlockSize is TLStartScan's block size (0: none) until
    // StartJob fixes it (blReadSizeFixed).
    std::unique_ptr<uint8_t[]> pReadBuffer;
    uint64_t qwReadBufferSize = 0;
    uint32_t dwReadBlockSize = 0;
    bool blReadSizeFixed = false;

    // Image-process pipelines; null where the plan has no stages.
    JobOwned<ImageProcessPipeline> pFrontPipeline;
    JobOwned<ImageProcessPipeline> pRearPipeline;
    JobOwned<ImageProcessPipeline> pIRUVPipeline;
    // Every pipe of the job once, in creation order; the slots below point into it.
    JobOwned<Pipe> JobPipes[kJobPipeCount];
    // Pipe slots: a pipe written by one thread and read by the next fills both slots.
    Pipe* pFrontDeviceInputPipe = nullptr;  // written by the device reader
    Pipe* pRearDeviceInputPipe = nullptr;
    Pipe* pFrontDecodeOutputPipe = nullptr;
    Pipe* pRearDecodeOutputPipe = nullptr;
    Pipe* pFrontEncodeOutputPipe = nullptr;
    Pipe* pRearEncodeOutputPipe = nullptr;
    Pipe* pFrontDeMuxOutputPipe = nullptr;
    Pipe* pRearDeMuxOutputPipe = nullptr;
    Pipe* pSeparatorNormalPipe = nullptr;
    Pipe* pSeparatorIRPipe = nullptr;
    Pipe* pSeparatorUVPipe = nullptr;
    Pipe* pFrontProcessInputPipe = nullptr;
    Pipe* pRearProcessInputPipe = nullptr;
    Pipe* pFrontProcessOutputPipe = nullptr;
    Pipe* pRearProcessOutputPipe = nullptr;
    Pipe* pFrontReadPipe = nullptr;  // read by the page reader
    Pipe* pRearReadPipe = nullptr;
    // The records of the worker threads; they live until the thread has been joined.
    JobOwned<ImageProcessJob> pImageProcessJob;
    JobOwned<DeMuxJob> pDeMuxJob;
    JobOwned<DeIRUVJob> pDeIRUVJob;
    // Thread handles (0: not running or joined) and kernel thread ids.
    uint32_t hIOThread = 0;
    uint32_t hDeMuxThread = 0;
    uint32_t hDeIRUVThread = 0;
    uint32_t hJpegDecodeThread = 0;
    uint32_t hJpegEncodeThread = 0;
    uint32_t hImageProcessThread = 0;
    uint32_t dwIOThreadId = 0;
    uint32_t dwDeMuxThreadId = 0;
    uint32_t dwDeIRUVThreadId = 0;
    uint32_t dwJpegDecodeThreadId = 0;
    uint32_t dwJpegEncodeThreadId = 0;
    uint32_t dwImageProcessThreadId = 0;
    // What StartJob made, to be released last first by UndoJobStart (lld/engine/JobStop.h).
    std::vector<std::function<void(DeviceContext&)>> JobUndo;

    // Counters and exchanges of the running job, cleared at every job start.
    uint32_t dwEndedPages = 0;                  // caller's threads only
    std::atomic<uint32_t> dwPageToEnd{0};       // written by EndPage, taken by the device reader
    std::atomic<uint8_t> byLastEopFeederStatus{0};  // feeder status at the last end of page; any thread
    std::atomic<bool> blEofSeen{false};         // set by the device reader at an end of image
    // Continued-image state of the caller read thread.
    bool blContinuedImage = false;
    uint32_t dwContinuedLines = 0;      // lines already delivered
    uint32_t dwContinuedLastLines = 0;  // lines of the last part
    // Page-reader state (caller's threads only): what continuous feed sets up at the job start.
    uint32_t dwFetchStage = 0;
    int32_t lPreviousPacketType = 0;
    int32_t lCurrentPacketType = 0;
    uint64_t qwPendingBytes = 0;
    bool blMessagePending = false;
    int32_t lMessageCode = 0;
    uint8_t byLastPacketFeederStatus = 0;
    Pipe* pReadingFrontPipe = nullptr;
    Pipe* pReadingRearPipe = nullptr;

    // Host images: the caller's threads set the two flags, the device reader reads them.
    std::atomic<bool> blHostImageMode{false};
    std::atomic<bool> blHostImageError{false};
    // The stored descriptor (its byte 3 is its length) and the pending data; guarded by
    // HostImageMutex, which the job start holds while it sends and frees them.
    std::mutex HostImageMutex;
    std::vector<uint8_t> HostImageDescriptor;
    std::vector<uint8_t> HostImageData;

    // Device reader exchanges. lPendingMessage is the device reader's own: the lMessageStatusLong of
    // the next packet it writes. byPacketFeederStatus is the bADFStatus of its packets.
    int32_t lPendingMessage = 0;
    std::atomic<uint8_t> byPacketFeederStatus{0};
    // Written by the device reader (failure path) and the page reader, read by TLRequestImageInfo.
    std::mutex ImageInfoMutex;
    JobImageInformation stImageInfo{};  // guarded by ImageInfoMutex
    // Dump file names of the page: the device reader's raw dumps and the page reader's.
    std::string IORawFrontDumpName;
    std::string IORawRearDumpName;
    std::string APRawFrontDumpName;
    std::string APRawRearDumpName;
    // Whether the job reserved the unit: the device reader releases only a unit that it reserved.
    // Every release goes out only while JobLockHold is held.
    std::atomic<bool> blJobUnitReserved{false};
    // Background reference (lld/engine/Background.h). Written by the job's device reader before it
    // reads pages and by ResetBackground outside jobs; the page reader reads the colours after the
    // job's pipes handed it the first page, so no lock guards them.
    // alBackgroundValue: the caller's XRes, ScanMode, ScanMethod and byBackgroundLines of the last
    // read (-1 each when there was none).
    int32_t alBackgroundValue[4] = {-1, -1, -1, -1};
    // Front part, then the rear part directly behind it for a caller duplex scan.
    std::unique_ptr<uint8_t[]> pBackgroundBuffer;
    uint64_t qwBackgroundSideSize = 0;   // bytes of one side's part
    uint8_t* pBackgroundRear = nullptr;  // the rear part in pBackgroundBuffer; null without one
    uint32_t dwBackgroundLineWidth = 0;  // the caller's PixelNum of the last read
    bool blBackgroundChanged = false;    // read again at the next job
    bool blBackgroundReadFailed = false; // the last read left zeros; read again at the next job
    // Red, green, blue (or the gray value in the first byte) of each side.
    uint8_t abyFrontBackgroundColor[3] = {};
    uint8_t abyRearBackgroundColor[3] = {};

    // The handshake between TLStartScan and the device reader ("waiting for StartScan").
    uint32_t hStartScanMutex = 0;
    uint32_t hStartScanEvent = 0;
    // Guarded by hStartScanMutex. TLStartScan adds one pending start and sets the event; the device
    // reader waits in OsEventWaitUnlocked with a predicate that ends on a pending start (it takes
    // one), the cancel flag or blJobStopping. A predicate that reads blCancel takes csCancel while it
    // holds hStartScanMutex; no one takes them in the other order.
    uint32_t dwPendingStarts = 0;
    bool blHandshakeActive = false;
    bool blReaderWaiting = false;
    bool blReaderAcknowledged = false;
    bool blReaderEnded = false;
    // Set by the job's stop protocol (with the event set for all) so that no wait of the job stays.
    bool blJobStopping = false;

    // Holds of the device lock that span exported calls: the job's (StartJob to EndJob) and the
    // caller's (TLIOLock to TLIOUnlock). Declared after the I/O object, so they end before it goes.
    IoLockHold JobLockHold;
    IoLockHold CallerLockHold;

    // The codes an exported call returns when a failure carried none. A job's threads and the
    // caller's calls both write them.
    std::atomic<int32_t> lLastIoError{0};
    std::atomic<int32_t> lLastMessageError{0};
};

// Writes the device's last error: the I/O error when it is set (flag 0), else the message
// error (flag 1). Always true.
bool GetLastDeviceError(const DeviceContext& context, uint8_t* flag, int32_t* code);
