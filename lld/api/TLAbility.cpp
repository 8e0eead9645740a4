// Device ability: TLGetDeviceAbility and the translation of the inquiry data into DeviceAbility.
#include <strings.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "include/TLDrv.h"
#include "lld/api/CallerMemoryList.h"
#include "lld/api/DeviceListRecords.h"
#include "lld/api/DriverLifecycle.h"
#include "lld/api/ExportFrame.h"
#include "lld/device/CScanner.h"
#include "lld/device/DeviceList.h"
#include "lld/device/IoObject.h"
#include "lld/device/Log.h"

namespace {

constexpr uint32_t kCapabilityFixedPixelBounds = 28;
constexpr uint32_t kCapabilityPortAsUsb = 35;
constexpr uint32_t kCapabilityNoJpeg = 65;
constexpr uint32_t kCapabilityMinimumRes75 = 67;
constexpr uint32_t kNoJpegImageTypes = (1u << 12) | (1u << 16);
constexpr uint8_t kMaxListCount = 8;

// Sizes of the text blocks the library allocates: the longest text each field can carry and its
// terminator. An inquiry text ends at the last stored inquiry byte; the port texts are copies
// of the transport's fields.
constexpr size_t kInquiryTextBlock = kInquiryDataSize + 1;
constexpr size_t kPortTypeBlock = sizeof(IoObject::szPortType);
constexpr size_t kPortAddressBlock = sizeof(IoObject::szPortAddress);
static_assert(kPortTypeBlock == 16 && kPortAddressBlock == 17);

// How one inquiry bit becomes a bit of a capability word.
enum class BitRule : uint8_t {
    Single,  // the bit gives `to`
    Level,   // the bit gives `to`, or `to2` instead when the second bit is set as well
    Either,  // the bit gives `to`; otherwise the second bit gives `to2`
};

struct AbilityBit {
    BitRule rule;
    uint8_t byte;
    uint8_t bit;
    uint8_t to;
    uint8_t byte2;
    uint8_t bit2;
    uint8_t to2;
};

constexpr AbilityBit S(uint8_t byte, uint8_t bit, uint8_t to) { return {BitRule::Single, byte, bit, to, 0, 0, 0}; }
constexpr AbilityBit L(uint8_t byte, uint8_t bit, uint8_t to, uint8_t byte2, uint8_t bit2, uint8_t to2)
{
    return {BitRule::Level, byte, bit, to, byte2, bit2, to2};
}
constexpr AbilityBit E(uint8_t byte, uint8_t bit, uint8_t to, uint8_t byte2, uint8_t bit2, uint8_t to2)
{
    return {BitRule::Either, byte, bit, to, byte2, bit2, to2};
}

// Hardware image-processing abilities: mostly pairs of an ability and its second level.
constexpr AbilityBit kScannerCapability0[] = {
    S(89, 0, 0),          S(90, 4, 1),          L(98, 6, 2, 98, 7, 3),    S(98, 5, 4),
    S(98, 4, 5),          L(98, 3, 6, 98, 2, 7), L(98, 1, 8, 98, 0, 9),    L(99, 7, 10, 99, 6, 11),
    L(99, 5, 12, 99, 4, 13), L(99, 3, 14, 99, 2, 15), L(99, 1, 16, 99, 0, 17), L(100, 7, 18, 100, 6, 19),
    L(100, 5, 20, 100, 4, 21), L(101, 7, 22, 101, 6, 23), L(100, 3, 24, 100, 2, 25), L(100, 1, 26, 100, 0, 27),
    L(101, 5, 28, 101, 4, 29), L(101, 3, 30, 101, 2, 31),
};

constexpr AbilityBit kScannerCapability1[] = {
    S(88, 7, 0),  S(88, 6, 1),  S(88, 5, 2),  S(88, 2, 3),  S(88, 1, 4),  S(89, 7, 5),
    S(89, 6, 6),  S(89, 3, 7),  S(89, 4, 8),  S(89, 1, 9),  S(89, 2, 10), S(90, 5, 11),
    S(90, 3, 12), S(96, 4, 13), E(91, 6, 15, 91, 5, 16),   S(96, 3, 17), S(96, 2, 18),
    S(91, 1, 19), S(91, 0, 20), S(92, 7, 21), S(92, 6, 22), S(92, 0, 23), S(92, 1, 24),
    S(92, 2, 25), S(92, 3, 26), S(92, 4, 27), S(92, 5, 28), S(97, 7, 29), S(97, 6, 30),
    S(97, 5, 31),
};

constexpr AbilityBit kExtendedCapability[] = {
    S(90, 0, 0),   S(90, 1, 1),   S(90, 2, 2),   S(91, 2, 4),   S(91, 3, 5),   S(91, 4, 6),
    S(102, 4, 8),  S(102, 5, 9),  S(102, 6, 10), S(102, 7, 11), S(97, 3, 12),  S(97, 2, 13),
    S(97, 1, 14),  S(97, 0, 15),  S(120, 3, 16), S(120, 2, 17), S(120, 0, 18), L(101, 1, 19, 100, 0, 20),
    S(120, 1, 21), L(102, 3, 22, 102, 2, 23), L(102, 1, 24, 102, 0, 25),
};

template <size_t N>
uint32_t CapabilityWord(const CScanner& scanner, const AbilityBit (&rows)[N])
{
    uint32_t word = 0;
    for (const AbilityBit& r : rows) {
        const bool first = scanner.InquiryBit(r.byte, r.bit);
        const bool second = r.rule != BitRule::Single && scanner.InquiryBit(r.byte2, r.bit2);
        switch (r.rule) {
        case BitRule::Single:
            if (first)
                word |= 1u << r.to;
            break;
        case BitRule::Level:
            if (first)
                word |= 1u << (second ? r.to2 : r.to);
            break;
        case BitRule::Either:
            if (first)
                word |= 1u << r.to;
            else if (second)
                word |= 1u << r.to2;
            break;
        }
    }
    return word;
}

// The zero-terminated inquiry text at the offset that a 16-bit field points at, cut at the end of
// the stored data.
std::string InquiryText(const CScanner& scanner, size_t pointerOffset)
{
    std::string text;
    for (size_t i = scanner.InquiryBE16(pointerOffset); i < scanner.InquiryLength(); ++i) {
        const char c = static_cast<char>(scanner.InquiryByte(i));
        if (c == '\0')
            break;
        text += c;
    }
    return text;
}

// The inquiry byte that a 16-bit field points at; 0 when the field is 0.
uint8_t PointedByte(const CScanner& scanner, size_t pointerOffset)
{
    const size_t offset = scanner.InquiryBE16(pointerOffset);
    return offset != 0 ? scanner.InquiryByte(offset) : 0;
}

// A count byte at the pointed offset (at most 8) and the bytes after it.
void PointedList(const CScanner& scanner, size_t pointerOffset, uint8_t& count, uint8_t (&list)[8])
{
    const size_t offset = scanner.InquiryBE16(pointerOffset);
    count = 0;
    if (offset == 0)
        return;
    const uint8_t n = scanner.InquiryByte(offset);
    count = n < kMaxListCount ? n : kMaxListCount;
    for (uint8_t i = 0; i < count; ++i)
        list[i] = scanner.InquiryByte(offset + 1 + i);
}

bool StartsWithNoCase(const char* text, const char* prefix)
{
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

void FillNumbers(DeviceAbility& a, const CScanner& s)
{
    a.BaseRes = s.InquiryBE16(16);
    a.FlatbedMaxWidth = s.InquiryBE24(18);
    a.FlatbedMaxLength = s.InquiryBE24(21);
    a.ADFMaxWidth = s.InquiryBE24(24);
    a.ADFMaxLength = s.InquiryBE24(27);
    a.MinimumWidth = s.InquiryBE24(30);
    a.MinimumLength = s.InquiryBE24(33);
    for (size_t i = 0; i < 6; ++i)
        a.InquiryWords[i] = s.InquiryBE16(36 + 2 * i);
    a.LongPageLengthIndex = PointedByte(s, 48);
    a.ImageType = s.InquiryBE24(51);
    if (s.HasCapability(kCapabilityNoJpeg))
        a.ImageType &= ~kNoJpegImageTypes;
    a.DeviceType = s.InquiryBE16(54);
    a.ScanMethod = s.InquiryBE16(56);
    a.OpticalRes = s.InquiryBE16(58);
    a.MaxADFYRes = s.InquiryBE16(60);
    a.MaxFlatbedYRes = s.InquiryBE16(62);
    a.IndexedByte = s.HasCapability(kCapabilityMinimumRes75) ? 0 : PointedByte(s, 64);
    PointedList(s, 66, a.HalftoneCount, a.HalftoneList);
    PointedList(s, 68, a.SecondListCount, a.SecondList);
    static constexpr uint8_t kFixedBounds[6] = {8, 1, 1, 8, 8, 2};
    for (size_t i = 0; i < 6; ++i)
        a.PixelBoundary[i] = s.HasCapability(kCapabilityFixedPixelBounds) ? kFixedBounds[i] : s.InquiryByte(70 + i);
    a.Inquiry76 = s.InquiryByte(76);
    a.UltrasonicSensorCount = s.InquiryByte(77);
    a.YCbCrCapability = s.InquiryByte(93);
    a.MinimumRes = s.HasCapability(kCapabilityMinimumRes75) ? 75 : s.InquiryBE16(94);
    for (size_t i = 0; i < sizeof a.BackgroundBytes; ++i)
        a.BackgroundBytes[i] = s.InquiryByte(103 + i);
    a.Inquiry97Bit4 = s.InquiryBit(97, 4) ? 1 : 0;
    a.ScannerCapability0 = CapabilityWord(s, kScannerCapability0);
    a.ScannerCapability1 = CapabilityWord(s, kScannerCapability1);
    a.ExtendedCapability = CapabilityWord(s, kExtendedCapability);
    a.Inquiry121 = s.InquiryBE16(121);
    a.Inquiry123 = s.InquiryBE16(123);
}

// The record's text blocks: reused when the caller's record has them, else new blocks of the
// field's fixed size. Every text is cut to that size, so that a refill stays inside the blocks of
// an earlier call even when the device's texts grew in between. When the call fails the new blocks
// are freed and their fields cleared, so that a record passed in never keeps a pointer to a freed
// block.
class TextWriter {
public:
    explicit TextWriter(CallerBlocks* memory) : memory_(memory) {}
    ~TextWriter()
    {
        for (const Made& m : made_) {
            memory_->Free(m.block);
            *m.field = nullptr;
        }
    }
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    void Write(char*& field, size_t blockSize, const std::string& text)
    {
        if (!field) {
            if (!memory_)
                throw std::bad_alloc();
            made_.reserve(made_.size() + 1);
            char* block = static_cast<char*>(memory_->Allocate(blockSize));
            if (!block)
                throw std::bad_alloc();
            made_.push_back(Made{&field, block});
            field = block;
        }
        const size_t n = text.size() < blockSize - 1 ? text.size() : blockSize - 1;
        std::memcpy(field, text.data(), n);
        field[n] = '\0';
    }
    void Keep() { made_.clear(); }

private:
    struct Made {
        char** field;
        void* block;
    };
    CallerBlocks* memory_;
    std::vector<Made> made_;
};

}  // namespace

int32_t BuildDeviceAbility(const DeviceContext& context, CallerBlocks* memory, DeviceAbility** ppAbility)
{
    const CScanner& scanner = *context.pScanner;
    DeviceAbility* record = *ppAbility;
    bool madeRecord = false;
    try {
        if (record) {
            char* texts[5] = {record->VendorName, record->ModelName, record->FWVersion, record->PortType,
                              record->PortAddress};
            std::memset(record, 0, sizeof *record);
            record->VendorName = texts[0];
            record->ModelName = texts[1];
            record->FWVersion = texts[2];
            record->PortType = texts[3];
            record->PortAddress = texts[4];
        } else {
            record = memory ? static_cast<DeviceAbility*>(memory->Allocate(sizeof(DeviceAbility))) : nullptr;
            if (!record)
                throw std::bad_alloc();
            madeRecord = true;
            std::memset(record, 0, sizeof *record);
        }
        record->Version = TL_RECORD_VERSION;
        record->Size = sizeof(DeviceAbility);

        std::string portType = "Unknown";
        std::string portAddress = "Unknown";
        if (const IoObject* io = context.pIoObject.get()) {
            portType = std::string(FieldText(io->szPortType));
            portAddress = std::string(FieldText(io->szPortAddress));
        }
        if (scanner.HasCapability(kCapabilityPortAsUsb) && StartsWithNoCase(portType.c_str(), "usb")) {
            portType = "USB";
            portAddress = "USB";
        } else if (scanner.HasCapability(kCapabilityPortAsUsb) && StartsWithNoCase(portType.c_str(), "virtual")) {
            portType = "virtual";
            portAddress = "USB";
        }

        TextWriter texts(memory);
        texts.Write(record->VendorName, kInquiryTextBlock, InquiryText(scanner, 8));
        texts.Write(record->ModelName, kInquiryTextBlock, InquiryText(scanner, 10));
        texts.Write(record->FWVersion, kInquiryTextBlock, InquiryText(scanner, 12));
        texts.Write(record->PortType, kPortTypeBlock, portType);
        texts.Write(record->PortAddress, kPortAddressBlock, portAddress);
        FillNumbers(*record, scanner);
        texts.Keep();
    } catch (const std::bad_alloc& e) {
        LogPrintf(1, "memory allocation failed : %s", e.what());
        if (madeRecord)
            memory->Free(record);
        return TL_ERR_NO_MEMORY;
    }
    *ppAbility = record;
    return TL_OK;
}

extern "C" int32_t TLGetDeviceAbility(uint32_t CallerId, int32_t* pHDevice, DeviceAbility** ppAbility)
{
    (void)CallerId;
    const int32_t handle = pHDevice ? *pHDevice : 0;
    const std::string entry = "TLGetDeviceAbility -------> HDevice = " + std::to_string(handle);
    ExportFrame frame("TLGetDeviceAbility", entry.c_str());
    return frame.Run([&]() -> int32_t {
        if (!pHDevice)
            return TL_ERR_INVALID;
        DeviceContext& device = frame.FindDevice(DriverDeviceList(), handle);
        if (!ppAbility || !device.pScanner)
            return TL_ERR_INVALID;
        std::unique_ptr<CallerMemoryBlocks> blocks;
        if (CallerMemoryList* memory = DriverCallerMemory())
            blocks = std::make_unique<CallerMemoryBlocks>(*memory);
        return BuildDeviceAbility(device, blocks.get(), ppAbility);
    });
}
