// The NVM record: the read from the device, the field-by-field conversion of both formats, and the
// write block.
#include "lld/device/NVMRecord.h"

#include <cstring>
#include <span>
#include <string>

#include "include/TLDrv.h"
#include "lld/device/ByteOrder.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/Log.h"

namespace {

// Reads the NVM record from the device, turns it into host order and builds the block that carries
// it back. One table per format lists the fields with name, offset, size and kind; conversion,
// logging and block building all loop over these tables, so layout knowledge sits in one place.
// InternalReadNVMData_Full reads the header, learns format and size, reads the whole record, then
// converts and logs it. BuildNVMWriteBlock takes such a converted record, since it finds the
// format in the Version value that the conversion sets. The functions keep no state between calls.
enum class FieldKind { Byte, U16, I16, U32, Text };

struct NVMField {
    const char* name;
    size_t offset;
    // Bounds the search for a Text field's end; the numeric kinds take their width from kind
    // instead.
    size_t size;
    FieldKind kind;
};

// Name, offset and size all come from the struct member, so only the kind is stated by hand and
// must match the member's width.
#define NVM_FIELD(Record, field, kind) NVMField{#field, offsetof(Record, field), sizeof(Record::field), FieldKind::kind}

// CtrlID, Version and Size must stay the first three entries, because BuildNVMWriteBlock skips
// them by position. The order of the rest only sets the order of the log lines. A multi-byte field
// left out of the table would be neither swapped nor logged.
const NVMField kFormat1Fields[] = {
    NVM_FIELD(NVMDataFormat1, CtrlID, U16),
    NVM_FIELD(NVMDataFormat1, Version, Byte),
    NVM_FIELD(NVMDataFormat1, Size, Byte),
    NVM_FIELD(NVMDataFormat1, PadScanCount, U32),
    NVM_FIELD(NVMDataFormat1, ADFSingleModeScanCount, U32),
    NVM_FIELD(NVMDataFormat1, ADFDuplexModeScanCount, U32),
    NVM_FIELD(NVMDataFormat1, FlatbedScanCount, U32),
    NVM_FIELD(NVMDataFormat1, LeadingEdgeFletbed, I16),
    NVM_FIELD(NVMDataFormat1, SideEdgeFletbed, I16),
    NVM_FIELD(NVMDataFormat1, LeadingEgdeADFFrontPage, I16),
    NVM_FIELD(NVMDataFormat1, SideEdgeADFFrontPage, I16),
    NVM_FIELD(NVMDataFormat1, LeadingEdgeADFRearPage, I16),
    NVM_FIELD(NVMDataFormat1, SideEdgeADFRearPage, I16),
    NVM_FIELD(NVMDataFormat1, BornMonth, U16),
    NVM_FIELD(NVMDataFormat1, BornDay, U16),
    NVM_FIELD(NVMDataFormat1, BornYear, U16),
    NVM_FIELD(NVMDataFormat1, FirstScanMonth, U16),
    NVM_FIELD(NVMDataFormat1, FirstScanDay, U16),
    NVM_FIELD(NVMDataFormat1, FirstScanYear, U16),
    NVM_FIELD(NVMDataFormat1, VerticalMagnification, U16),
    NVM_FIELD(NVMDataFormat1, HorizontalMagnification, U16),
    NVM_FIELD(NVMDataFormat1, CCDType, Byte),
    NVM_FIELD(NVMDataFormat1, ScanSpeed, Byte),
    NVM_FIELD(NVMDataFormat1, SN, Text),
    NVM_FIELD(NVMDataFormat1, PowerSavingTime, U16),
    NVM_FIELD(NVMDataFormat1, RollerCount, U32),
    NVM_FIELD(NVMDataFormat1, MultifeedCount, U32),
    NVM_FIELD(NVMDataFormat1, JamCount, U32),
    NVM_FIELD(NVMDataFormat1, IdentifyInfo, Text),
    NVM_FIELD(NVMDataFormat1, FormalName, Text),
    NVM_FIELD(NVMDataFormat1, byte122, Byte),
    NVM_FIELD(NVMDataFormat1, PreFeed, Byte),
    NVM_FIELD(NVMDataFormat1, PreFeedTime, Byte),
    NVM_FIELD(NVMDataFormat1, FunctionIndex, Byte),
    NVM_FIELD(NVMDataFormat1, PowerOffTime, U16),
    NVM_FIELD(NVMDataFormat1, PowerOnTime, U32),
};

// The same first-three rule holds here. Size takes two bytes in this format, so PadScanCount
// starts at offset 5 instead of 4.
const NVMField kFormat2Fields[] = {
    NVM_FIELD(NVMDataFormat2, CtrlID, U16),
    NVM_FIELD(NVMDataFormat2, Version, Byte),
    NVM_FIELD(NVMDataFormat2, Size, U16),
    NVM_FIELD(NVMDataFormat2, PadScanCount, U32),
    NVM_FIELD(NVMDataFormat2, ADFSingleModeScanCount, U32),
    NVM_FIELD(NVMDataFormat2, ADFDuplexModeScanCount, U32),
    NVM_FIELD(NVMDataFormat2, FlatbedScanCount, U32),
    NVM_FIELD(NVMDataFormat2, LeadingEdgeFletbed, I16),
    NVM_FIELD(NVMDataFormat2, SideEdgeFletbed, I16),
    NVM_FIELD(NVMDataFormat2, LeadingEgdeADFFrontPage, I16),
    NVM_FIELD(NVMDataFormat2, SideEdgeADFFrontPage, I16),
    NVM_FIELD(NVMDataFormat2, LeadingEdgeADFRearPage, I16),
    NVM_FIELD(NVMDataFormat2, SideEdgeADFRearPage, I16),
    NVM_FIELD(NVMDataFormat2, BornMonth, U16),
    NVM_FIELD(NVMDataFormat2, BornDay, U16),
    NVM_FIELD(NVMDataFormat2, BornYear, U16),
    NVM_FIELD(NVMDataFormat2, FirstScanMonth, U16),
    NVM_FIELD(NVMDataFormat2, FirstScanDay, U16),
    NVM_FIELD(NVMDataFormat2, FirstScanYear, U16),
    NVM_FIELD(NVMDataFormat2, VerticalMagnification, U16),
    NVM_FIELD(NVMDataFormat2, HorizontalMagnification, U16),
    NVM_FIELD(NVMDataFormat2, CCDType, Byte),
    NVM_FIELD(NVMDataFormat2, ScanSpeed, Byte),
    NVM_FIELD(NVMDataFormat2, SN, Text),
    NVM_FIELD(NVMDataFormat2, PowerSavingTime, U16),
    NVM_FIELD(NVMDataFormat2, RollerCount, U32),
    NVM_FIELD(NVMDataFormat2, MultifeedCount, U32),
    NVM_FIELD(NVMDataFormat2, JamCount, U32),
    NVM_FIELD(NVMDataFormat2, IdentifyInfo, Text),
    NVM_FIELD(NVMDataFormat2, FormalName, Text),
    NVM_FIELD(NVMDataFormat2, byte123, Byte),
    NVM_FIELD(NVMDataFormat2, PreFeed, Byte),
    NVM_FIELD(NVMDataFormat2, PreFeedTime, Byte),
    NVM_FIELD(NVMDataFormat2, FunctionIndex, Byte),
    NVM_FIELD(NVMDataFormat2, PowerOffTime, U16),
    NVM_FIELD(NVMDataFormat2, PowerOnTime, U32),
    NVM_FIELD(NVMDataFormat2, ReverseRollerCount, U32),
    NVM_FIELD(NVMDataFormat2, PickupRollerCount, U32),
    NVM_FIELD(NVMDataFormat2, PadLife, U32),
    NVM_FIELD(NVMDataFormat2, ReverseRollerLife, U32),
    NVM_FIELD(NVMDataFormat2, PickupRollerLife, U32),
    NVM_FIELD(NVMDataFormat2, ERPSettingTime, U16),
    NVM_FIELD(NVMDataFormat2, ADFRollerLife, U32),
    NVM_FIELD(NVMDataFormat2, FrictionRollerCount, U32),
    NVM_FIELD(NVMDataFormat2, FrictionRollerLife, U32),
    NVM_FIELD(NVMDataFormat2, LowInkCartridgeWarning, Byte),
    NVM_FIELD(NVMDataFormat2, CleanCounter, U32),
};

#undef NVM_FIELD

// The span points into the static tables, so it stays valid. An unknown format gives an empty
// span, over which the loops do nothing.
std::span<const NVMField> FieldsOf(int format)
{
    if (format == 1)
        return kFormat1Fields;
    if (format == 2)
        return kFormat2Fields;
    return {};
}

// Swaps every multi-byte field at its offset plus shift.
void SwapFields(uint8_t* bytes, std::span<const NVMField> fields, size_t shift)
{
    // Byte and Text fields have no byte order and stay as they are. Swapping is its own inverse,
    // so the same loop serves reading and writing.
    for (const NVMField& f : fields) {
        if (f.kind == FieldKind::U16 || f.kind == FieldKind::I16)
            Swap16InPlace(bytes + f.offset + shift);
        else if (f.kind == FieldKind::U32)
            Swap32InPlace(bytes + f.offset + shift);
    }
}

}  // namespace

