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

    // Set once the device was started up by TLInitializeDevice.
    bool blStarted = false;
    // The caller identifier of the current scan, handed back to the data callback.
    uint32_t dwCallerId = 0;

    // Gamma tables of both heads, allocated at start-up.
    std::vector<uint8_t> GammaTables;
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
    bool blImageProcessOnDevice = false;
    uint32_t dwIoBlockSize = 0;
    uint32_t dwDuplexTransferMode = 0;
    bool blJobActive = false;
    OsCriticalSection csCancel;
    bool blCancel = false;  // guarded by csCancel
    int32_t alBackgroundValue[4] = {-1, -1, -1, -1};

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
