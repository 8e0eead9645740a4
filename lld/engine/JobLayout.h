// The arithmetic of a scan job's start: job flags, the thread plan number, block, page and pipe
// sizes, and the layout of pipes and threads of each plan. Pure functions, no device access.
#pragma once

#include <array>
#include <cstdint>

#include "include/TLDrv.h"

// Bits of the thread plan number.
inline constexpr uint32_t kPlanFrontPipeline = 0x01;
inline constexpr uint32_t kPlanInterleaved = 0x02;
inline constexpr uint32_t kPlanRearSide = 0x04;
inline constexpr uint32_t kPlanPairMode = 0x08;
inline constexpr uint32_t kPlanIRUV = 0x10;
inline constexpr uint32_t kPlanJpegDecodeProcessEncode = 0x20;
inline constexpr uint32_t kPlanJpegDecodeReEncode = 0x40;
inline constexpr uint32_t kPlanJpegDecodeOnly = 0x80;

// Size bounds of the job start.
inline constexpr uint64_t kVariablePageBytes = 0x400000;         // 4 MiB for an image of unknown length
inline constexpr uint64_t kPipeSizeCeiling = 150000000000ull;    // no page needs more
inline constexpr uint64_t kReadBufferCut = 0x3200000;            // 50 MiB
inline constexpr uint64_t kMaxDuplexBlockPair = 0x1000000;       // 16 MiB for the two sides of a block
inline constexpr uint64_t kDefaultDiskModeHardLimit = 0x8000000; // 128 MiB
inline constexpr uint64_t kMaxCacheSize = 0x20000000;            // 512 MiB
inline constexpr uint64_t kPacketHeaderBytes = 28;

// The flags a job takes from the device's copy of the scan parameters (and the caller's ScanMode).
struct JobParameterFlags {
    bool blContinuousFeed = false;
    bool blVariableLength = false;
    bool blMultiFeedAsMessage = false;
    bool blSkewAsMessage = false;
    bool blIRUVCapture = false;
    bool blJpegTransfer = false;
    bool blJpegDecodeOnly = false;
    // ExtParam0 bit 4 set, bit 5 clear: a multi-feed stops the scan and ejects the sheet.
    bool blStopAndEject = false;
};
JobParameterFlags ComputeParameterFlags(const ScanParameter& device, uint32_t callerScanMode, bool capability65);

// What a duplex transfer mode says about the sides. valid is false for modes above 7.
struct DuplexModeFlags {
    bool valid = false;
    bool blRearSide = false;
    bool blInterleaved = false;
    bool blPageAlternate = false;
    bool blBlockAlternate = false;
    // Modes 2 and 3 force the duplex option to 1 and 0 (-1: the model's option stands).
    int forcedDuplexOption = -1;
};
DuplexModeFlags DuplexFlagsForMode(uint32_t mode);

struct ThreadPlanInput {
    bool blFrontPipeline = false;
    bool blInterleaved = false;
    bool blRearSide = false;
    bool blPairMode = false;
    bool blIRUVCapture = false;
    bool blJpegDecodeProcessEncode = false;
    bool blJpegDecodeReEncode = false;
    bool blJpegDecodeOnly = false;
};
uint32_t ThreadPlanNumber(const ThreadPlanInput& input);

// Pipe sizing values of the job.
struct PipeSizingValues {
    uint32_t dwPipeMemoryDivider = 0;
    uint64_t qwDiskModeHardLimit = 0;
    uint32_t dwBatchFirstPage = 0;
    uint32_t dwBatchLastPage = 0;
    uint64_t qwBatchDisableThreshold = 0;
};
PipeSizingValues ComputePipeSizingValues(bool rearSide, uint8_t callerCacheMode, uint32_t callerCacheSize);

// Device bytes of one line: one more byte a pixel for an IR plane (forms 8 and 10).
uint64_t DeviceLineBytes(const ScanParameter& device);
// Device BitsPerPixel x PixelNum / 8.
uint64_t DeviceBytesPerLine(const ScanParameter& device);

struct PageBytes {
    uint64_t qwPageBytes = 0;
    uint64_t qwCallerPageBytes = 0;
};
PageBytes ComputePageBytes(const ScanParameter& device, const ScanParameter& caller, bool continuousFeed,
                           bool variableLength);

// Device bytes of one sheet in interleaved duplex (transfer modes 1 to 3), where both sides come
// through one stream in pairs of blocks of duplexBlockSize bytes each. A side's last block may be
// short (e bytes): mode 1 fills that pair up to two whole blocks, mode 2 sends e front bytes then
// e rear bytes, mode 3 starts the rear part a whole block after the front part. Twice the page
// bytes when the page is whole blocks or no block size is known.
uint64_t InterleavedPageBytes(uint64_t pageBytes, uint64_t duplexBlockSize, uint32_t duplexTransferMode);

