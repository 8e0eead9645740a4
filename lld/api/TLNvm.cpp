// NVM exports: TLReadNVMData, TLWriteNVMData, TLTestNVM and TLInitializeNVM, each under the device
// lock for its whole run, with the tag reads and writes and the record write they are built on.
#include "lld/api/TLNvm.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "lld/api/CallerMemoryList.h"
#include "lld/api/DriverLifecycle.h"
#include "lld/api/ExportFrame.h"
#include "lld/device/ByteOrder.h"
#include "lld/device/CScanner.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/Imprinter.h"
#include "lld/device/Log.h"
#include "lld/device/NVMRecord.h"
#include "platform/clock/Clock.h"

namespace {

// NVM abilities in inquiry byte 89.
constexpr size_t kInquiryNVMBits = 89;
// TLReadNVMData and TLWriteNVMData test the mask for their kind of request before the transfer: a
// byte of 0x18 allows both kinds of read and neither kind of write.
constexpr uint8_t kNVMWriteTag = 0x02;
constexpr uint8_t kNVMWriteRecord = 0x04;
constexpr uint8_t kNVMReadTag = 0x08;
constexpr uint8_t kNVMReadRecord = 0x10;
constexpr uint8_t kNVMPowerOffTimer = 0x40;

constexpr uint32_t kLastFormat1Tag = 10;
constexpr uint16_t kNVMWriteMarker = 20;
// A tag's read reply and write block: control ID, two header bytes, then the value.
constexpr size_t kTagHeaderSize = 4;
constexpr size_t kTagBlockSize = 64;

// None leaves the bytes as they come. ThreeU16 is three separate 16-bit fields, swapped one by one
// and not as a 6-byte whole.
enum class Conversion { None, U16, U32, ThreeU16 };

struct TagShape {
    uint32_t valueWidth;  // bytes after the reply's header
    Conversion conversion;
};

// Tags 1 to 21.
constexpr TagShape kTagShapes[TL_NVM_TAG_LAST] = {
    {16, Conversion::None}, {16, Conversion::None}, {6, Conversion::ThreeU16}, {4, Conversion::U32},
    {4, Conversion::U32},   {2, Conversion::U16},   {2, Conversion::U16},      {1, Conversion::None},
    {1, Conversion::None},  {4, Conversion::U32},   {4, Conversion::U32},      {4, Conversion::U32},
    {4, Conversion::U32},   {4, Conversion::U32},   {4, Conversion::U32},      {2, Conversion::U16},
    {4, Conversion::U32},   {4, Conversion::U32},   {4, Conversion::U32},      {1, Conversion::None},
    {4, Conversion::U32},
};

// Tags have consecutive data type codes: tag 1 gives kDataNvmTagFirst, tag 21 that code plus 20.
// The tag must have passed NVMTagValueWidth first, as tag 0 would land one below the range.
DataTypeCode TagDataType(uint32_t tag) { return static_cast<DataTypeCode>(kDataNvmTagFirst + tag - 1); }

// Swaps the value's multi-byte fields in place: the same operation in both directions.
void ConvertTagValue(uint8_t* value, Conversion conversion)
{
    switch (conversion) {
    case Conversion::None:
        break;
    case Conversion::U16:
        Swap16InPlace(value);
        break;
    case Conversion::U32:
        Swap32InPlace(value);
        break;
    case Conversion::ThreeU16:
        for (size_t i = 0; i < 3; ++i)
            Swap16InPlace(value + 2 * i);
        break;
    }
}

// Value length of a tag write by the caller's Type; 0 for an unknown Type.
uint32_t TypeLength(int32_t type)
{
    // Type is a code and not a byte count: 3 means 4 bytes, 5 means 24.
    switch (type) {
    case 1:
        return 1;
    case 2:
        return 2;
    case 3:
        return 4;
    case 4:
        return 16;
    case 5:
        return 24;
    case 6:
        return 6;
    default:
        return 0;
    }
}

// A failed command: the object's error becomes the device's, which is the result (never 0).
int32_t CommandFailed(DeviceContext& context)
{
    context.lLastIoError = context.pIoObject->lLastError;
    int32_t code = TL_OK;
    GetLastDeviceError(context, nullptr, &code);
    return code != TL_OK ? code : TL_ERR_DEVICE;
}

// The buffer is fixed, so snprintf cuts the text at 95 characters and terminates it. The exports
// declare this object ahead of their ExportFrame, so the text outlives the frame that was given
// its pointer.
struct EntryText {
    EntryText(const char* name, const int32_t* pHDevice)
    {
        std::snprintf(text, sizeof text, "%s -------> HDevice = %d", name, pHDevice ? *pHDevice : 0);
    }
    char text[96];
};

// Common entry of the four exports. It reports failure with TLThrow, so it has to run inside
// frame.Run. Once it returns, the device is locked and pScanner and pIoObject are not null, which
// the code after it relies on without testing again.
DeviceContext& FindLockedDevice(ExportFrame& frame, const int32_t* pHDevice)
{
    if (!pHDevice)
        TLThrow(TL_ERR_INVALID);
    DeviceContext& device = frame.FindDevice(DriverDeviceList(), *pHDevice);
    if (!device.pScanner || !device.pIoObject)
        TLThrow(TL_ERR_NO_DEVICE);
    frame.LockDevice();
    return device;
}

// Offsets of the dates that TLTestNVM writes, in the record of a format.
struct DateOffsets {
    size_t at[6];  // BornMonth, BornDay, BornYear, FirstScanMonth, FirstScanDay, FirstScanYear
};

// The two record types share these field names but may place them differently; taking the offsets
// by type lets TLTestNVM run one loop for either format.
template <class Record>
constexpr DateOffsets DatesOf()
{
    return {{offsetof(Record, BornMonth), offsetof(Record, BornDay), offsetof(Record, BornYear),
             offsetof(Record, FirstScanMonth), offsetof(Record, FirstScanDay), offsetof(Record, FirstScanYear)}};
}

uint16_t Host16At(const uint8_t* record, size_t offset)
{
    uint16_t v;
    std::memcpy(&v, record + offset, sizeof v);
    return v;
}

void SetHost16At(uint8_t* record, size_t offset, uint16_t value) { std::memcpy(record + offset, &value, sizeof value); }

// The block is big-endian: on a little-endian host month 12 is swapped to 0x0C00 and lands as the
// bytes 00 0C.
void SetBe16At(uint8_t* block, size_t offset, uint16_t value) { SetHost16At(block, offset, Swap16(value)); }

void SetBe32At(uint8_t* block, size_t offset, uint32_t value)
{
    const uint32_t v = Swap32(value);
    std::memcpy(block + offset, &v, sizeof v);
}

// The six calibration edges, which a new record keeps from the device's record.
struct Edges {
    // EdgesOf fills these by position and BuildInitialRecord reads them back by the same index, so
    // both must keep one order.
    int16_t values[6];
};

template <class Record>
Edges EdgesOf(const uint8_t* bytes)
{
    Record r;
    std::memcpy(&r, bytes, sizeof r);
    return {{r.LeadingEdgeFletbed, r.SideEdgeFletbed, r.LeadingEgdeADFFrontPage, r.SideEdgeADFFrontPage,
             r.LeadingEdgeADFRearPage, r.SideEdgeADFRearPage}};
}

// The record of a new device in host order: zero but for the edges, today's born date, the
// caller's serial number and service bytes, and the power settings.
template <class Record>
void BuildInitialRecord(uint8_t* out, int format, const Edges& edges, const platform::clock::LocalTime& today,
                        const NVMInitParameter& init, bool powerOffTimer)
{
    Record r;
    // Clearing the whole object first also zeroes any padding and each field not set below, so no
    // leftover stack bytes reach the device.
    std::memset(&r, 0, sizeof r);
    // Version is cut to one byte: formats 1 and 2 give 100 and 200, while a format 3 would give
    // 300 and be stored as 44. WriteNVMDataInternal compares this byte with format * 100 and would
    // refuse such a record.
    r.Version = static_cast<uint8_t>(format * 100);
    r.LeadingEdgeFletbed = edges.values[0];
    r.SideEdgeFletbed = edges.values[1];
    r.LeadingEgdeADFFrontPage = edges.values[2];
    r.SideEdgeADFFrontPage = edges.values[3];
    r.LeadingEdgeADFRearPage = edges.values[4];
    r.SideEdgeADFRearPage = edges.values[5];
    r.BornMonth = static_cast<uint16_t>(today.month);
    r.BornDay = static_cast<uint16_t>(today.day);
    r.BornYear = static_cast<uint16_t>(today.year);
    std::memcpy(r.SN, init.SN, sizeof r.SN);
    r.CCDType = init.CCDType;
    r.FunctionIndex = init.FunctionIndex;
    r.PowerSavingTime = 15;
    r.PowerOffTime = powerOffTimer ? 240 : 0;
    std::memcpy(out, &r, sizeof r);
}

// The imprinter's copy of the NVM: counters cleared, the print-head life set, the caller's serial
// number and today's date.
constexpr uint32_t kImprinterHeadLife = 112500000;

// Changes only its own fields in a block that already holds the imprinter's data; the other bytes
// go back as they were read. The last field ends at byte 118, so the block needs at least 119
// bytes. Numbers are stored big-endian: on a little-endian host the head life 112500000 becomes 06
// B4 9D 20 at bytes 25 to 28.
void FillImprinterNVMBlock(uint8_t* block, const NVMInitParameter& init, const platform::clock::LocalTime& today)
{
    std::memset(block + 17, 0, 8);
    SetBe32At(block, 25, kImprinterHeadLife);
    std::memset(block + 55, 0, 6);
    std::memcpy(block + 89, init.SN, sizeof init.SN);
    SetBe16At(block, 113, static_cast<uint16_t>(today.month));
    SetBe16At(block, 115, static_cast<uint16_t>(today.day));
    SetBe16At(block, 117, static_cast<uint16_t>(today.year));
}

}  // namespace

