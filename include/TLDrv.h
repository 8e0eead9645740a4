// The TL interface of K410: status codes, records and the exported functions.
// This is the only header that K410 and Telmora share.
#ifndef TLDRV_H
#define TLDRV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Status codes. 0 is success; every failure or report is negative.
enum TLStatus : int32_t {
    TL_OK = 0,
    TL_ERR_LOCK_TIMEOUT = -2000,       // device lock not obtained in time
    TL_ERR_BUSY = -2001,               // a job is running, or the device reports busy
    TL_ERR_DEVICE_SENSE = -2003,       // sense key 3, 4, 6 or 9 without a more specific code
    TL_ERR_INVALID = -2005,            // invalid or unsupported request
    TL_ERR_NO_MEMORY = -2006,          // memory exhausted
    TL_ERR_SENSE_1504 = -2008,
    TL_ERR_NOT_READY = -2009,          // device not ready
    TL_ERR_ABORTED = -2010,            // command aborted (sense key Bh)
    TL_ERR_SENSE_8001 = -2013,         // ASC/ASCQ 8001h or 8009h
    TL_ERR_SENSE_8002 = -2014,
    TL_ERR_NO_PAPER = -2015,           // no paper in the feeder
    TL_ERR_NO_DEVICE = -2019,          // unknown handle, no matching device, device gone
    TL_ERR_CALIBRATION = -2020,        // device calibration failed
    TL_ERR_SENSE_6200 = -2021,
    TL_END_OF_PAGE = -2022,            // end of page
    TL_ERR_SYSTEM = -2023,             // system failure
    TL_ERR_SENSE_4403 = -2024,
    TL_ERR_SKEW = -2033,               // paper skew
    TL_ERR_SENSE_1505 = -2036,
    TL_END_OF_IMAGE = -2038,           // end of image, more images of the sheet to come
    TL_BLANK_PAPER = -2039,            // blank paper, taken as end of page
    TL_ERR_SENSE_8023 = -2040,
    TL_ERR_NO_JOB = -2041,             // the device's job status reports no job
    TL_ERR_SENSE_8024 = -2042,
    TL_ERR_SENSE_8025 = -2044,
    TL_END_OF_SCAN = -2045,            // end of scan
    TL_ERR_DEVICE = -2999,             // device error, or a failure that carries no code
    TL_ERR_SENSE_1502 = -3001,
    TL_ERR_SENSE_4401 = -3003,
    TL_ERR_SENSE_4402 = -3004,
    TL_ERR_SENSE_6001 = -3005,
    TL_ERR_SENSE_6002 = -3006,
    TL_ERR_SENSE_8007 = -3007,
    TL_ERR_SENSE_6003 = -3010,
    TL_ERR_MULTIFEED = -3101,          // multi-feed
    TL_ERR_SENSE_8015 = -3208,
    TL_ERR_SENSE_801D = -3211,
    TL_COMPOSITE_EOP_MULTIFEED = -60000 // end of page with multi-feed (expanded for the caller)
};

// Version word of every record that crosses the interface.
#define TL_RECORD_VERSION 200

// The CallerId that the ISIS driver Telmora passes to every TL call; K410 knows its caller by it.
#define TL_TELMORA_CALLER_ID 0x544C4953u

// Driver lifecycle.
int32_t TLInitializeDriver(uint32_t CallerId);
int32_t TLTerminateDriver(uint32_t CallerId);
int32_t TLMemFree(uint32_t CallerId, void* pRecord);

// Device list, opening and ability.
// Records with pointers keep their field order with native pointers at their natural alignment, so
// that a caller may take the address of any field: on a 64-bit build DeviceListRecord is 16 bytes,
// DeviceListNode 64 and DeviceAbility 256. Size fields carry sizeof.

// One attached supported device. The texts are blocks of 256 (DeviceName: the address string),
// 64, 64, 128 and 10 bytes; Address is never filled.
struct DeviceListNode {
    char* DeviceName;
    char* VendorName;
    char* ModelName;
    char* SerialNumber;
    char* Interface;  // "usb", "scsi", "dualusb", "tcpip", "virtual" or "???"
    uint32_t VID;
    uint32_t PID;
    void* Address;
    struct DeviceListNode* pNext;  // null in the last node; all nodes of one list lie in one array
};

