// Tests of the byte-order helpers against big-endian bytes written out by hand.
#include <gtest/gtest.h>

#include <cstring>

#include "lld/device/ByteOrder.h"

namespace {

// These checks also require both functions to stay constexpr: static_assert accepts only constant
// expressions, so losing that breaks the build here.
static_assert(Swap16(0x1234) == 0x3412);
static_assert(Swap32(0x12345678u) == 0x78563412u);

TEST(ByteOrder, SwapValues)
{
    struct Case16 {
        uint16_t in, out;
        const char* catches;
    };
    const Case16 cases16[] = {
        {0x1234, 0x3412, "bytes not exchanged"},
        {0x00FF, 0xFF00, "high byte lost when shifting up"},
        {0xFF00, 0x00FF, "sign extension of the high byte"},
        {0x0000, 0x0000, "zero changed"},
    };
    for (const auto& c : cases16)
        EXPECT_EQ(Swap16(c.in), c.out) << c.catches;

    struct Case32 {
        uint32_t in, out;
        const char* catches;
    };
    const Case32 cases32[] = {
        {0x12345678u, 0x78563412u, "byte order not fully reversed"},
        {0x000000FFu, 0xFF000000u, "low byte not moved to the top"},
        {0xFF000000u, 0x000000FFu, "sign extension of the top byte"},
        {0x00FF00FFu, 0xFF00FF00u, "middle bytes mixed up"},
        {0x80000001u, 0x01000080u, "top bit treated as sign"},
    };
    for (const auto& c : cases32) {
        EXPECT_EQ(Swap32(c.in), c.out) << c.catches;
        // Swapping twice must restore the input, as in 0x12345678 to 0x78563412 and back. The
        // in-place test relies on this when it returns to wire order.
        EXPECT_EQ(Swap32(Swap32(c.in)), c.in) << "swap is not its own inverse";
    }
}

#pragma pack(push, 1)
// Packing puts word at offset 1 and dword at offset 3, both misaligned for their types. tag and
// tail are guard bytes that show a write outside the fields.
struct DeviceRecord {
    uint8_t tag;
    uint16_t word;
    uint32_t dword;
    uint8_t tail;
};
#pragma pack(pop)
// 1 + 2 + 4 + 1 = 8 holds only without padding; padding would make memcpy drop wire bytes into the
// wrong fields.
static_assert(sizeof(DeviceRecord) == 8);

TEST(ByteOrder, InPlaceOnUnalignedPackedFields)
{
    // Device data as it arrives: big-endian fields at odd offsets.
    const uint8_t wire[8] = {0xAA, 0x12, 0x34, 0x12, 0x34, 0x56, 0x78, 0xBB};
    DeviceRecord rec;
    std::memcpy(&rec, wire, sizeof rec);
    // On a little-endian host the bytes 12 34 read as 0x3412 before the swap and 0x1234 after it.
    Swap16InPlace(&rec.word);
    Swap32InPlace(&rec.dword);
    // Packed fields cannot bind to references: copy them out.
    uint16_t word = rec.word;
    uint32_t dword = rec.dword;
    uint8_t tag = rec.tag, tail = rec.tail;
    EXPECT_EQ(word, 0x1234);
    EXPECT_EQ(dword, 0x12345678u);
    EXPECT_EQ(tag, 0xAA) << "neighbouring byte before the field overwritten";
    EXPECT_EQ(tail, 0xBB) << "neighbouring byte after the field overwritten";

    // And back to the wire order before a send.
    Swap16InPlace(&rec.word);
    Swap32InPlace(&rec.dword);
    EXPECT_EQ(std::memcmp(&rec, wire, sizeof wire), 0);
}

}  // namespace