// The result 0 doubles as the test for an invalid tag. Tag 0 has to be stopped before the lookup,
// since tag - 1 would wrap round on an unsigned value.
uint32_t NVMTagValueWidth(uint32_t tag)
{
    return tag >= 1 && tag <= TL_NVM_TAG_LAST ? kTagShapes[tag - 1].valueWidth : 0;
}

// On success buffer holds four reply bytes and then the value in host order, so it needs room for
// both: 20 bytes for tag 1, 10 for tag 3, 5 for tag 8. On failure size is left unwritten. It takes
// no lock itself; the export that calls it already holds the device lock.
int32_t InternalReadNVMData_Tag(DeviceContext& context, uint32_t tag, uint8_t* buffer, size_t bufferSize,
                                uint32_t* size)
{
    LogPrintf(1, "=> InternalReadNVMData_Tag");
    int32_t status = TL_OK;
    const uint32_t width = NVMTagValueWidth(tag);
    if (width == 0 || !buffer || bufferSize < kTagHeaderSize + width) {
        status = TL_ERR_INVALID;
    } else if (context.pScanner->GetNVMFormat() == 1 && tag > kLastFormat1Tag) {
        LogPrintf(1, "Not support version 2 tag.");
        status = TL_ERR_INVALID;
    } else if (!context.pIoObject->ReadData(buffer, static_cast<uint32_t>(kTagHeaderSize + width), TagDataType(tag))) {
        status = CommandFailed(context);
    } else {
        ConvertTagValue(buffer + kTagHeaderSize, kTagShapes[tag - 1].conversion);
        if (size)
            *size = width;
    }
    LogPrintf(1, "<= InternalReadNVMData_Tag ret=%d", status);
    return status;
}