struct DeviceListRecord {
    uint16_t Version;               // 200
    struct DeviceListNode* pFirst;  // null when no device is attached
};

// What an opened device can do, from its inquiry data (version 200). Sizes are in BaseRes units.
struct DeviceAbility {
    uint16_t Version;
    uint16_t Size;
    char* VendorName;
    char* ModelName;
    char* FWVersion;
    char* PortType;
    char* PortAddress;
    uint16_t BaseRes;
    uint32_t FlatbedMaxWidth;
    uint32_t FlatbedMaxLength;
    uint32_t ADFMaxWidth;
    uint32_t ADFMaxLength;
    uint32_t MinimumWidth;
    uint32_t MinimumLength;
    uint16_t InquiryWords[6];  // the six 16-bit values of inquiry bytes 36-47
    uint16_t wReserved;
    uint8_t LongPageLengthIndex;
    uint8_t abyReserved1[3];
    uint32_t ImageType;   // image-type bits
    uint32_t DeviceType;  // source bits: 40h feeder, 80h flatbed, 04h duplex feeder, 10h, 20h, 08h
    uint32_t ScanMethod;  // bit 12 IR, bit 13 UV
    uint16_t OpticalRes;  // maximum horizontal resolution
    uint16_t MaxADFYRes;
    uint16_t MaxFlatbedYRes;
    uint8_t IndexedByte;  // the inquiry byte that inquiry bytes 64-65 point at
    uint8_t HalftoneCount;
    uint8_t HalftoneList[8];
    uint8_t SecondListCount;
    uint8_t SecondList[8];
    uint8_t PixelBoundary[6];  // lineart, gray, colour, halftone, error diffusion, 4-bit gray
    uint8_t Inquiry76;
    uint8_t UltrasonicSensorCount;
    uint8_t abyReserved2[2];
    uint8_t YCbCrCapability;
    uint16_t MinimumRes;
    uint8_t BackgroundBytes[9];  // inquiry bytes 103-111; the first three the feeder background R, G, B
    uint8_t Inquiry97Bit4;
    uint8_t abyReserved3[10];
    uint32_t ScannerCapability0;  // hardware image-processing abilities
    uint32_t ScannerCapability1;
    uint32_t ExtendedCapability;
    uint8_t abyReserved4[8];
    uint16_t Inquiry121;
    uint16_t Inquiry123;
    uint8_t abyReserved5[60];
};

#ifdef __cplusplus
static_assert(sizeof(void*) != 8 || sizeof(struct DeviceListRecord) == 16, "DeviceListRecord is 16 bytes");
static_assert(sizeof(void*) != 8 || sizeof(struct DeviceListNode) == 64, "DeviceListNode is 64 bytes");
static_assert(sizeof(void*) != 8 || (sizeof(struct DeviceAbility) == 256 &&
                                     offsetof(struct DeviceAbility, BaseRes) == 48 &&
                                     offsetof(struct DeviceAbility, ImageType) == 96 &&
                                     offsetof(struct DeviceAbility, PixelBoundary) == 133 &&
                                     offsetof(struct DeviceAbility, ScannerCapability0) == 168 &&
                                     offsetof(struct DeviceAbility, Inquiry121) == 188),
              "DeviceAbility layout");
#endif

// The attached supported devices as a chain of records. With *ppRecord null the header, the node
// array and every text are allocated (each freed with TLMemFree); else the chain is refilled in place
// and must hold a node, with texts of the sizes above, for each device.
int32_t TLGetDeviceList(uint32_t CallerId, struct DeviceListRecord** ppRecord, uint32_t* pCount);
// Opens the device whose address string is the target (null: the first device) and writes its handle
// (1 to 127). The first opening starts the device up; a later one re-initialises it.
int32_t TLInitializeDevice(uint32_t CallerId, const char* pTarget, int32_t* pHDevice);
// Releases what the opening made; the handle stays valid.
int32_t TLTerminateDevice(uint32_t CallerId, int32_t* pHDevice);
// With *ppAbility null the record and its texts are allocated (free each with TLMemFree); else the
// record is refilled in place and its text blocks must hold the device's texts.
int32_t TLGetDeviceAbility(uint32_t CallerId, int32_t* pHDevice, struct DeviceAbility** ppAbility);

