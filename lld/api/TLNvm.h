// The NVM operations under the NVM exports: tag reads and writes, the check of a caller's record and
// the record write. The caller holds the device lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/TLDrv.h"
#include "lld/device/CommandBlock.h"

struct DeviceContext;

// Tag n (1 to 21) is read and written with data type 0100h + n - 1.
inline constexpr DataTypeCode kDataNvmTagFirst = 0x0100;

// Bytes of a tag's value: 16, 6 (three 16-bit values), 4, 2 or 1; 0 for a tag outside 1 to 21.
uint32_t NVMTagValueWidth(uint32_t tag);

// Reads a tag into the buffer: its header, then from byte 4 the value in host order, whose width is
// written to *size. 0 or a status code.
int32_t InternalReadNVMData_Tag(DeviceContext& context, uint32_t tag, uint8_t* buffer, size_t bufferSize,
                                uint32_t* size);
// Writes a tag's value, given in host order with the length that Type selects. 0 or a status code.
int32_t InternalWriteNVMData_Tag(DeviceContext& context, uint32_t tag, int32_t type, const void* value);

// True when the record (host order) is of the model's format and may be written.
bool CheckSendUserNVMData(const uint8_t* record, int format);
// Writes a record in host order of format 1 or 2 as the device's write block. 0 or a status code.
int32_t WriteNVMDataInternal(DeviceContext& context, const uint8_t* record, int format, uint16_t marker);
