// The imprinter of one device: whether the unit and its head are there, its motor, the print
// features the caller set and the data blocks that describe what to print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lld/device/CommandBlock.h"
#include "lld/device/TLObj.h"

class IoObject;

inline constexpr DataTypeCode kDataImprinterStatus = 0x0200;
inline constexpr DataTypeCode kDataImprinterInfo = 0x0201;
inline constexpr DataTypeCode kDataImprinterPrintParameters = 0x0202;
inline constexpr DataTypeCode kDataImprinterPrintMode = 0x0203;
inline constexpr DataTypeCode kDataImprinterDateTimeBlock = 0x0204;
inline constexpr DataTypeCode kDataImprinterCounterBlock = 0x0205;
inline constexpr DataTypeCode kDataImprinterPrintImageBlock = 0x0206;
inline constexpr DataTypeCode kDataImprinterDateTime = 0x0207;
inline constexpr DataTypeCode kDataImprinterNVM = 0x020B;
inline constexpr DataTypeCode kDataImprinterHead = 0x020C;
inline constexpr DataTypeCode kDataImprinterMotor = 0x020D;

inline constexpr size_t kImprinterStatusSize = 71;
inline constexpr size_t kImprinterInfoSize = 74;
inline constexpr size_t kImprinterPrintParametersSize = 39;
inline constexpr size_t kImprinterCommandSize = 8;
inline constexpr size_t kImprinterDateTimeSize = 14;
// The unit's NVM block: the information's length field (byte 23) plus this header.
inline constexpr uint32_t kImprinterNVMHeaderSize = 7;
inline constexpr uint32_t kImprinterNVMMinSize = 119;
inline constexpr uint32_t kImprinterNVMMaxSize = 521;

// A data block owned by the imprinter; empty: null and length 0.
struct ImprinterBlock {
    std::unique_ptr<uint8_t[]> pData;
    uint32_t dwLength = 0;

    bool Empty() const { return !pData || dwLength == 0; }
    void Free()
    {
        pData.reset();
        dwLength = 0;
    }
};

// Commands go through the device's IoObject; every caller holds the device lock while it uses the
// object. Operations return false when their command failed; the IoObject's lLastError holds why.
class Imprinter : public TLObj {
public:
    explicit Imprinter(IoObject* io);
    // Clears the settings, frees the blocks and leaves a present unit with printing switched off.
    ~Imprinter();
    Imprinter(const Imprinter&) = delete;
    Imprinter& operator=(const Imprinter&) = delete;

    bool FindImprinter();
    bool CheckImprinterHead();
    bool EnableImprinterHead();
    bool DisableImprinterHead();
    bool StartImprinterMotor(uint8_t prefire);
    bool StopImprinterMotor(uint8_t needCheck);
    // Reads the information block, converts it to host order and copies it out when out is given
    // (kImprinterInfoSize bytes).
    bool GetImprinterInfo(uint8_t* out);
    // Sends the object's settings to the unit.
    bool InternalSetImprinterParameter();
    void FreeImprinterBuffers();

    // The length of the unit's NVM block from the last information read: false, with lLastError
    // -2999, when it lies outside kImprinterNVMMinSize to kImprinterNVMMaxSize.
    bool GetNVMBlockSize(uint32_t* size);

    // The 8-byte print-mode value of the enable bytes (0 with none of them on).
    uint8_t PrintModeValue() const;

    IoObject* GetIoObject() const { return pIoObject; }
    const uint8_t* StatusBlock() const { return abyStatus; }
    const uint8_t* InfoBlock() const { return abyInfo; }

    uint8_t byImprinterStatus = 0;  // 1: the unit answered and is present
    uint8_t byHeadStatus = 0;       // 1: its head is installed
    uint8_t byPrintEnabled = 0;     // set by TLSetImprinterParameter, cleared by TLStopJob
    uint8_t byMotorRunning = 0;
    uint8_t byParameterSet = 0;     // any of counter, print image or date-time is on
    uint8_t byCounterEnabled = 0;
    uint8_t byPrintImageEnabled = 0;
    uint8_t byDateTimeEnabled = 0;
    uint8_t byDateTimeType = 0;     // 0-based
    uint8_t byMultiPageEnabled = 0;
    uint32_t dwCounterStart = 0;
    uint32_t dwCounterLength = 0;
    uint32_t dwCounterY = 0;
    uint32_t dwPrintImageY = 0;
    uint32_t dwDateTimeY = 0;
    ImprinterBlock MultiPageBlock;
    ImprinterBlock CounterBlock;
    ImprinterBlock PrintImageBlock;
    ImprinterBlock DateTimeBlock;

private:
    bool SendCommand(DataTypeCode type, uint8_t value);
    bool SendBlock(uint8_t* data, size_t length, DataTypeCode type);
    bool SendPrintMode(uint8_t mode);
    bool SendDateTime();
    bool SendPrintParameters();
    void ClearSettings();

    IoObject* pIoObject;  // not owned
    uint8_t abyStatus[kImprinterStatusSize] = {};
    uint8_t abyInfo[kImprinterInfoSize] = {};
};
