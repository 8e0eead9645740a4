// The general tag operation TLGeneralOperation: the frame, element sizes and write tag 16404, which
// re-initialises a device. Tags that are not built yet are refused, so that none looks done.
#include <cstring>
#include <string>

#include "include/TLDrv.h"
#include "lld/api/DriverLifecycle.h"
#include "lld/api/ExportFrame.h"
#include "lld/device/CScanner.h"
#include "lld/device/DeviceList.h"
#include "lld/device/DeviceStartup.h"
#include "lld/device/DeviceStop.h"
#include "lld/device/Log.h"

namespace {

constexpr DataTypeCode kDataReinitialize = 0x00FF;
// The block is four header bytes and the eight data bytes, so this size must change together with
// kReinitializeDataSize.
constexpr size_t kReinitializeBlockSize = 12;
constexpr size_t kReinitializeDataSize = 8;
constexpr size_t kInquiryGeneralFlags = 120;

// Bytes of one element of the caller's data type.
uint32_t ElementSize(uint32_t dataType)
{
    // A type outside this table gives 0, which makes the whole request 0 bytes long, so
    // WriteReinitialize refuses it at its first size check.
    switch (dataType) {
    case 2:
    case 6:
    case 9:
    case 10:
        return 1;
    case 3:
    case 7:
    case 11:
        return 2;
    case 4:
    case 8:
    case 12:
    case 14:
        return 4;
    case 5:
    case 13:
    case 15:
        return 8;
    default:
        return 0;
    }
}

const char* OperationName(uint8_t operation)
{
    return operation == TL_GENERAL_READ ? "Read" : operation == TL_GENERAL_WRITE ? "Write" : "Unknow";
}

// A refusal of the request: -2005 as the device's I/O error, so that the export reports it.
bool Refuse(DeviceContext& device)
{
    device.lLastIoError = TL_ERR_INVALID;
    return false;
}

// One locked transfer: only the hold that it takes is released.
bool LockedSend(DeviceContext& device, uint8_t* block, size_t length, DataTypeCode type)
{
    IoObject& io = *device.pIoObject;
    IoLockHold hold = io.IoLockStart();
    if (!hold) {
        // The fallback code keeps a failure from leaving TL_OK behind: TLGeneralOperation throws 0
        // on false, so the cause has to stand in lLastIoError.
        device.lLastIoError = hold.Status() != TL_OK ? hold.Status() : TL_ERR_LOCK_TIMEOUT;
        return false;
    }
    if (!io.SendData(block, static_cast<uint32_t>(length), type)) {
        device.lLastIoError = io.lLastError != TL_OK ? io.lLastError : TL_ERR_DEVICE;
        return false;
    }
    return true;
}

bool SendReinitializeBlock(DeviceContext& device, const uint8_t* data)
{
    uint8_t block[kReinitializeBlockSize] = {};
    block[2] = 1;
    // This length byte counts the header too, so it is 12 and not 8.
    block[3] = static_cast<uint8_t>(kReinitializeBlockSize);
    std::memcpy(block + 4, data, kReinitializeDataSize);
    return LockedSend(device, block, sizeof block, kDataReinitialize);
}

// Stop the job, release the device's resources, start it up again, send the block; the first step
// that fails ends it.
bool FullReinitialize(uint32_t callerId, int32_t handle, DeviceContext& device, const uint8_t* data)
{
    // The job ends first, since it may still be using the resources that the release takes away.
    const int32_t stopped = StopDeviceJob(callerId, static_cast<uint32_t>(handle));
    if (stopped != TL_OK) {
        device.lLastIoError = stopped;
        return false;
    }
    // A failed step can leave the device released but not started; TLInitializeDevice answers that
    // by terminating it and clearing blStarted. The send reads pIoObject only when it runs, so it
    // uses the object that is there after the start-up.
    return ReleaseDeviceResources(device) && DeviceStartUp(device) && SendReinitializeBlock(device, data);
}

// The first data byte chooses the action. 0 runs the full sequence, which is what
// TLInitializeDevice gets with its eight zeros; 1 only sends the block and needs the scanner's
// inquiry bit; other values send nothing and succeed. The size is in bytes and is tested before
// the data is read that far.
bool WriteReinitialize(uint32_t callerId, int32_t handle, DeviceContext& device, const uint8_t* data, uint64_t size)
{
    if (size < 1)
        return Refuse(device);
    switch (data[0]) {
    case 0:
        if (size < kReinitializeDataSize)
            return Refuse(device);
        return FullReinitialize(callerId, handle, device, data);
    case 1:
        if (!device.pScanner->InquiryBit(kInquiryGeneralFlags, 0)) {
            LogPrintf(1, "not support this function");
            return Refuse(device);
        }
        if (size < kReinitializeDataSize)
            return Refuse(device);
        return SendReinitializeBlock(device, data);
    default:
        return true;
    }
}

}  // namespace

extern "C" int32_t TLGeneralOperation(uint32_t CallerId, int32_t* pHDevice, uint32_t Operation, uint32_t Tag,
                                      uint32_t DataType, uint32_t Count, void* pData)
{
    const int32_t handle = pHDevice ? *pHDevice : 0;
    const std::string entry = "TLGeneralOperation -------> HDevice = " + std::to_string(handle);
    ExportFrame frame("TLGeneralOperation", entry.c_str());
    return frame.Run([&]() -> int32_t {
        if (!pHDevice)
            return TL_ERR_INVALID;
        DeviceContext& device = frame.FindDevice(DriverDeviceList(), handle);
        // Only the low byte of Operation is compared; the upper 24 bits are dropped.
        const uint8_t operation = static_cast<uint8_t>(Operation);
        LogPrintf(1, "  Operation=%s, Tag=%d, DataType=%x , Data Count=%d", OperationName(operation),
                  static_cast<int>(Tag), DataType, static_cast<int>(Count));
        if (operation == TL_GENERAL_WRITE) {
            LogPrintf(1, "GeneralSend:Tag %d,DataType %d, Count%d", static_cast<int>(Tag), static_cast<int>(DataType),
                      static_cast<int>(Count));
            if (Tag != TL_TAG_REINITIALIZE)
                return TL_ERR_INVALID;
            if (!pData || !device.pScanner || !device.pIoObject)
                return TL_ERR_INVALID;
            // The product is 64 bits wide so that it cannot wrap: Count 0x20000001 with 8-byte
            // elements would come out as 8 in 32 bits and pass the size checks. Type 6 with Count
            // 8 gives 8 bytes, just enough.
            const uint64_t size = uint64_t{Count} * ElementSize(DataType);
            if (!WriteReinitialize(CallerId, handle, device, static_cast<const uint8_t*>(pData), size))
                TLThrow(0);
            return TL_OK;
        }
        if (operation == TL_GENERAL_READ)
            return TL_ERR_INVALID;
        // The lambda has no return after this call, so it relies on TLThrow not coming back.
        TLThrow(0);
    });
}
