// The 12-byte command blocks of the device protocol and the data-type codes of read and send data.
// Multi-byte fields are big-endian on the wire; they are set through the byte-order helpers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lld/device/ByteOrder.h"

// The control ID that the device sees in every command: bytes 1-2 of each block.
using ControlId = uint16_t;

namespace opcode {
inline constexpr uint8_t kInquiry = 0xE2;
inline constexpr uint8_t kRequestSense = 0xE3;
inline constexpr uint8_t kSetWindow = 0xE4;
inline constexpr uint8_t kReserveUnit = 0xE6;
inline constexpr uint8_t kReleaseUnit = 0xE7;
inline constexpr uint8_t kMediaCheck = 0xE8;
inline constexpr uint8_t kReadData = 0xA8;
inline constexpr uint8_t kSendData = 0xAA;
}  // namespace opcode

// The 16-bit code in bytes 3-4 of read-data and send-data blocks; the codes the device layer uses.
using DataTypeCode = uint16_t;
inline constexpr DataTypeCode kDataImage = 0x0000;
inline constexpr DataTypeCode kDataNvmRecord = 0x0069;
inline constexpr DataTypeCode kDataNvmWrite = 0x0085;
inline constexpr DataTypeCode kDataRawImage = 0x009A;
inline constexpr DataTypeCode kDataBackground = 0x009B;

inline constexpr size_t kCommandBlockSize = 12;

#pragma pack(push, 1)

// A block as the transport sends it.
struct CommandBlock {
    uint8_t abyBytes[kCommandBlockSize];

    uint8_t OpCode() const { return abyBytes[0]; }
    // Bytes 3-4: the data type of read and send data, 0 in the other blocks.
    uint16_t DataType() const
    {
        uint16_t v;
        std::memcpy(&v, abyBytes + 3, sizeof v);
        return Swap16(v);
    }
};

struct InquiryBlock {
    uint8_t byOpCode;
    uint16_t wControlId;
    uint8_t byReserved3;
    uint8_t byPage;  // 4
    uint8_t abyReserved5[5];
    uint8_t byAllocationLength;  // 10: the low 8 bits of the requested length
    uint8_t byReserved11;
};

struct RequestSenseBlock {
    uint8_t byOpCode;
    uint16_t wControlId;
    uint8_t abyReserved3[7];
    uint8_t byAllocationLength;  // 10: 44
    uint8_t byMode;              // 11: 0 after a check condition, 1 for the device's state
};

struct SetWindowBlock {
    uint8_t byOpCode;
    uint16_t wControlId;
    uint8_t abyReserved3[4];
    // Bytes 7-10, of which 8-10 hold the 24-bit descriptor length; byte 7 stays 0.
    uint32_t dwLength24;
    uint8_t byReserved11;
};

struct ReserveUnitBlock {
    uint8_t byOpCode;
    uint16_t wControlId;
    uint8_t abyReserved3[8];
    uint8_t byParameter;  // 11
};

struct ReleaseUnitBlock {
    uint8_t byOpCode;
    uint16_t wControlId;
    uint8_t abyReserved3[8];
    uint8_t byControlLink;  // 11: 0 to 3
};

struct MediaCheckBlock {
    uint8_t byOpCode;
    uint16_t wControlId;
    uint8_t abyReserved3[6];
    uint8_t byMode;    // 9: 0 read status, 2 send data
    uint8_t byLength;  // 10
    uint8_t byReserved11;
};

struct ReadDataBlock {
    uint8_t byOpCode;
    uint16_t wControlId;
    uint16_t wDataType;  // 3-4
    uint8_t abyReserved5[2];
    uint32_t dwLength;  // 7-10
    uint8_t byExtra;    // 11: the extra parameter of ReadDataEx, else 0
};

struct SendDataBlock {
    uint8_t byOpCode;
    uint16_t wControlId;
    uint16_t wDataType;  // 3-4
    uint8_t abyReserved5[2];
    uint32_t dwLength;  // 7-10
    uint8_t byReserved11;
};

#pragma pack(pop)

static_assert(sizeof(CommandBlock) == kCommandBlockSize);
static_assert(sizeof(InquiryBlock) == kCommandBlockSize && offsetof(InquiryBlock, byPage) == 4 &&
              offsetof(InquiryBlock, byAllocationLength) == 10);
static_assert(sizeof(RequestSenseBlock) == kCommandBlockSize && offsetof(RequestSenseBlock, byAllocationLength) == 10 &&
              offsetof(RequestSenseBlock, byMode) == 11);
static_assert(sizeof(SetWindowBlock) == kCommandBlockSize && offsetof(SetWindowBlock, dwLength24) == 7);
static_assert(sizeof(ReserveUnitBlock) == kCommandBlockSize && offsetof(ReserveUnitBlock, byParameter) == 11);
static_assert(sizeof(ReleaseUnitBlock) == kCommandBlockSize && offsetof(ReleaseUnitBlock, byControlLink) == 11);
static_assert(sizeof(MediaCheckBlock) == kCommandBlockSize && offsetof(MediaCheckBlock, byMode) == 9 &&
              offsetof(MediaCheckBlock, byLength) == 10);
static_assert(sizeof(ReadDataBlock) == kCommandBlockSize && offsetof(ReadDataBlock, wDataType) == 3 &&
              offsetof(ReadDataBlock, dwLength) == 7 && offsetof(ReadDataBlock, byExtra) == 11);
static_assert(sizeof(SendDataBlock) == kCommandBlockSize && offsetof(SendDataBlock, wDataType) == 3 &&
              offsetof(SendDataBlock, dwLength) == 7);

// The wire form of a typed block.
template <class Block>
CommandBlock ToCommandBlock(const Block& block)
{
    static_assert(sizeof(Block) == kCommandBlockSize && std::is_trivially_copyable_v<Block>);
    return std::bit_cast<CommandBlock>(block);
}

// A block with only its opcode and control ID set.
template <class Block>
Block MakeCommandBlock(uint8_t opCode, ControlId controlId)
{
    Block block{};
    block.byOpCode = opCode;
    block.wControlId = Swap16(controlId);
    return block;
}
