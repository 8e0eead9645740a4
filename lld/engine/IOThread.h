// The device reader of a scan job: the one thread that talks to the device while the job runs. It
// sends the per-job blocks, reads each page in blocks and writes image packets into the front and
// rear device-input pipes; plus its packet writers and the device blocks it builds.
#pragma once

#include <cstdint>

#include "lld/device/CommandBlock.h"

struct DeviceContext;
struct JpegTables;

// Typed data of the device reader's own exchanges.
inline constexpr DataTypeCode kDataTuneLengthBottomRight = 0x0095;
inline constexpr DataTypeCode kDataTuneLengthTopLeft = 0x0096;
inline constexpr DataTypeCode kDataJpegTables = 0x008B;
inline constexpr DataTypeCode kDataImageInformation = 0x0043;

inline constexpr uint32_t kTuneLengthBlockSize = 10;
inline constexpr uint32_t kJpegTableBlockSize = 132;
inline constexpr uint32_t kImageInformationReadSize = 36;
// Remaining bytes of a page whose length the device decides (compressed, or resized on the device).
inline constexpr uint64_t kUnknownPageLength = 1234567;

// Stages of the device reader; a failed step throws IOThreadStage with the stage reached.
inline constexpr uint32_t kIOStagePrepare = 0;     // per-job blocks before the first page
inline constexpr uint32_t kIOStageMediaCheck = 1;  // media check result and per-page set-up
inline constexpr uint32_t kIOStageRead = 2;        // image reading
inline constexpr uint32_t kIOStageRelease = 3;     // release of the unit

// Thrown inside the device reader and caught by type, so that OsThreadExit's unwind passes through.
// lStatus is the failing call's code; never 0.
struct IOThreadStage {
    uint32_t dwStage;
    int32_t lStatus;
};

// The thread function; argument: the DeviceContext* of the job. Ends with OsThreadExit after it
// set blReaderEnded.
unsigned IOThread(void* argument);

// How the sides of a sheet reach the device reader, fixed at its start from the device's
// ScanMethod and duplex transfer mode.
struct IOTransferMode {
    bool blBothSidesWrite = false;    // each block holds both sides: front buffer and rear buffer
    bool blPageAlternate = false;     // front image, end of image, rear image
    bool blBlockAlternate = false;    // blocks alternate between the sides, front first
    bool blRearData = false;          // a rear side is transferred
    bool blFrontDestination = true;   // ReadImage fills the front device buffer
    bool blRearDestination = false;   // ReadImage fills the rear destination too
    bool blRearIntoFront = false;     // the rear destination is the front device buffer
    bool blPairPage = false;          // two passes of the page loop per sheet
    bool blDoublePage = false;        // both sides interleaved through the front pipe
    bool blWholeBlockEnd = false;     // the end packet carries the whole block
    bool blNoRemainderWrite = false;  // continuous feed drops the bytes after an end of page
    bool blDefined = true;            // false for a duplex transfer mode above 7
};
// scanMethod: the device copy's ScanMethod; mode: the duplex transfer mode; capability37: the
// device's capability 37.
IOTransferMode GetIOTransferMode(uint32_t scanMethod, uint32_t mode, bool capability37);

// Tune-length block (95h: bottom, right; 96h: top, left). useFirst / useSecond: bits 0 and 1 of
// inquiry byte 91.
void BuildTuneLengthBlock(uint8_t (&block)[kTuneLengthBlockSize], uint16_t first, uint16_t second, bool useFirst,
                          bool useSecond);
// JPEG table block 8Bh from the job's quantisation tables.
void BuildJpegTableBlock(uint8_t (&block)[kJpegTableBlockSize], const JpegTables& tables);

// The packet writers. Each writes one data header and size bytes of the device buffer at offset;
// the header carries the packet feeder status and the pending message (which it clears). 0 when
// written; TL_ERR_ABORTED when a pipe dropped the bytes (aborted or failed); TL_ERR_NO_MEMORY when a
// variable-length image's rear pipe could not grow (nothing is written then).
// both: also size bytes of the rear device buffer, without a header, to the rear device-input pipe.
int32_t WriteSimultaneous(DeviceContext& context, bool both, bool last, uint32_t size, uint32_t effective,
                           uint64_t offset);
// imageCounter odd: the rear device-input pipe; even: the front one. Data from the front buffer.
int32_t WritePageAlternate(DeviceContext& context, uint32_t imageCounter, bool last, uint32_t size, uint32_t effective,
                        uint64_t offset);
// front: the front device-input pipe; else the rear one. Data from the front buffer.
int32_t WriteBlockAlternate(DeviceContext& context, bool front, bool last, uint32_t size, uint32_t effective,
                         uint64_t offset);