// General operations: 1 read, 2 write.
#define TL_GENERAL_READ 1
#define TL_GENERAL_WRITE 2
// Write tag 16404: byte 0 = 0 re-initialises the device fully, 1 sends the block to the device.
#define TL_TAG_REINITIALIZE 16404
// Reads or writes one tagged value of Count elements of DataType at pData.
int32_t TLGeneralOperation(uint32_t CallerId, int32_t* pHDevice, uint32_t Operation, uint32_t Tag, uint32_t DataType,
                           uint32_t Count, void* pData);

// Scan parameters, gamma and hardware processing.
#pragma pack(push, 1)

// ScanMode: the low 24 bits are the image type, the top byte the transfer form.
#define TL_SCANMODE_LINEART 0x0u
#define TL_SCANMODE_HALFTONE 0x1u
#define TL_SCANMODE_GRAY 0x2u
#define TL_SCANMODE_LINEART_DYNAMIC 0x3u
#define TL_SCANMODE_COLOR 0x4u
#define TL_SCANMODE_ERROR_DIFFUSION 0x5u
#define TL_SCANMODE_IR 0x6u
#define TL_SCANMODE_UV 0x7u

// What the caller wants scanned (116 bytes, version 200). Left, Top, Width and Length are in BaseRes
// units; LineNum -1 is a length not known in advance.
struct ScanParameter {
    uint16_t Version;
    uint16_t Size;  // as the caller states it; logged, not checked
    uint16_t BaseRes;
    uint16_t wReserved6;
    int32_t Left;
    int32_t Top;
    int32_t Width;
    int32_t Length;
    uint16_t XRes;
    uint16_t YRes;
    uint32_t PixelNum;
    int32_t LineNum;
    uint32_t BytesPerLine;
    uint32_t ScanMode;
    uint16_t ScanMethod;   // 0 flatbed, 1 to 5 feeder methods
    uint16_t Compression;  // argument of the YCC and JPEG forms
    uint8_t BitsPerPixel;
    uint8_t SpeedMode;
    int8_t Contrast;
    int8_t Brightness;
    uint8_t DitherIndex;
    uint8_t Highlight;
    uint8_t Shadow;
    uint8_t ColorFilter;
    uint8_t Invert;
    uint16_t CtrlMode;  // bit 0 page (else batch), bit 1 fixed length, bit 2 continuous
    uint8_t CacheMode;
    uint32_t CacheSize;
    uint32_t JobPages;
    uint32_t DetectFeedLength;
    uint8_t byBackgroundLines;
    uint8_t Threshold;
    uint16_t TuneScanLengthBottom;
    uint16_t TuneScanLengthTop;
    uint16_t TuneScanLengthLeft;
    uint16_t TuneScanLengthRight;
    uint16_t wWindowValue82;  // goes to the device as bytes 66-67 of the window
    uint8_t abyReserved84[12];
    uint32_t ExtParam0;  // option bits; bits 0-2 the paper-eject direction (0 none)
    uint32_t ExtParam1;
    uint32_t ExtParam2;
    uint32_t ExtParam3;
    uint32_t ExtParam4;
};

