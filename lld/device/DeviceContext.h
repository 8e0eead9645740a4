// Per-device state that every exported call and the scan engine work on: the device's I/O and
// scanner objects, its record, its defaults, job state and the holds of its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "lld/device/CScanner.h"
#include "lld/device/DeviceRecord.h"
#include "lld/device/IoLock.h"
#include "lld/device/IoObject.h"
#include "lld/device/OsWrap.h"

class Imprinter;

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
    uint32_t dwPipeMemoryDivider = 0;
    uint32_t dwDiskModeHardLimit = 0;
    uint32_t dwBatchFirstPage = 0;
    uint32_t dwBatchLastPage = 0;
    uint32_t dwBatchDisableThreshold = 0;
    // The ASIC processing flag: the device processes images itself (set by the start-up).
    bool blImageProcessOnDevice = false;
    uint32_t dwIoBlockSize = 0;
    uint32_t dwDuplexTransferMode = 0;
    bool blJobActive = false;
    // The scan parameters of the running job; cleared at start-up.
    ScanParameter stJobScanParameter{};
    OsCriticalSection csCancel;
    bool blCancel = false;  // guarded by csCancel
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
