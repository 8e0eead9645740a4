// The device's NVM record in its two formats: reading it from the device, converting its big-endian
// fields to host order, and building the block in which it is written back.
#pragma once

#include <cstddef>
#include <cstdint>

struct DeviceContext;

// Every caller's record buffer holds this many bytes.
inline constexpr size_t kNVMBufferSize = 512;
inline constexpr size_t kNVMFormat1Size = 132;
inline constexpr size_t kNVMFormat2Size = 261;
inline constexpr size_t kNVMFormat1WriteSize = 134;
inline constexpr size_t kNVMFormat2WriteSize = 263;
// The first read: control ID, format, and the size (one byte in format 1, two in format 2).
inline constexpr size_t kNVMHeaderSize = 5;

#pragma pack(push, 1)

// Format 1. On the device multi-byte fields are big-endian; after reading they are host order and
// Version is 100.
struct NVMDataFormat1 {
    uint16_t CtrlID;
    uint8_t Version;
    uint8_t Size;
    uint32_t PadScanCount;
    uint32_t ADFSingleModeScanCount;
    uint32_t ADFDuplexModeScanCount;
    uint32_t FlatbedScanCount;
    int16_t LeadingEdgeFletbed;
    int16_t SideEdgeFletbed;
    int16_t LeadingEgdeADFFrontPage;
    int16_t SideEdgeADFFrontPage;
    int16_t LeadingEdgeADFRearPage;
    int16_t SideEdgeADFRearPage;
    uint16_t BornMonth;
    uint16_t BornDay;
    uint16_t BornYear;
    uint16_t FirstScanMonth;
    uint16_t FirstScanDay;
    uint16_t FirstScanYear;
    uint16_t VerticalMagnification;
    uint16_t HorizontalMagnification;
    uint8_t CCDType;
    uint8_t ScanSpeed;
    char SN[24];
    uint16_t PowerSavingTime;
    uint8_t byReserved76;
    uint32_t RollerCount;
    uint32_t MultifeedCount;
    uint32_t JamCount;
    uint8_t byReserved89;
    char IdentifyInfo[16];
    char FormalName[16];
    uint8_t byte122;
    uint8_t PreFeed;
    uint8_t PreFeedTime;
    uint8_t FunctionIndex;
    uint16_t PowerOffTime;
    uint32_t PowerOnTime;
};

// Format 2, the longer record with roller, pad and cleaning counters; Version is 200 after reading.
struct NVMDataFormat2 {
    uint16_t CtrlID;
    uint8_t Version;
    uint16_t Size;
    uint32_t PadScanCount;
    uint32_t ADFSingleModeScanCount;
    uint32_t ADFDuplexModeScanCount;
    uint32_t FlatbedScanCount;
    int16_t LeadingEdgeFletbed;
    int16_t SideEdgeFletbed;
    int16_t LeadingEgdeADFFrontPage;
    int16_t SideEdgeADFFrontPage;
    int16_t LeadingEdgeADFRearPage;
    int16_t SideEdgeADFRearPage;
    uint16_t BornMonth;
    uint16_t BornDay;
    uint16_t BornYear;
    uint16_t FirstScanMonth;
    uint16_t FirstScanDay;
    uint16_t FirstScanYear;
    uint16_t VerticalMagnification;
    uint16_t HorizontalMagnification;
    uint8_t CCDType;
    uint8_t ScanSpeed;
    char SN[24];
    uint16_t PowerSavingTime;
    uint8_t byReserved77;
    uint32_t RollerCount;
    uint32_t MultifeedCount;
    uint32_t JamCount;
    uint8_t byReserved90;
    char IdentifyInfo[16];
    char FormalName[16];
    uint8_t byte123;
    uint8_t PreFeed;
    uint8_t PreFeedTime;
    uint8_t FunctionIndex;
    uint16_t PowerOffTime;
    uint32_t PowerOnTime;
    uint32_t ReverseRollerCount;
    uint32_t PickupRollerCount;
    uint32_t PadLife;
    uint32_t ReverseRollerLife;
    uint32_t PickupRollerLife;
    uint16_t ERPSettingTime;
    uint32_t ADFRollerLife;
    uint32_t FrictionRollerCount;
    uint32_t FrictionRollerLife;
    uint8_t LowInkCartridgeWarning;
    uint32_t CleanCounter;
    uint8_t abyReserved172[89];
};