// Callers also use the 0 as their test for an unknown format.
size_t NVMRecordSize(int format)
{
    return format == 1 ? kNVMFormat1Size : format == 2 ? kNVMFormat2Size : 0;
}

void LogNVMRecordFields(const uint8_t* record, int format)
{
    for (const NVMField& f : FieldsOf(format)) {
        const uint8_t* p = record + f.offset;
        switch (f.kind) {
        case FieldKind::Byte:
            LogPrintf(1, "NVMData.%s = %i", f.name, *p);
            break;
        case FieldKind::U16: {
            uint16_t v;
            // Copied out rather than read through a cast pointer, since a field may sit at an
            // unaligned offset.
            std::memcpy(&v, p, sizeof v);
            LogPrintf(1, "NVMData.%s = %i", f.name, v);
            break;
        }
        case FieldKind::I16: {
            // The signed type keeps negative values: the bits 0xFFFE log as -2, where U16 would
            // give 65534.
            int16_t v;
            std::memcpy(&v, p, sizeof v);
            LogPrintf(1, "NVMData.%s = %i", f.name, v);
            break;
        }
        case FieldKind::U32: {
            int32_t v;
            std::memcpy(&v, p, sizeof v);
            LogPrintf(1, "NVMData.%s = %i", f.name, v);
            break;
        }
        case FieldKind::Text: {
            // A text need not be terminated within its field.
            const std::string text(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), f.size));
            LogPrintf(1, "NVMData.%s = %s", f.name, text.c_str());
            break;
        }
        }
    }
}

