// The device's command set as the library sees it: inquiry, sense, media check, reserve and
// release, set window, read and send data by type, the two-sided image read, and the device lock.
// A transport implements DoIo (one command exchange) and the other device-specific operations.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "lld/device/CommandBlock.h"
#include "lld/device/DeviceRecord.h"
#include "lld/device/IoLock.h"
#include "lld/device/SenseData.h"
#include "lld/device/TLObj.h"

// Operations of IoObject::DoIoPass, one raw transfer each.
inline constexpr int kIoPassControlOut = 2;
inline constexpr int kIoPassBulkIn = 3;
inline constexpr int kIoPassBulkOut = 4;
inline constexpr int kIoPassInterruptIn = 5;

// An IoObject has no lock of its own: its callers hold the device lock (an exported call, or the
// job whose I/O thread sends the commands). Commands return true on success; on false lLastError
// holds the status.
class IoObject : public TLObj {
public:
    IoObject();
    virtual ~IoObject();
    IoObject(const IoObject&) = delete;
    IoObject& operator=(const IoObject&) = delete;

    // Takes a copy of the record and makes the device's lock; the transport's version opens and
    // verifies the device first and may replace the record with the same device found again.
    virtual bool InitializeDevice(DeviceRecord& record);
    // Ends the hold in force and closes the lock.
    virtual bool TerminateDevice();
    // True while the device is still there.
    virtual bool CheckDevice();

    virtual bool RequestSense(uint8_t mode);
    // Maps the sense buffer to lLastError and loads the image fields; false when it holds an error.
    virtual bool ProcessSense();
    // Mode 2 sends the bytes, any other mode reads them; at most 255 bytes.
    virtual bool MediaCheck(void* buffer, uint32_t length, uint8_t mode);
    // Reads the page's header, then as much of the page as the device has and the buffer holds.
    virtual bool Inquiry(void* buffer, uint32_t length, uint8_t page);
    virtual bool InquiryBasic(void* buffer, uint32_t length);
    virtual bool ReserveUnit(uint8_t parameter);
    virtual bool ReleaseUnit(uint8_t controlLink);
    // The descriptor is sent as it is; the multi-feed filter is armed from its byte 62.
    virtual bool SetWindow(void* descriptor, uint32_t length);
    virtual bool ReadData(void* buffer, uint32_t length, DataTypeCode type);
    virtual bool ReadDataEx(void* buffer, uint32_t length, DataTypeCode type, uint8_t extra);
    // Reads one block of each side that has a buffer. End of page, image and scan come back as
    // false with their code in lLastError and the block's valid bytes in *received.
    virtual bool ReadImage(void* front, void* rear, uint32_t length, DataTypeCode type, uint32_t* received);
    // The transport writes the control ID into the first two bytes of typed data (not images).
    virtual bool SendData(void* buffer, uint32_t length, DataTypeCode type);

    // One command exchange: the block, then readLength bytes in or writeLength bytes out, then the
    // status. Calls FilterBeforeIo and FilterAfterIo around it.
    virtual bool DoIo(const CommandBlock& block, void* buffer, uint32_t readLength, uint32_t writeLength) = 0;
    virtual bool DoIoPass(int operation, void* buffer, uint32_t length, uint32_t* returned, int32_t timeout);
    virtual bool FilterBeforeIo(const CommandBlock& block, void* buffer, uint32_t readLength, uint32_t writeLength);
    // May turn a multi-feed before the first image read of a page into success (it is held).
    virtual bool FilterAfterIo(const CommandBlock& block, void* buffer, uint32_t readLength, uint32_t writeLength,
                               bool& result);
    // Reads the 8-byte push-button report.
    virtual bool GetButtonStatus(uint8_t report[8]) = 0;
    virtual bool PrepareReadImage();
    virtual bool FinishReadImage();

    // Takes the device lock and checks that the device is still there, finding it again once when
    // it was lost. The hold ends when the token is released or dropped; a failure is a token whose
    // Status() is the code. lLastError is not touched by a wait or a time-out.
    virtual IoLockHold IoLockStart();
    // Ends the given hold only.
    virtual bool IoLockEnd(IoLockHold& hold);

    // 0 = the transport's default, -1 = no time-out, else seconds for every transfer.
    void SetIOTimeout(int32_t seconds);
    bool GetControlId(ControlId* controlId) const;
    // "Global\TLDrv2006ACCESS" followed by the letters and digits of the path.
    static void GetLockName(const char* devicePath, char (&name)[512]);

    // True while some hold of this device is in force.
    bool IoLockHeld() const;
    const DeviceRecord& GetDeviceRecord() const { return stDeviceRecord; }

    // Image fields loaded from the sense data of the last check condition (host order).
    uint32_t dwSenseInfo = 0;
    uint32_t dwImageWidth = 0;
    uint32_t dwImageHeight = 0;
    uint32_t dwImageSize = 0;
    uint32_t dwImageBytesPerLine = 0;
    uint32_t dwImageScanMode = 0;
    uint16_t wImageJPEGDRI = 0;

    // What TLGetDeviceAbility reports as PortType and PortAddress; the transport sets them.
    char szPortType[16] = {};
    char szPortAddress[17] = {};

protected:
    DeviceRecord stDeviceRecord{};
    int32_t lIOTimeout = 0;
    SenseData stSense{};
    ControlId wControlId = 0;

private:
    static std::shared_ptr<IoLockState> MakeLockState();
    // The result of one wait for the lock.
    enum class Take { Held, NoLock, TimedOut };
    Take TakeHold(uint32_t timeoutMs, IoLockHold& hold);
    // Makes waiters that wake on the current lock wait again for the one that replaces it.
    void RetireLock();
    bool HasLock() const;
    bool RunCommand(const CommandBlock& block, void* buffer, uint32_t readLength, uint32_t writeLength);
    void ClearImageFields();

    // Multi-feed filter: armed by SetWindow; held while a multi-feed reported before the first image
    // read of a page waits for that read.
    bool blMultifeedArmed = false;
    bool blMultifeedHeld = false;
    bool blBeforeFirstImageRead = false;
    uint8_t byReadExtra = 0;  // byte 11 of the read-data block for one ReadDataEx

    std::shared_ptr<IoLockState> pLockState;
    // Serialises finding a lost device again between the threads that take the lock.
    std::mutex reinitMutex;

    RequestSenseBlock stRequestSenseCmd{};
    MediaCheckBlock stMediaCheckCmd{};
    InquiryBlock stInquiryCmd{};
    ReserveUnitBlock stReserveUnitCmd{};
    ReleaseUnitBlock stReleaseUnitCmd{};
    SetWindowBlock stSetWindowCmd{};
    ReadDataBlock stReadDataCmd{};
    SendDataBlock stSendDataCmd{};
};