#pragma pack(pop)

static_assert(sizeof(NVMDataFormat1) == kNVMFormat1Size);
static_assert(offsetof(NVMDataFormat1, PadScanCount) == 4 && offsetof(NVMDataFormat1, LeadingEdgeFletbed) == 20 &&
              offsetof(NVMDataFormat1, BornMonth) == 32 && offsetof(NVMDataFormat1, CCDType) == 48 &&
              offsetof(NVMDataFormat1, SN) == 50 && offsetof(NVMDataFormat1, PowerSavingTime) == 74 &&
              offsetof(NVMDataFormat1, RollerCount) == 77 && offsetof(NVMDataFormat1, IdentifyInfo) == 90 &&
              offsetof(NVMDataFormat1, FormalName) == 106 && offsetof(NVMDataFormat1, byte122) == 122 &&
              offsetof(NVMDataFormat1, PowerOffTime) == 126 && offsetof(NVMDataFormat1, PowerOnTime) == 128);
static_assert(sizeof(NVMDataFormat2) == kNVMFormat2Size);
static_assert(offsetof(NVMDataFormat2, Size) == 3 && offsetof(NVMDataFormat2, PadScanCount) == 5 &&
              offsetof(NVMDataFormat2, LeadingEdgeFletbed) == 21 && offsetof(NVMDataFormat2, BornMonth) == 33 &&
              offsetof(NVMDataFormat2, CCDType) == 49 && offsetof(NVMDataFormat2, SN) == 51 &&
              offsetof(NVMDataFormat2, PowerSavingTime) == 75 && offsetof(NVMDataFormat2, RollerCount) == 78 &&
              offsetof(NVMDataFormat2, IdentifyInfo) == 91 && offsetof(NVMDataFormat2, FormalName) == 107 &&
              offsetof(NVMDataFormat2, byte123) == 123 && offsetof(NVMDataFormat2, PowerOffTime) == 127 &&
              offsetof(NVMDataFormat2, PowerOnTime) == 129 && offsetof(NVMDataFormat2, ReverseRollerCount) == 133 &&
              offsetof(NVMDataFormat2, ERPSettingTime) == 153 && offsetof(NVMDataFormat2, ADFRollerLife) == 155 &&
              offsetof(NVMDataFormat2, LowInkCartridgeWarning) == 167 && offsetof(NVMDataFormat2, CleanCounter) == 168);

// The record length of a format (1 or 2); 0 for any other.
size_t NVMRecordSize(int format);

// Converts every multi-byte field of the format from the device's order to host order in place and
// sets Version to format x 100. False when the format is unknown or the bytes are too few.
bool ConvertNVMFromDevice(uint8_t* record, size_t size, int format);

// Builds the write block of a record in host order (Version 100 or 200): the record's fields two
// bytes further on, big-endian, after a header of control ID, format, block size and marker 20.
// The block's length, or 0 when the record's format is unknown or a buffer is too small.
size_t BuildNVMWriteBlock(const uint8_t* record, size_t recordSize, uint8_t* block, size_t blockSize);

// Reads the device's record into the buffer (at least kNVMHeaderSize bytes; callers pass
// kNVMBufferSize), converted to host order. 0 with the format x 100 and the size, or a status code:
// a failed read stores the object's last error as the context's I/O error and returns it; an
// unknown format or a size outside the format's record and the buffer is a device error (-2999).
int32_t InternalReadNVMData_Full(DeviceContext& context, uint8_t* buffer, size_t bufferSize, int32_t* formatX100,
                                 uint32_t* size);