bool ConvertNVMFromDevice(uint8_t* record, size_t size, int format)
{
    const size_t length = NVMRecordSize(format);
    // Bytes beyond the format's length are accepted and left unconverted.
    if (length == 0 || !record || size < length)
        return false;
    // Must run only once per record read, as a second pass would swap the fields back.
    SwapFields(record, FieldsOf(format), 0);
    // Version follows the two-byte CtrlID in both formats, so the format 1 offset serves for
    // either. The largest value, 200, still fits the byte.
    record[offsetof(NVMDataFormat1, Version)] = static_cast<uint8_t>(format * 100);
    return true;
}

size_t BuildNVMWriteBlock(const uint8_t* record, size_t recordSize, uint8_t* block, size_t blockSize)
{
    // The Version byte must lie within the record before it can be read to choose the format.
    if (!record || recordSize <= offsetof(NVMDataFormat1, Version))
        return 0;
    // 100 gives 1 and 200 gives 2. A record still holding the device's own 1 or 2 gives 0 and is
    // refused below.
    const int format = record[offsetof(NVMDataFormat1, Version)] / 100;
    const size_t length = NVMRecordSize(format);
    const size_t blockLength = format == 1 ? kNVMFormat1WriteSize : kNVMFormat2WriteSize;
    // An unknown format has been given format 2's block length above, but its record length of 0
    // ends the call here, before the block is touched.
    if (length == 0 || recordSize < length || !block || blockSize < blockLength)
        return 0;
    // The fields after the record's own header, two bytes further on.
    const size_t headerSize = format == 1 ? offsetof(NVMDataFormat1, PadScanCount) : offsetof(NVMDataFormat2, PadScanCount);
    // The block is cleared before the record is copied, so the two buffers must not overlap.
    std::memset(block, 0, blockLength);
    // Format 1 copies 128 bytes from offset 4 to 6, ending at 134; format 2 copies 256 bytes from
    // 5 to 7, ending at 263. Both fill the block exactly.
    std::memcpy(block + headerSize + 2, record + headerSize, length - headerSize);
    std::span<const NVMField> fields = FieldsOf(format);
    // The swap works on the copy, so the caller's record stays in host order. The three header
    // fields are skipped because they do not move by two bytes and are written separately below.
    SwapFields(block, fields.subspan(3), 2);

    uint16_t ctrlId;
    std::memcpy(&ctrlId, record, sizeof ctrlId);
    ctrlId = Swap16(ctrlId);
    std::memcpy(block, &ctrlId, sizeof ctrlId);
    // The block carries the plain format number, 1 or 2, not the 100 or 200 of the host record.
    block[2] = static_cast<uint8_t>(format);
    const uint16_t marker = Swap16(20);
    if (format == 1) {
        // The size is that of the block, 134, not the record's 132, and fits one byte.
        block[3] = static_cast<uint8_t>(blockLength);
        std::memcpy(block + 4, &marker, sizeof marker);
    } else {
        // 263 needs two bytes, sent as 1 and 7, which puts the marker at offset 5 instead of 4.
        const uint16_t size = Swap16(static_cast<uint16_t>(blockLength));
        std::memcpy(block + 3, &size, sizeof size);
        std::memcpy(block + 5, &marker, sizeof marker);
    }
    return blockLength;
}