// The length sent comes from Type and the byte swap from the tag, so the caller has to pass a Type
// that fits the tag: tag 6 with Type 2 sends the header and one swapped 16-bit value, 6 bytes in
// all. The value must be readable for as many bytes as Type stands for.
int32_t InternalWriteNVMData_Tag(DeviceContext& context, uint32_t tag, int32_t type, const void* value)
{
    if (NVMTagValueWidth(tag) == 0 || !value)
        return TL_ERR_INVALID;
    if (context.pScanner->GetNVMFormat() == 1 && tag > kLastFormat1Tag) {
        LogPrintf(1, "Not support version 2 tag.");
        return TL_ERR_INVALID;
    }
    const uint32_t length = TypeLength(type);
    if (length == 0) {
        LogPrintf(1, "Unknow Type.");
        return TL_ERR_INVALID;
    }
    uint8_t block[kTagBlockSize] = {};
    std::memcpy(block + kTagHeaderSize, value, length);
    ConvertTagValue(block + kTagHeaderSize, kTagShapes[tag - 1].conversion);
    block[2] = 1;
    // Byte 3 counts the value only: Type 4 stores 16 here while 20 bytes are sent.
    block[3] = static_cast<uint8_t>(length);
    if (!context.pIoObject->SendData(block, static_cast<uint32_t>(kTagHeaderSize + length), TagDataType(tag)))
        return CommandFailed(context);
    return TL_OK;
}

