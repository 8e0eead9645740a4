// One attached device as enumeration describes it, and the interface types of the devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Interface types of a device record and of the supported-device table.
inline constexpr int32_t kInterfaceUsb = 0x001;
inline constexpr int32_t kInterfaceScsi = 0x002;
inline constexpr int32_t kInterfaceScsi2 = 0x003;
inline constexpr int32_t kInterfaceDualUsb = 0x101;
inline constexpr int32_t kInterfaceNetwork = 0x201;
inline constexpr int32_t kInterfaceVirtual = 0xF01;

// Texts are zero-terminated. The descriptive part (up to szDevicePath) is cleared, copied and
// formatted as one block.
#pragma pack(push, 1)
struct DeviceRecord {
    char szAddress[256];             // the address string, empty until formatted
    char szVendorName[64];
    char szModelName[64];
    char szSerialNumber[128];
    char szDeviceSerialNumber[128];  // as the device gave it (string descriptor or instance text)
    // Read by interface type: USB and virtual: vendor id, product id, bcdDevice (u16 each, host
    // order); dual USB: four u16 ids; SCSI: two texts, at 0 and at 8; network: four address bytes
    // and a u16 port.
    uint8_t abyIdentifier[128];
    int32_t lInterfaceType;
    uint16_t wMatchWord;  // 0 for matched devices
    uint8_t abyReserved[250];
    char szDevicePath[512];
    char szLockName[512];
};
#pragma pack(pop)

inline constexpr size_t kDeviceRecordDescriptiveSize = 1024;
static_assert(sizeof(DeviceRecord) == 2048);
static_assert(offsetof(DeviceRecord, abyIdentifier) == 640);
static_assert(offsetof(DeviceRecord, lInterfaceType) == 768);
static_assert(offsetof(DeviceRecord, szDevicePath) == kDeviceRecordDescriptiveSize);
static_assert(offsetof(DeviceRecord, szLockName) == 1536);

// A text field up to its terminator or its end: fields filled from outside may lack the zero.
template <size_t N>
std::string_view FieldText(const char (&field)[N])
{
    return std::string_view(field, strnlen(field, N));
}

inline std::string_view FieldText(const char* field, size_t size) { return std::string_view(field, strnlen(field, size)); }

// Copies text into a field, cut to fit, always terminated.
template <size_t N>
void SetFieldText(char (&field)[N], std::string_view text)
{
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
}

// The 16-bit ids at the start of an identifier area (host order).
inline uint16_t IdentifierWord(const uint8_t* area, size_t index)
{
    uint16_t v;
    std::memcpy(&v, area + 2 * index, sizeof v);
    return v;
}

inline void SetIdentifierWord(uint8_t* area, size_t index, uint16_t value) { std::memcpy(area + 2 * index, &value, sizeof value); }

inline uint16_t RecordVendorId(const DeviceRecord& r) { return IdentifierWord(r.abyIdentifier, 0); }
inline uint16_t RecordProductId(const DeviceRecord& r) { return IdentifierWord(r.abyIdentifier, 1); }
inline uint16_t RecordBcdDevice(const DeviceRecord& r) { return IdentifierWord(r.abyIdentifier, 2); }

inline void SetRecordUsbIds(DeviceRecord& r, uint16_t vendorId, uint16_t productId, uint16_t bcdDevice)
{
    SetIdentifierWord(r.abyIdentifier, 0, vendorId);
    SetIdentifierWord(r.abyIdentifier, 1, productId);
    SetIdentifierWord(r.abyIdentifier, 2, bcdDevice);
}

// SCSI identification texts: the first in bytes 0-7 of the area, the second from byte 8 on.
inline constexpr size_t kScsiSecondTextOffset = 8;
inline std::string_view ScsiFirstText(const uint8_t* area)
{
    return FieldText(reinterpret_cast<const char*>(area), kScsiSecondTextOffset);
}
inline std::string_view ScsiSecondText(const uint8_t* area)
{
    return FieldText(reinterpret_cast<const char*>(area) + kScsiSecondTextOffset, 128 - kScsiSecondTextOffset);
}