// The scanner's own image processing for one side (132 bytes, version 200).
struct HWImageProcParam {
    uint16_t Version;
    uint16_t Size;
    uint8_t AutoColor;
    uint8_t BlurLevel;
    uint8_t SharpenLevel;
    uint8_t RemoveBG;
    uint8_t BlankDetect;
    uint8_t Hori_MagSwitch;
    uint8_t Ver_MagSwitch;
    uint8_t WatermarkSwitch;
    uint8_t ImageMode;
    uint8_t AutoOrientation;
    uint8_t CropDeskew;
    uint16_t CropDeskewMarginBottom;  // low byte: bit 7 sign, bits 0-6 magnitude
    uint16_t CropDeskewMarginRight;
    uint16_t CropDeskewMarginTop;
    uint16_t CropDeskewMarginLeft;
    uint8_t Rotate;
    uint32_t ImageWidthResize;
    uint32_t ImageHeightResize;
    uint8_t CropBgPaddingR;
    uint8_t CropBgPaddingG;
    uint8_t CropBgPaddingB;
    uint8_t EraseVerticalLine;
    uint8_t Descreen;
    uint8_t ColorMatrix;
    uint8_t abyReserved38[94];
};

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(struct ScanParameter) == 116, "ScanParameter is 116 bytes");
static_assert(offsetof(struct ScanParameter, Left) == 8 && offsetof(struct ScanParameter, XRes) == 24 &&
                  offsetof(struct ScanParameter, PixelNum) == 28 && offsetof(struct ScanParameter, ScanMode) == 40 &&
                  offsetof(struct ScanParameter, ScanMethod) == 44 && offsetof(struct ScanParameter, BitsPerPixel) == 48 &&
                  offsetof(struct ScanParameter, ColorFilter) == 55 && offsetof(struct ScanParameter, CtrlMode) == 57 &&
                  offsetof(struct ScanParameter, CacheMode) == 59 && offsetof(struct ScanParameter, CacheSize) == 60 &&
                  offsetof(struct ScanParameter, byBackgroundLines) == 72 &&
                  offsetof(struct ScanParameter, TuneScanLengthBottom) == 74 &&
                  offsetof(struct ScanParameter, wWindowValue82) == 82 && offsetof(struct ScanParameter, ExtParam0) == 96 &&
                  offsetof(struct ScanParameter, ExtParam4) == 112,
              "ScanParameter offsets");
static_assert(sizeof(struct HWImageProcParam) == 132, "HWImageProcParam is 132 bytes");
static_assert(offsetof(struct HWImageProcParam, AutoColor) == 4 && offsetof(struct HWImageProcParam, CropDeskew) == 14 &&
                  offsetof(struct HWImageProcParam, CropDeskewMarginBottom) == 15 &&
                  offsetof(struct HWImageProcParam, CropDeskewMarginLeft) == 21 &&
                  offsetof(struct HWImageProcParam, Rotate) == 23 && offsetof(struct HWImageProcParam, ImageWidthResize) == 24 &&
                  offsetof(struct HWImageProcParam, ImageHeightResize) == 28 &&
                  offsetof(struct HWImageProcParam, CropBgPaddingR) == 32 &&
                  offsetof(struct HWImageProcParam, ColorMatrix) == 37 && offsetof(struct HWImageProcParam, abyReserved38) == 38,
              "HWImageProcParam offsets");
#endif

// Sides of TLSetHWProcess.
#define TL_SIDE_BOTH 0
#define TL_SIDE_FRONT 1
#define TL_SIDE_REAR 2

// Checks the record against the device and keeps it as the caller's copy (also when the check fails).
int32_t TLSetParameter(uint32_t CallerId, int32_t* pHDevice, const struct ScanParameter* pParameter);
// Stores a tone table: Size bytes, the device's table size or half of it (one-byte entries widened);
// Filter 0-3, Head 0 (both), 1 (front) or 2 (rear). Bits is only logged.
int32_t TLSetGamma(uint32_t CallerId, int32_t* pHDevice, const void* pTable, int32_t Size, int32_t Bits,
                   int32_t Filter, int32_t Head);
int32_t TLSetHWProcess(uint32_t CallerId, int32_t* pHDevice, const struct HWImageProcParam* pParameter, int32_t Side);

// NVM.
#pragma pack(push, 1)

