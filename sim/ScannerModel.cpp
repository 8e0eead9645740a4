// Inquiry page 0 laid out from a scanner model: fixed fields first, then the texts and tables they point to.
#include "sim/ScannerModel.h"

#include <cstring>
#include <stdexcept>

#include "sim/Bytes.h"

namespace scansim {

namespace {

constexpr unsigned kFirstAbilityByte = 88;
constexpr unsigned kLastAbilityByte = 102;
constexpr unsigned kMinimumResolutionByte = 94;
constexpr unsigned kJpegFormByte = 96;
constexpr unsigned kGammaByte = 120;

// Where the texts and tables sit; the fixed fields end at byte 124.
constexpr std::size_t kVendorAt = 128, kVendorField = 24;
// The areas lie back to back, so a changed field size moves those after it: 128 + 24 = 152, 152 +
// 32 = 184, 184 + 16 = 200, and the halftone count plus 8 codes ends at 209.
constexpr std::size_t kModelAt = 152, kModelField = 32;
constexpr std::size_t kFirmwareAt = 184, kFirmwareField = 16;
constexpr std::size_t kHalftonesAt = 200;
constexpr std::size_t kLongPagesAt = 209;
constexpr std::size_t kMaxListEntries = 8;
constexpr std::size_t kLongPageRow = 6;
// A full long-page table ends at 209 + 1 + 8 * 6 = 258, within the 265 bytes of the page.
static_assert(kLongPagesAt + 1 + kMaxListEntries * kLongPageRow <= kInquiryPageSize);

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("scansim: inquiry page: " + what); }

// Relies on the page being zero-filled: only the characters are copied, and the size check leaves
// at least one zero byte behind them as terminator.
void putText(std::vector<uint8_t>& page, std::size_t at, std::size_t field, const std::string& text, const char* name)
{
    if (text.size() >= field)
        refuse(std::string(name) + " text longer than " + std::to_string(field - 1) + " characters");
    // An embedded NUL would end the text early for a reader that stops at the first zero.
    if (text.find('\0') != std::string::npos)
        refuse(std::string(name) + " text holds a NUL");
    std::memcpy(&page[at], text.data(), text.size());
}

void putBe24(uint8_t* p, uint32_t v, const char* name)
{
    if (v > 0xFFFFFF)
        refuse(std::string(name) + " beyond 24 bits");
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

void putExtent(uint8_t* p, const Extent& e, const char* name)
{
    putBe24(p, e.width, name);
    putBe24(p + 3, e.length, name);
}

}  // namespace

// Decides which bits set() accepts. Bytes 94-95 and bits 0-1 of byte 96 lie inside the 88 to 102
// range but carry numbers, so they are excluded before the range test.
bool AbilitySet::holds(Ability a)
{
    const unsigned byte = abilityByte(a);
    const unsigned bit = abilityBitIndex(a);
    if (byte == kMinimumResolutionByte || byte == kMinimumResolutionByte + 1)
        return false;
    if (byte == kJpegFormByte)
        return bit >= 2;
    if (byte == kGammaByte)
        return bit < 4;
    return byte >= kFirstAbilityByte && byte <= kLastAbilityByte;
}

AbilitySet& AbilitySet::set(Ability a, bool on)
{
    // Checked before indexing, since a byte outside 88 to 102 other than 120 would fall outside
    // bytes88_.
    if (!holds(a))
        throw std::invalid_argument("scansim: not an ability bit");
    const unsigned byte = abilityByte(a);
    uint8_t& target = byte == kGammaByte ? low120_ : bytes88_[byte - kFirstAbilityByte];
    const auto mask = static_cast<uint8_t>(1u << abilityBitIndex(a));
    target = static_cast<uint8_t>(on ? target | mask : target & ~mask);
    return *this;
}

bool AbilitySet::test(Ability a) const { return holds(a) && ((byte(abilityByte(a)) >> abilityBitIndex(a)) & 1); }

// Bytes 94 and 95 have slots in bytes88_ that stay zero because set() refuses their bits.
uint8_t AbilitySet::byte(unsigned pageByte) const
{
    if (pageByte == kGammaByte)
        return low120_;
    if (pageByte < kFirstAbilityByte || pageByte > kLastAbilityByte)
        return 0;
    return bytes88_[pageByte - kFirstAbilityByte];
}

AbilitySet ScannerModel::defaultAbilities()
{
    AbilitySet set;
    set.set(ability::kReadNvmRecord).set(ability::kWriteNvmRecord);
    set.set(ability::kReadNvmTags).set(ability::kWriteNvmTags);
    set.set(ability::kJpeg);
    return set;
}

// Any setting that does not fit throws, so a caller never gets a partly filled page.
std::vector<uint8_t> buildInquiryPage(const ScannerModel& m)
{
    using detail::putBe16;
    std::vector<uint8_t> page(kInquiryPageSize, 0);
    page[2] = 2;
    putBe16(&page[3], static_cast<uint16_t>(kInquiryPageSize));

    putText(page, kVendorAt, kVendorField, m.vendor, "vendor");
    putText(page, kModelAt, kModelField, m.model, "model");
    putText(page, kFirmwareAt, kFirmwareField, m.firmware, "firmware");
    putBe16(&page[8], kVendorAt);
    putBe16(&page[10], kModelAt);
    putBe16(&page[12], kFirmwareAt);

    putBe16(&page[16], m.baseResolution);
    putExtent(&page[18], m.flatbedMax, "flatbed size");
    putExtent(&page[24], m.feederMax, "feeder size");
    putExtent(&page[30], m.minimum, "minimum size");

    if (m.longPages.size() > kMaxListEntries)
        refuse("more than 8 long-page rows");
    // With no rows the offset at bytes 48-49 stays zero; otherwise it points to a count byte
    // followed by rows of 6 bytes.
    if (!m.longPages.empty()) {
        putBe16(&page[48], kLongPagesAt);
        page[kLongPagesAt] = static_cast<uint8_t>(m.longPages.size());
        uint8_t* row = &page[kLongPagesAt + 1];
        for (const LongPage& lp : m.longPages) {
            row[0] = lp.key;
            row[1] = lp.divisor;
            detail::putBe32(&row[2], lp.length);
            row += kLongPageRow;
        }
    }

    // The default model's types make 0x01188F, stored as 01 18 8F.
    putBe24(&page[51], m.imageTypes, "image types");
    putBe16(&page[54], m.sources);
    putBe16(&page[56], m.channels);
    putBe16(&page[58], m.opticalResolution);
    putBe16(&page[60], m.maxFeederYResolution);
    putBe16(&page[62], m.maxFlatbedYResolution);

    if (m.halftones.size() > kMaxListEntries)
        refuse("more than 8 halftone patterns");
    if (!m.halftones.empty()) {
        putBe16(&page[66], kHalftonesAt);
        page[kHalftonesAt] = static_cast<uint8_t>(m.halftones.size());
        std::memcpy(&page[kHalftonesAt + 1], m.halftones.data(), m.halftones.size());
    }

    std::memcpy(&page[70], m.pixelBounds.data(), m.pixelBounds.size());
    page[77] = m.ultrasonicSensors;
    for (std::size_t i = 0; i < m.overscan.size(); ++i) {
        const Overscan& o = m.overscan[i];
        if (o.mode > 3 || o.length > 0x3FFF)
            refuse("overscan beyond its 2-bit mode or 14-bit length");
        // The mode takes the top two bits: mode 2 with length 100 gives 0x8064. The four edges
        // fill bytes 80 to 87.
        putBe16(&page[80 + 2 * i], static_cast<uint16_t>((o.mode << 14) | o.length));
    }

    // Must run before the minimum resolution and JPEG form are stored, because it writes zeros
    // over bytes 94-95 and replaces byte 96 whole.
    for (unsigned b = kFirstAbilityByte; b <= kLastAbilityByte; ++b)
        page[b] = m.abilities.byte(b);
    putBe16(&page[kMinimumResolutionByte], m.minimumResolution);
    if (m.jpegForm > 3)
        refuse("JPEG form beyond 2 bits");
    // Merged with OR to keep ability bits 2 to 7 already in the byte; the check above keeps the
    // form out of them.
    page[kJpegFormByte] = static_cast<uint8_t>(page[kJpegFormByte] | m.jpegForm);

    // Three bytes per side, so the three sides fill bytes 103 to 111, right up to the line
    // alignments at 112.
    for (std::size_t side = 0; side < m.background.size(); ++side) {
        page[103 + 3 * side] = m.background[side].r;
        page[104 + 3 * side] = m.background[side].g;
        page[105 + 3 * side] = m.background[side].b;
    }
    std::memcpy(&page[112], m.lineAlignments.data(), m.lineAlignments.size());
    // The two halves cannot collide, as holds() admits only bits 0 to 3 of this byte. Wide gamma
    // with the quick reset bit gives 0x11.
    page[kGammaByte] = static_cast<uint8_t>((m.wideGamma ? 0x10 : 0x00) | m.abilities.byte(kGammaByte));
    return page;
}

}  // namespace scansim
