// The two device layouts of the NVM record, as one table of field offsets.
#include "sim/Nvm.h"

#include <cstring>
#include <stdexcept>

#include "sim/Bytes.h"

namespace scansim {

namespace {

// Converts between the NVM record struct and its device bytes in either format. A single table
// pairs each field with its two offsets, and encoding and decoding both walk it with a visitor
// that picks one offset and skips absent fields. Overloads of put and get chosen by the field's
// type settle width and byte order, so changing a field's type also changes how many bytes it
// occupies in the record.
constexpr int kAbsent = -1;

// Calls visit(field, offset in format 1, offset in format 2) for every field; kAbsent marks a field
// that the format does not hold.
template <class Record, class Visit>
void forEachField(Record& r, Visit&& visit)
{
    // Fields present in both formats lie one byte later in format 2, because its size value takes
    // bytes 3 and 4 where format 1 needs byte 3 alone.
    visit(r.padScanCount, 4, 5);
    visit(r.adfSingleScanCount, 8, 9);
    visit(r.adfDuplexScanCount, 12, 13);
    visit(r.flatbedScanCount, 16, 17);
    visit(r.leadingEdgeFlatbed, 20, 21);
    visit(r.sideEdgeFlatbed, 22, 23);
    visit(r.leadingEdgeAdfFront, 24, 25);
    visit(r.sideEdgeAdfFront, 26, 27);
    visit(r.leadingEdgeAdfRear, 28, 29);
    visit(r.sideEdgeAdfRear, 30, 31);
    visit(r.bornMonth, 32, 33);
    visit(r.bornDay, 34, 35);
    visit(r.bornYear, 36, 37);
    visit(r.firstScanMonth, 38, 39);
    visit(r.firstScanDay, 40, 41);
    visit(r.firstScanYear, 42, 43);
    visit(r.verticalMagnification, 44, 45);
    visit(r.horizontalMagnification, 46, 47);
    visit(r.ccdType, 48, 49);
    visit(r.scanSpeed, 49, 50);
    visit(r.serialNumber, 50, 51);
    visit(r.powerSavingTime, 74, 75);
    // The two-byte field before this ends at 75 in format 1, so byte 76 belongs to no field:
    // encoding leaves it zero and decoding ignores it.
    visit(r.rollerCount, 77, 78);
    visit(r.multifeedCount, 81, 82);
    visit(r.jamCount, 85, 86);
    visit(r.identifyInfo, 90, 91);
    visit(r.formalName, 106, 107);
    visit(r.serviceByte, 122, 123);
    visit(r.preFeed, 123, 124);
    visit(r.preFeedTime, 124, 125);
    visit(r.functionIndex, 125, 126);
    visit(r.powerOffTime, 126, 127);
    visit(r.powerOnTime, 128, 129);
    // In format 1 the power-on time fills bytes 128 to 131, the end of the 132-byte record, so
    // nothing from here on has room there.
    visit(r.reverseRollerCount, kAbsent, 133);
    visit(r.pickupRollerCount, kAbsent, 137);
    visit(r.padLife, kAbsent, 141);
    visit(r.reverseRollerLife, kAbsent, 145);
    visit(r.pickupRollerLife, kAbsent, 149);
    visit(r.erpSettingTime, kAbsent, 153);
    visit(r.adfRollerLife, kAbsent, 155);
    visit(r.frictionRollerCount, kAbsent, 159);
    visit(r.frictionRollerLife, kAbsent, 163);
    visit(r.lowInkCartridgeWarning, kAbsent, 167);
    visit(r.cleanCounter, kAbsent, 168);
}

void put(uint8_t* p, uint8_t v) { *p = v; }
void put(uint8_t* p, uint16_t v) { detail::putBe16(p, v); }
// Negative values travel as two's complement: -1 is stored as FF FF, and the matching get casts it
// back to -1.
void put(uint8_t* p, int16_t v) { detail::putBe16(p, static_cast<uint16_t>(v)); }
void put(uint8_t* p, uint32_t v) { detail::putBe32(p, v); }
// Copies all N characters without adding or looking for a terminator, so text that fills the array
// has none.
template <std::size_t N>
void put(uint8_t* p, const std::array<char, N>& v)
{
    std::memcpy(p, v.data(), N);
}

void get(const uint8_t* p, uint8_t& v) { v = *p; }
void get(const uint8_t* p, uint16_t& v) { v = detail::getBe16(p); }
void get(const uint8_t* p, int16_t& v) { v = static_cast<int16_t>(detail::getBe16(p)); }
void get(const uint8_t* p, uint32_t& v) { v = detail::getBe32(p); }
template <std::size_t N>
void get(const uint8_t* p, std::array<char, N>& v)
{
    std::memcpy(v.data(), p, N);
}

void checkFormat(int format)
{
    if (format != 1 && format != 2)
        throw std::invalid_argument("scansim: NVM format must be 1 or 2");
}

}  // namespace

std::size_t nvmRecordSize(int format)
{
    return format == 1 ? kNvmFormat1Size : format == 2 ? kNvmFormat2Size : 0;
}

std::vector<uint8_t> encodeNvm(const NvmRecord& record, int format)
{
    checkFormat(format);
    std::vector<uint8_t> bytes(nvmRecordSize(format), 0);
    bytes[2] = static_cast<uint8_t>(format);
    if (format == 1)
        bytes[3] = static_cast<uint8_t>(kNvmFormat1Size);
    else
        detail::putBe16(&bytes[3], static_cast<uint16_t>(kNvmFormat2Size));
    forEachField(record, [&](const auto& field, int offset1, int offset2) {
        const int offset = format == 1 ? offset1 : offset2;
        // Encoding to format 1 drops the format-2 fields without an error.
        if (offset != kAbsent)
            put(&bytes[static_cast<std::size_t>(offset)], field);
    });
    return bytes;
}

NvmRecord decodeNvm(std::span<const uint8_t> bytes, int format)
{
    // Has to come before the size check: nvmRecordSize answers 0 for an unknown format, and any
    // input would then be long enough.
    checkFormat(format);
    // Longer input is accepted and its tail ignored. The format argument alone picks the offsets;
    // byte 2 is not consulted.
    if (bytes.size() < nvmRecordSize(format))
        throw std::invalid_argument("scansim: NVM bytes shorter than the record");
    NvmRecord record;
    forEachField(record, [&](auto& field, int offset1, int offset2) {
        const int offset = format == 1 ? offset1 : offset2;
        // Fields absent from the format keep their default of zero, so a record passed through
        // format 1 comes back without its format-2 values.
        if (offset != kAbsent)
            get(&bytes[static_cast<std::size_t>(offset)], field);
    });
    return record;
}

}  // namespace scansim
