// NVM values read and written one tag at a time, each tag a field of the record the device holds.
#include <cstring>

#include "sim/Bytes.h"
#include "sim/Device.h"

namespace scansim::detail {

namespace {

constexpr std::size_t kTagHeader = 4;
constexpr int kAbsent = -1;

struct TagField {
    uint8_t width;  // bytes of the value
    int offset1;    // where the value lies in a format-1 record, or kAbsent
    int offset2;    // in a format-2 record
};

// Tag n at index n - 1. Tag 3 is the first-scan date and tag 6 the power-saving time; the others are
// this device's choice among the record's fields of the same width, the format-2 ones in record order.
constexpr TagField kTags[] = {
    {16, 90, 91},       // 1 identify info
    {16, 106, 107},     // 2 formal name
    {6, 38, 39},        // 3 first-scan month, day, year
    {4, 77, 78},        // 4 roller count
    {4, 128, 129},      // 5 power-on time
    {2, 74, 75},        // 6 power-saving time
    {2, 126, 127},      // 7 power-off time
    {1, 123, 124},      // 8 pre-feed
    {1, 124, 125},      // 9 pre-feed time
    {4, 4, 5},          // 10 pad scan count
    {4, kAbsent, 133},  // 11 reverse roller count
    {4, kAbsent, 137},  // 12 pick-up roller count
    {4, kAbsent, 141},  // 13 pad life
    {4, kAbsent, 145},  // 14 reverse roller life
    {4, kAbsent, 149},  // 15 pick-up roller life
    {2, kAbsent, 153},  // 16 ERP setting time
    {4, kAbsent, 155},  // 17 feeder roller life
    {4, kAbsent, 159},  // 18 friction roller count
    {4, kAbsent, 163},  // 19 friction roller life
    {1, kAbsent, 167},  // 20 low-ink warning
    {4, kAbsent, 168},  // 21 clean counter
};
static_assert(std::size(kTags) == datatype::kNvmTagLast - datatype::kNvmTagFirst + 1);

// The format of a record the device can address field by field, else 0.
int recordFormat(const std::vector<uint8_t>& nvm)
{
    if (nvm.size() < 3)
        return 0;
    const int format = nvm[2];
    return nvmRecordSize(format) != 0 && nvm.size() >= nvmRecordSize(format) ? format : 0;
}

// The tag's field in the device's record, or null when the record does not hold it.
const TagField* fieldOf(uint16_t dataType, const std::vector<uint8_t>& nvm, std::size_t& offset)
{
    const TagField& field = kTags[dataType - datatype::kNvmTagFirst];
    const int format = recordFormat(nvm);
    const int at = format == 1 ? field.offset1 : format == 2 ? field.offset2 : kAbsent;
    if (at == kAbsent)
        return nullptr;
    offset = static_cast<std::size_t>(at);
    return &field;
}

}  // namespace

bool Device::isNvmTag(uint16_t dataType)
{
    return dataType >= datatype::kNvmTagFirst && dataType <= datatype::kNvmTagLast;
}

void Device::readNvmTag(const Framing& framing)
{
    const uint16_t type = getBe16(&ex_.block[3]);
    std::size_t offset = 0;
    const TagField* field = can(ability::kReadNvmTags) ? fieldOf(type, nvm_, offset) : nullptr;
    if (field == nullptr) {
        ex_.check = sense::invalidField();
        return;
    }
    if (framing.length != kTagHeader + field->width) {
        ex_.check = sense::lengthError();
        return;
    }
    std::array<uint8_t, kTagHeader + 16> reply{};
    reply[2] = 1;
    reply[3] = field->width;
    std::memcpy(&reply[kTagHeader], &nvm_[offset], field->width);
    answerCopy(std::span(reply).first(kTagHeader + field->width), framing.length);
}

void Device::sendNvmTag(const Framing& framing)
{
    const uint16_t type = getBe16(&ex_.block[3]);
    std::size_t offset = 0;
    const TagField* field = can(ability::kWriteNvmTags) ? fieldOf(type, nvm_, offset) : nullptr;
    if (field == nullptr) {
        ex_.check = sense::invalidField();
        return;
    }
    if (framing.length != kTagHeader + field->width) {
        ex_.check = sense::lengthError();
        return;
    }
    ex_.outAction = OutAction::NvmTagWrite;
    outData_.reserve(kTagHeader + field->width);
}

void Device::writeNvmTag()
{
    const uint16_t type = getBe16(&ex_.block[3]);
    std::size_t offset = 0;
    const TagField* field = fieldOf(type, nvm_, offset);
    if (field == nullptr || !outCarriesControlId() || outData_[2] != 1 || outData_[3] != field->width) {
        ex_.check = sense::invalidValue();
        return;
    }
    std::memcpy(&nvm_[offset], &outData_[kTagHeader], field->width);
}

}  // namespace scansim::detail
