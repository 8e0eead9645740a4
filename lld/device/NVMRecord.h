// The device's NVM record in its two formats: reading it from the device, converting its big-endian
// fields to host order, and building the block in which it is written back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/TLDrv.h"

struct DeviceContext;

// Every caller's record buffer holds this many bytes.
inline constexpr size_t kNVMBufferSize = 512;
inline constexpr size_t kNVMFormat1Size = 132;
inline constexpr size_t kNVMFormat2Size = 261;
inline constexpr size_t kNVMFormat1WriteSize = 134;
inline constexpr size_t kNVMFormat2WriteSize = 263;
// The first read: control ID, format, and the size (one byte in format 1, two in format 2).
inline constexpr size_t kNVMHeaderSize = 5;

// The two formats are the records the caller reads: after reading, multi-byte fields are host order
// and Version is 100 (format 1) or 200 (format 2).
using NVMDataFormat1 = NVMData;
using NVMDataFormat2 = NVMData2;

static_assert(sizeof(NVMDataFormat1) == kNVMFormat1Size);
static_assert(sizeof(NVMDataFormat2) == kNVMFormat2Size);

// The record length of a format (1 or 2); 0 for any other.
size_t NVMRecordSize(int format);

// Converts every multi-byte field of the format from the device's order to host order in place and
// sets Version to format x 100. False when the format is unknown or the bytes are too few.
bool ConvertNVMFromDevice(uint8_t* record, size_t size, int format);

// Logs every field of a record in host order as "NVMData.<field> = <value>"; nothing for an unknown
// format. The record holds at least the format's record length.
void LogNVMRecordFields(const uint8_t* record, int format);

// Builds the write block of a record in host order (Version 100 or 200): the record's fields two
// bytes further on, big-endian, after a header of control ID, format, block size and marker 20.
// The block's length, or 0 when the record's format is unknown or a buffer is too small.
size_t BuildNVMWriteBlock(const uint8_t* record, size_t recordSize, uint8_t* block, size_t blockSize);

// Reads the device's record into the buffer (at least kNVMHeaderSize bytes; callers pass
// kNVMBufferSize), converted to host order. 0 with the format x 100 and the size, or a status code:
// a failed read stores the object's last error as the context's I/O error and returns it; an
// unknown format or a size outside the format's record and the buffer is a device error (-2999).
int32_t InternalReadNVMData_Full(DeviceContext& context, uint8_t* buffer, size_t bufferSize, int32_t* formatX100,
                                 uint32_t* size);