// Gate for records that come from a caller: Version must be 100 on a format 1 device and 200 on a
// format 2 device. The offset is taken from NVMData for both formats, so Version has to stay at
// the same place in NVMData2.
bool CheckSendUserNVMData(const uint8_t* record, int format)
{
    LogPrintf(1, "=> CheckSendUserNVMData");
    const int version = record[offsetof(NVMData, Version)];
    bool ok = false;
    if (version != format * 100) {
        LogPrintf(1, " Version not match!");
    } else if (version != 100 && version != 200) {
        LogPrintf(1, "Not support user version = %d", version);
    } else {
        LogNVMRecordFields(record, format);
        ok = true;
    }
    LogPrintf(1, "<= CheckSendUserNVMData ret=%d", ok ? 1 : 0);
    return ok;
}

// The record is in host order and must be as long as NVMRecordSize gives for the format. An
// unknown format, a Version that does not match, another marker and a builder that returns 0 all
// end as length 0, and then nothing is sent.
int32_t WriteNVMDataInternal(DeviceContext& context, const uint8_t* record, int format, uint16_t marker)
{
    LogPrintf(1, "=> WriteNVMDataInternal");
    int32_t status = TL_OK;
    uint8_t block[kNVMFormat2WriteSize];
    const size_t recordSize = NVMRecordSize(format);
    // The block builder takes the format from the record and always writes the marker 20.
    const bool known = recordSize != 0 && record[offsetof(NVMData, Version)] == format * 100;
    const size_t length =
        known && marker == kNVMWriteMarker ? BuildNVMWriteBlock(record, recordSize, block, sizeof block) : 0;
    if (length == 0)
        status = TL_ERR_INVALID;
    else if (!context.pIoObject->SendData(block, static_cast<uint32_t>(length), kDataNvmWrite))
        status = CommandFailed(context);
    LogPrintf(1, "<= WriteNVMDataInternal ret=%d", status);
    return status;
}

// TL_NVM_TAG_RECORD reads the whole record, another tag one value without its header. If *ppRecord
// is null, a block is allocated from the driver's caller memory, to be released with TLMemFree.
// Otherwise the caller's own buffer is filled; its size is not passed in, so it must be large
// enough for what the tag returns.
extern "C" int32_t TLReadNVMData(uint32_t CallerId, int32_t* pHDevice, void** ppRecord, uint32_t Tag, int32_t Reserved)
{
    (void)CallerId;
    (void)Reserved;
    EntryText entry("TLReadNVMData", pHDevice);
    ExportFrame frame("TLReadNVMData", entry.text);
    return frame.Run([&]() -> int32_t {
        DeviceContext& device = FindLockedDevice(frame, pHDevice);
        LogPrintf(1, " Tag=%d", static_cast<int32_t>(Tag));
        if (Tag > TL_NVM_TAG_LAST) {
            LogPrintf(1, "Unknow Tag.");
            TLThrow(TL_ERR_INVALID);
        }
        if (!ppRecord)
            TLThrow(TL_ERR_INVALID);
        const uint8_t abilities = device.pScanner->InquiryByte(kInquiryNVMBits);
        uint8_t buffer[kNVMBufferSize] = {};
        const uint8_t* value = buffer;
        uint32_t size = 0;
        if (Tag == TL_NVM_TAG_RECORD) {
            if (!(abilities & kNVMReadRecord)) {
                LogPrintf(1, " Not support read whole NVRAM.");
                TLThrow(TL_ERR_INVALID);
            }
            int32_t formatX100 = 0;
            const int32_t status = InternalReadNVMData_Full(device, buffer, sizeof buffer, &formatX100, &size);
            if (status != TL_OK)
                TLThrow(status);
            // A longer record than the format's is cut: the caller's record is of the format's size.
            const size_t recordSize = NVMRecordSize(formatX100 / 100);
            if (size > recordSize)
                size = static_cast<uint32_t>(recordSize);
        } else {
            if (!(abilities & kNVMReadTag)) {
                LogPrintf(1, " Not support read specific tag NVRAM.");
                TLThrow(TL_ERR_INVALID);
            }
            const int32_t status = InternalReadNVMData_Tag(device, Tag, buffer, sizeof buffer, &size);
            if (status != TL_OK)
                TLThrow(status);
            value = buffer + kTagHeaderSize;
        }
        // The allocation waits until the read has succeeded, so a failed read leaves *ppRecord as
        // it was. Having no caller memory list counts as having no memory.
        if (!*ppRecord) {
            CallerMemoryList* memory = DriverCallerMemory();
            void* block = memory ? memory->Allocate(size) : nullptr;
            if (!block)
                throw std::bad_alloc();
            *ppRecord = block;
        }
        std::memcpy(*ppRecord, value, size);
        return TL_OK;
    });
}