// The device's NVM record as TLReadNVMData returns it and TLWriteNVMData takes it, in host order.
// Version is the format x 100: 100 for this record (132 bytes), 200 for NVMData2 (261 bytes).
struct NVMData {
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
    char SN[24];  // need not be terminated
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

// The longer record with roller, pad and cleaning counters (261 bytes, Version 200).
struct NVMData2 {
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

// What TLInitializeNVM takes from its caller (55 bytes, version 200).
struct NVMInitParameter {
    uint16_t Version;
    uint8_t abyReserved2[2];
    char SN[24];
    uint8_t abyReserved28[19];
    uint8_t CCDType;
    uint8_t abyReserved48[6];
    uint8_t FunctionIndex;
};

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(struct NVMData) == 132, "NVMData is 132 bytes");
static_assert(offsetof(struct NVMData, PadScanCount) == 4 && offsetof(struct NVMData, LeadingEdgeFletbed) == 20 &&
                  offsetof(struct NVMData, BornMonth) == 32 && offsetof(struct NVMData, FirstScanMonth) == 38 &&
                  offsetof(struct NVMData, CCDType) == 48 && offsetof(struct NVMData, SN) == 50 &&
                  offsetof(struct NVMData, PowerSavingTime) == 74 && offsetof(struct NVMData, RollerCount) == 77 &&
                  offsetof(struct NVMData, IdentifyInfo) == 90 && offsetof(struct NVMData, FormalName) == 106 &&
                  offsetof(struct NVMData, byte122) == 122 && offsetof(struct NVMData, FunctionIndex) == 125 &&
                  offsetof(struct NVMData, PowerOffTime) == 126 && offsetof(struct NVMData, PowerOnTime) == 128,
              "NVMData offsets");
static_assert(sizeof(struct NVMData2) == 261, "NVMData2 is 261 bytes");
static_assert(offsetof(struct NVMData2, Size) == 3 && offsetof(struct NVMData2, PadScanCount) == 5 &&
                  offsetof(struct NVMData2, LeadingEdgeFletbed) == 21 && offsetof(struct NVMData2, BornMonth) == 33 &&
                  offsetof(struct NVMData2, FirstScanMonth) == 39 && offsetof(struct NVMData2, CCDType) == 49 &&
                  offsetof(struct NVMData2, SN) == 51 && offsetof(struct NVMData2, PowerSavingTime) == 75 &&
                  offsetof(struct NVMData2, RollerCount) == 78 && offsetof(struct NVMData2, IdentifyInfo) == 91 &&
                  offsetof(struct NVMData2, FormalName) == 107 && offsetof(struct NVMData2, FunctionIndex) == 126 &&
                  offsetof(struct NVMData2, PowerOffTime) == 127 && offsetof(struct NVMData2, PowerOnTime) == 129 &&
                  offsetof(struct NVMData2, ReverseRollerCount) == 133 && offsetof(struct NVMData2, ERPSettingTime) == 153 &&
                  offsetof(struct NVMData2, ADFRollerLife) == 155 &&
                  offsetof(struct NVMData2, LowInkCartridgeWarning) == 167 &&
                  offsetof(struct NVMData2, CleanCounter) == 168,
              "NVMData2 offsets");
static_assert(sizeof(struct NVMInitParameter) == 55, "NVMInitParameter is 55 bytes");
static_assert(offsetof(struct NVMInitParameter, SN) == 4 && offsetof(struct NVMInitParameter, CCDType) == 47 &&
                  offsetof(struct NVMInitParameter, FunctionIndex) == 54,
              "NVMInitParameter offsets");
#endif

// NVM tags: 0 the whole record, 1 to 21 one value each (a format-1 device knows 1 to 10).
#define TL_NVM_TAG_RECORD 0u
#define TL_NVM_TAG_FIRST_SCAN_DATE 3u
#define TL_NVM_TAG_POWER_SAVING_TIME 6u
#define TL_NVM_TAG_LAST 21u

// The record, or a tag's value alone in host order (16, 6, 4, 2 or 1 bytes by the tag). With
// *ppRecord null the block is allocated (free it with TLMemFree); else it must hold the value.
int32_t TLReadNVMData(uint32_t CallerId, int32_t* pHDevice, void** ppRecord, uint32_t Tag, int32_t Reserved);
// Tag 0: pData is an NVMData or NVMData2 as TLReadNVMData returns it. Other tags: the value in host
// order, Type giving its length (1: 1, 2: 2, 3: 4, 4: 16, 5: 24, 6: 6 bytes). Every successful call
// writes to the device, whatever WriteToDevice says.
int32_t TLWriteNVMData(uint32_t CallerId, int32_t* pHDevice, uint32_t Tag, int32_t Type, const void* pData,
                       int32_t WriteToDevice);
// Checks that the memory keeps what is written to it, then puts the record back.
int32_t TLTestNVM(uint32_t CallerId, int32_t* pHDevice);
// Resets the record of a new device (and the imprinter's copy) with the caller's serial number.
int32_t TLInitializeNVM(uint32_t CallerId, int32_t* pHDevice, const struct NVMInitParameter* pInit);

#ifdef __cplusplus
}
#endif

#endif