// Line unit, image block size and the transfer block size after it was raised. All 64-bit; the job
// start refuses sizes that do not fit its 32-bit fields.
struct BlockSizeInput {
    uint64_t qwTransferBlockSize = 0;  // CScanner::GetTransferSize
    uint64_t qwLineAlignment = 1;      // CScanner::GetLineAlignment
    uint64_t qwJpegLineUnit = 0;       // CScanner::GetJpegLineUnit
    uint64_t qwBytesPerLine = 0;       // device bytes per line
    uint64_t qwDuplexBlockSize = 0;    // bytes of one interleaved block
    uint32_t dwDeviceScanMode = 0;
    uint32_t dwDeviceScanMethod = 0;
    uint32_t dwDuplexTransferMode = 0;
    bool blJpegTransfer = false;
    bool blInterleaved = false;
    bool capability48 = false;
};
struct BlockSizes {
    uint64_t qwLineUnit = 0;
    uint64_t qwImageBlockSize = 0;
    uint64_t qwTransferBlockSize = 0;
};
BlockSizes ComputeBlockSizes(const BlockSizeInput& input);

// The three pipe sizes of the job.
struct PipeSizeInput {
    uint64_t qwPageBytes = 0;
    uint64_t qwCallerPageBytes = 0;
    uint64_t qwTransferBlockSize = 0;
    uint64_t qwBatchDisableThreshold = 0;
    uint32_t dwBatchLastPage = 4;
    bool blPageMode = false;  // device CtrlMode bit 0
    bool blVariableLength = false;
    bool blInterleaved = false;
};
struct PipeSizes {
    uint64_t qwDeviceMin = 0;
    uint64_t qwDeviceMax = 0;
    uint64_t qwRearPage = 0;
    uint64_t qwSmallMin = 0;
    uint64_t qwSmallMax = 0;
    // The cached page count, when the batch branch set it (0 otherwise).
    uint32_t dwCachePages = 0;
};
PipeSizes ComputePipeSizes(const PipeSizeInput& input);

// Whether the caller page bytes are more than any pipe can take (outside continuous feed, with a
// rear side outside pair mode or a known length).
bool PageTooLarge(uint64_t callerPageBytes, bool continuousFeed, bool rearSide, bool pairMode, bool variableLength);

// The read buffer of the caller read thread.
struct ReadBufferPlan {
    uint64_t qwBufferSize = 0;
    uint32_t dwReadBlockSize = 0;  // 0: unchanged
    bool blFixed = false;
    bool blCut = false;  // cut below 50 MiB
};
ReadBufferPlan PlanReadBuffer(uint64_t callerPageBytes, uint32_t requestedBlockSize, uint64_t deviceBytesPerLine);
// The read block size when the read buffer could not be had: at least one caller line.
uint32_t FallbackReadBlockSize(uint64_t imageBlockSize, uint32_t callerScanMode, uint32_t callerBytesPerLine,
                               bool capability65, bool jpegTransfer);

// The layout of a plan: which pipes it makes, with which sizes and slots, and which threads start.
enum class PipeSize : uint8_t { Device, Small, RearPage, SmallToDeviceMax };
enum class PipeSlot : uint8_t {
    FrontDeviceInput,
    RearDeviceInput,
    FrontDecodeOutput,
    RearDecodeOutput,
    FrontEncodeOutput,
    RearEncodeOutput,
    FrontDeMuxOutput,
    RearDeMuxOutput,
    SeparatorNormal,
    SeparatorIR,
    SeparatorUV,
    FrontProcessInput,
    RearProcessInput,
    FrontProcessOutput,
    RearProcessOutput,
    FrontRead,
    RearRead,
    None,
};
enum class JobThread : uint8_t { JpegEncode, ImageProcess, JpegDecode, DeIRUV, DeMux, IO };

struct PipeSpec {
    const char* name = nullptr;  // as the creation log names it
    PipeSize size = PipeSize::Device;
    PipeSlot slotA = PipeSlot::None;
    PipeSlot slotB = PipeSlot::None;
};

struct JobLayout {
    bool valid = false;
    uint32_t dwPipeCount = 0;
    std::array<PipeSpec, 8> aPipes{};
    uint32_t dwThreadCount = 0;
    std::array<JobThread, 6> aThreads{};  // in start order
    bool blSeparatorBuffers = false;
    bool blDecodeBuffer = false;
    bool blEncodeBuffer = false;
};
// The layout of a thread plan number; valid is false for a plan without one.
JobLayout LayoutForPlan(uint32_t plan);
// Whether a layout starts a JPEG thread.
bool LayoutNeedsJpegThread(const JobLayout& layout);