extern "C" int32_t TLWriteNVMData(uint32_t CallerId, int32_t* pHDevice, uint32_t Tag, int32_t Type, const void* pData,
                                  int32_t WriteToDevice)
{
    (void)CallerId;
    EntryText entry("TLWriteNVMData", pHDevice);
    ExportFrame frame("TLWriteNVMData", entry.text);
    return frame.Run([&]() -> int32_t {
        DeviceContext& device = FindLockedDevice(frame, pHDevice);
        LogPrintf(1, " Tag=%d Type=%d WriteToDevice=%d", static_cast<int32_t>(Tag), Type, WriteToDevice);
        if (Tag > TL_NVM_TAG_LAST) {
            LogPrintf(1, "Unknow Tag.");
            TLThrow(TL_ERR_INVALID);
        }
        if (!pData)
            TLThrow(TL_ERR_INVALID);
        const uint8_t abilities = device.pScanner->InquiryByte(kInquiryNVMBits);
        if (Tag != TL_NVM_TAG_RECORD) {
            if (!(abilities & kNVMWriteTag)) {
                LogPrintf(1, " Not support write specific tag NVRAM.");
                TLThrow(TL_ERR_INVALID);
            }
            return InternalWriteNVMData_Tag(device, Tag, Type, pData);
        }
        if (!(abilities & kNVMWriteRecord)) {
            LogPrintf(1, " Not support write whole NVRAM.");
            TLThrow(TL_ERR_INVALID);
        }
        // The format comes from the scanner and not from the caller's record, so a record with
        // Version 200 is refused on a format 1 device. pData must hold the whole record of that
        // format.
        const int format = device.pScanner->GetNVMFormat();
        const auto* record = static_cast<const uint8_t*>(pData);
        if (!CheckSendUserNVMData(record, format))
            TLThrow(TL_ERR_INVALID);
        return WriteNVMDataInternal(device, record, format, kNVMWriteMarker);
    });
}

// The record is read and kept, written with its six dates replaced, read again and compared, then
// restored. If the first read fails, the test ends before anything has been written.
extern "C" int32_t TLTestNVM(uint32_t CallerId, int32_t* pHDevice)
{
    (void)CallerId;
    EntryText entry("TestNVM", pHDevice);
    ExportFrame frame("TestNVM", entry.text);
    return frame.Run([&]() -> int32_t {
        DeviceContext& device = FindLockedDevice(frame, pHDevice);
        uint8_t saved[kNVMBufferSize] = {};
        int32_t formatX100 = 0;
        uint32_t size = 0;
        int32_t status = InternalReadNVMData_Full(device, saved, sizeof saved, &formatX100, &size);
        if (status != TL_OK)
            return status;
        const int format = formatX100 / 100;
        const DateOffsets dates = format == 1 ? DatesOf<NVMData>() : DatesOf<NVMData2>();

        uint8_t test[kNVMBufferSize];
        std::memcpy(test, saved, sizeof test);
        // The dates become 1 to 6, from BornMonth 1 to FirstScanYear 6. As they all differ, two
        // fields that changed places would be noticed.
        for (uint16_t i = 0; i < 6; ++i)
            SetHost16At(test, dates.at[i], static_cast<uint16_t>(i + 1));
        status = WriteNVMDataInternal(device, test, format, kNVMWriteMarker);
        // A failed write skips the reading back but still goes on to the restore, since the state
        // of the record on the device is then unknown.
        if (status == TL_OK) {
            uint8_t readBack[kNVMBufferSize] = {};
            int32_t readFormat = 0;
            uint32_t readSize = 0;
            status = InternalReadNVMData_Full(device, readBack, sizeof readBack, &readFormat, &readSize);
            if (status == TL_OK) {
                // Only the dates are compared, not the rest of the record. A changed format fails
                // as well, because the offsets were chosen for the first one.
                for (size_t i = 0; i < 6; ++i)
                    if (readFormat != formatX100 || Host16At(readBack, dates.at[i]) != Host16At(test, dates.at[i]))
                        status = TL_ERR_DEVICE;
            }
        }
        // The device gets its record back whatever the test found; a failed restore leaves test dates
        // on it, which the caller must hear of when the test itself passed.
        const int32_t restored = WriteNVMDataInternal(device, saved, format, kNVMWriteMarker);
        return status != TL_OK ? status : restored;
    });
}

