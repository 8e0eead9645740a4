// The software scanner's standard USB descriptors, built from its configuration.
#include "sim/UsbDescriptors.h"

#include <algorithm>
#include <string>

namespace scansim {

namespace {

// Stores the low byte first whatever the host's byte order: 0409h becomes 09 04.
void putLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// An unknown index and an empty text both give null, so the device descriptor and the string
// request agree on which strings exist. The pointer refers into `config` and is valid only as long
// as that text is.
const std::string* stringOf(const Config& config, uint8_t index)
{
    const std::string* text = nullptr;
    switch (index) {
    case descriptor::kManufacturerIndex:
        text = &config.vendorName;
        break;
    case descriptor::kProductIndex:
        text = &config.modelName;
        break;
    case descriptor::kSerialNumberIndex:
        text = &config.serialNumber;
        break;
    default:
        return nullptr;
    }
    return text->empty() ? nullptr : text;
}

uint8_t indexIfPresent(const Config& config, uint8_t index) { return stringOf(config, index) ? index : 0; }

}  // namespace

std::array<uint8_t, descriptor::kDeviceSize> deviceDescriptor(const Config& config)
{
    std::array<uint8_t, descriptor::kDeviceSize> d{};
    d[0] = static_cast<uint8_t>(descriptor::kDeviceSize);
    d[1] = descriptor::kDevice;
    putLe16(&d[2], 0x0200);  // bcdUSB
    // Class, subclass and protocol 0: the interface says what the device is.
    d[7] = 64;  // bMaxPacketSize0
    putLe16(&d[8], config.vendorId);
    putLe16(&d[10], config.productId);
    putLe16(&d[12], config.deviceRelease);
    d[14] = indexIfPresent(config, descriptor::kManufacturerIndex);
    d[15] = indexIfPresent(config, descriptor::kProductIndex);
    d[16] = indexIfPresent(config, descriptor::kSerialNumberIndex);
    d[17] = 1;  // bNumConfigurations
    return d;
}

std::optional<std::vector<uint8_t>> stringDescriptor(const Config& config, uint8_t index, uint16_t languageId)
{
    // The language list is answered before the language check, because a host asks for it before
    // it knows which language ids it may use.
    if (index == 0) {
        std::vector<uint8_t> list{4, descriptor::kString, 0, 0};
        putLe16(&list[2], descriptor::kLanguageUsEnglish);
        return list;
    }
    if (languageId != descriptor::kLanguageUsEnglish)
        return std::nullopt;
    const std::string* text = stringOf(config, index);
    if (text == nullptr)
        return std::nullopt;
    // The cap keeps the size within the one-byte length field: 126 units make 2 + 252 = 254 bytes,
    // while 127 would make 256 and be stored as 0.
    const std::size_t units = std::min(text->size(), descriptor::kMaxStringUnits);
    std::vector<uint8_t> d(2 + units * 2);
    d[0] = static_cast<uint8_t>(d.size());
    d[1] = descriptor::kString;
    // Going through unsigned char stops sign extension where char is signed: byte E9h becomes unit
    // 00E9h, not FFE9h.
    for (std::size_t i = 0; i < units; ++i)
        putLe16(&d[2 + i * 2], static_cast<unsigned char>((*text)[i]));
    return d;
}

}  // namespace scansim
