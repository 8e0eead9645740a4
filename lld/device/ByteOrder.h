// Conversion between host order and the device's big-endian order: the only one used for device fields.
#pragma once

#include <cstdint>
#include <cstring>

// The low 16 bits with their two bytes exchanged.
constexpr uint16_t Swap16(uint16_t value) { return static_cast<uint16_t>((value >> 8) | (value << 8)); }

// The four bytes of a 32-bit value in reverse order.
constexpr uint32_t Swap32(uint32_t value)
{
    return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
}

// The in-place forms take untyped pointers so that fields of packed records, which may sit at any
// address, can be converted where they lie.
inline void Swap16InPlace(void* field)
{
    uint16_t v;
    std::memcpy(&v, field, sizeof v);
    v = Swap16(v);
    std::memcpy(field, &v, sizeof v);
}

inline void Swap32InPlace(void* field)
{
    uint32_t v;
    std::memcpy(&v, field, sizeof v);
    v = Swap32(v);
    std::memcpy(field, &v, sizeof v);
}

// Big-endian fields read from and written into device blocks at any byte position.
inline uint16_t LoadBE16(const void* field)
{
    uint16_t v;
    std::memcpy(&v, field, sizeof v);
    return Swap16(v);
}

inline uint32_t LoadBE32(const void* field)
{
    uint32_t v;
    std::memcpy(&v, field, sizeof v);
    return Swap32(v);
}

inline void StoreBE16(void* field, uint16_t value)
{
    value = Swap16(value);
    std::memcpy(field, &value, sizeof value);
}

inline void StoreBE32(void* field, uint32_t value)
{
    value = Swap32(value);
    std::memcpy(field, &value, sizeof value);
}