// Writes a new device record if the scanner's format is 1 or 2, then updates the imprinter's copy
// if its status is 1. Nothing is rolled back: a failure at the imprinter returns an error with the
// new device record already written.
extern "C" int32_t TLInitializeNVM(uint32_t CallerId, int32_t* pHDevice, const NVMInitParameter* pInit)
{
    (void)CallerId;
    ExportFrame frame("InitializeNVM");
    return frame.Run([&]() -> int32_t {
        DeviceContext& device = FindLockedDevice(frame, pHDevice);
        if (!pInit)
            TLThrow(TL_ERR_INVALID);
        if (pInit->Version != TL_RECORD_VERSION) {
            LogPrintf(1, "Not support version = %d", pInit->Version);
            TLThrow(TL_ERR_INVALID);
        }
        NVMInitParameter init;
        std::memcpy(&init, pInit, sizeof init);

        uint8_t current[kNVMBufferSize] = {};
        int32_t formatX100 = 0;
        uint32_t size = 0;
        // The old record has to be read before the new one is written, because the calibration
        // edges are taken from it.
        int32_t status = InternalReadNVMData_Full(device, current, sizeof current, &formatX100, &size);
        if (status != TL_OK)
            return status;
        // One reading of the clock serves both the record and the imprinter's block, so both bear
        // the same date even if midnight passes between the writes.
        const platform::clock::LocalTime today = platform::clock::NowLocal();

        const int format = device.pScanner->GetNVMFormat();
        if (format == 1 || format == 2) {
            // formatX100 tells the layout of the record that was read, format that of the one to
            // be written. If 100 was read and format is 2, the edges are taken from NVMData and
            // put into NVMData2.
            const Edges edges = formatX100 == 100 ? EdgesOf<NVMData>(current) : EdgesOf<NVMData2>(current);
            const bool powerOffTimer = device.pScanner->InquiryByte(kInquiryNVMBits) & kNVMPowerOffTimer;
            uint8_t record[kNVMBufferSize] = {};
            if (format == 1)
                BuildInitialRecord<NVMData>(record, format, edges, today, init, powerOffTimer);
            else
                BuildInitialRecord<NVMData2>(record, format, edges, today, init, powerOffTimer);
            status = WriteNVMDataInternal(device, record, format, kNVMWriteMarker);
            if (status != TL_OK)
                return status;
        }

        Imprinter* imprinter = device.pImprinter.get();
        if (imprinter && imprinter->byImprinterStatus == 1) {
            imprinter->GetImprinterInfo(nullptr);
            uint32_t length = 0;
            // The same length serves the read and the write, so the block goes back whole with
            // only the changed fields different.
            if (!imprinter->GetNVMBlockSize(&length))
                return CommandFailed(device);
            uint8_t block[kImprinterNVMMaxSize] = {};
            if (!device.pIoObject->ReadData(block, length, kDataImprinterNVM))
                return CommandFailed(device);
            FillImprinterNVMBlock(block, init, today);
            if (!device.pIoObject->SendData(block, length, kDataImprinterNVM))
                return CommandFailed(device);
        }
        return TL_OK;
    });
}
