// Fuzz target of the NVM record from the device: the read with its bounds on the reported format and
// size, the conversion of both formats to host order, and the write block built back from it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "lld/device/CQM870.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/NVMRecord.h"

namespace {

// The device's record as it comes from the device; the buffer the start-up reads it into.
void ReadFromDevice(const uint8_t* data, size_t size)
{
    DeviceContext context;
    context.pIoObject = std::make_unique<fuzz::RecordDevice>(std::span<const uint8_t>(data, size));
    std::vector<uint8_t> buffer(kNVMBufferSize);
    int32_t formatX100 = 0;
    uint32_t recordSize = 0;
    const int32_t status = InternalReadNVMData_Full(context, buffer.data(), buffer.size(), &formatX100, &recordSize);
    if (status != TL_OK)
        return;

    const int format = formatX100 / 100;
    fuzz::Check(formatX100 == 100 || formatX100 == 200, "only the two formats are read");
    fuzz::Check(recordSize >= NVMRecordSize(format) && recordSize <= kNVMBufferSize && recordSize <= size,
                "the size is bounded by the format's record, the buffer and what the device sent");

    // Writing back what was read gives the device's own bytes two bytes further on.
    std::vector<uint8_t> block(format == 1 ? kNVMFormat1WriteSize : kNVMFormat2WriteSize);
    const size_t n = BuildNVMWriteBlock(buffer.data(), recordSize, block.data(), block.size());
    fuzz::Check(n == block.size(), "a record that was read makes a write block");
    const size_t header = format == 1 ? 4 : 5;
    const size_t length = NVMRecordSize(format);
    fuzz::Check(block[0] == data[0] && block[1] == data[1] && block[2] == format, "the block's control ID and format");
    fuzz::Check(std::memcmp(block.data() + header + 2, data + header, length - header) == 0,
                "the fields go back in the device's byte order");

    CQM870 scanner;
    fuzz::Check(scanner.SetNVMData(buffer.data(), static_cast<uint32_t>(formatX100), recordSize),
                "the model keeps a record that was read");
}

// Bytes of any length and a format from the input, in buffers of exactly that size.
void ConvertAndBuild(const uint8_t* data, size_t size)
{
    const int format = data[0] % 4;
    std::vector<uint8_t> record(data + 1, data + size);
    if (ConvertNVMFromDevice(record.data(), record.size(), format)) {
        fuzz::Check(record.size() >= NVMRecordSize(format) && record[2] == format * 100,
                    "a converted record is whole and carries its version");
    }
    std::vector<uint8_t> block(data[size / 2] + static_cast<size_t>(data[size - 1]));
    const size_t n = BuildNVMWriteBlock(record.data(), record.size(), block.data(), block.size());
    fuzz::Check(n == 0 || n <= block.size(), "a write block fits its buffer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    ReadFromDevice(data, size);
    ConvertAndBuild(data, size);
    return 0;
}