// Each step runs only if the one before it succeeded, and every outcome leaves through the one log
// line and return at the end. On failure the two outputs are not written, though the buffer may
// already hold device bytes.
int32_t InternalReadNVMData_Full(DeviceContext& context, uint8_t* buffer, size_t bufferSize, int32_t* formatX100,
                                 uint32_t* size)
{
    LogPrintf(1, "=> InternalReadNVMData_Full");
    IoObject* io = context.pIoObject.get();
    // A failed read's code is the device's last error; never 0, so that it cannot look successful.
    auto readFailed = [&]() {
        // Uses io without a test, so it may be called only in the branches after the null check.
        context.lLastIoError = io->lLastError;
        int32_t code = TL_OK;
        GetLastDeviceError(context, nullptr, &code);
        return code != TL_OK ? code : TL_ERR_DEVICE;
    };

    int32_t status = TL_OK;
    int format = 0;
    uint32_t recordSize = 0;
    if (!io) {
        status = TL_ERR_NO_DEVICE;
    } else if (!buffer || bufferSize < kNVMHeaderSize) {
        status = TL_ERR_INVALID;
    } else if (!io->ReadData(buffer, kNVMHeaderSize, kDataNvmRecord)) {
        status = readFailed();
    } else {
        // Still the device's own number here, 1 or 2; the conversion multiplies it by 100 later.
        format = buffer[2];
        if (format == 1) {
            recordSize = buffer[3];
        } else if (format == 2) {
            // The size starts at the odd offset 3, high byte first: bytes 1 and 5 give 261.
            uint16_t wire;
            std::memcpy(&wire, buffer + 3, sizeof wire);
            recordSize = Swap16(wire);
        }
        LogPrintf(1, "FW NVM version = %d , size = %d", format, static_cast<int>(recordSize));
        const size_t capacity = bufferSize < kNVMBufferSize ? bufferSize : kNVMBufferSize;
        // Tested before the size: an unknown format leaves recordSize at 0 and has a record length
        // of 0, so it would pass the range test below.
        if (format != 1 && format != 2) {
            LogPrintf(1, "FW return unknowed version.");
            status = TL_ERR_DEVICE;
        } else if (recordSize < NVMRecordSize(format) || recordSize > capacity) {
            LogPrintf(1, "FW NVM size %d out of range %d to %d", static_cast<int>(recordSize),
                      static_cast<int>(NVMRecordSize(format)), static_cast<int>(capacity));
            // This also covers a caller's buffer that holds the header but not the record.
            status = TL_ERR_DEVICE;
        } else if (!io->ReadData(buffer, recordSize, kDataNvmRecord)) {
            // The second read fills the buffer from its start again, so the header bytes of the
            // first read may be overwritten by now.
            status = readFailed();
        } else {
            // The result needs no test: the format is 1 or 2, the buffer is not null and
            // recordSize covers the record. Logging comes after, as it expects host order.
            ConvertNVMFromDevice(buffer, recordSize, format);
            LogNVMRecordFields(buffer, format);
            if (formatX100)
                *formatX100 = format * 100;
            // This is the size the device reported, which may exceed the format's own length.
            if (size)
                *size = recordSize;
        }
    }
    LogPrintf(1, "<= InternalReadNVMData_Full ret=%d", status);
    return status;
}
