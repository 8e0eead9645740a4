// Fuzz target of the sense data: the status of any bytes the device returns to a request sense, and
// the image fields the command layer keeps from them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"
#include "include/TLDrv.h"
#include "lld/device/SenseData.h"

namespace {

// Each byte is widened before its shift, because a top byte of 0x80 or more would otherwise be
// shifted into the sign bit of an int. The bytes 00 00 12 34 give 0x1234.
uint32_t Be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::RecordDevice device({data, size});
    const bool ok = device.RequestSense(0);
    if (size < kSenseDataSize) {
        fuzz::Check(!ok && device.lLastError != TL_OK, "a short sense read fails with a code");
        return 0;
    }

    // The bytes are copied because the input pointer has no guaranteed alignment for a SenseData.
    SenseData sense;
    std::memcpy(&sense, data, sizeof sense);
    const bool valid = SenseRecordValid(sense);
    const int32_t status = SenseToStatus(sense);
    fuzz::Check(valid || status == TL_ERR_DEVICE, "a record that is not valid is a device error");
    fuzz::Check(status <= TL_OK, "statuses are 0 or negative codes");
    fuzz::Check(device.lLastError == status && ok == (status == TL_OK),
                "the command layer reports the mapping's status");

    // Fields are kept only when the record is valid and its status is an error. They are compared
    // with the raw input by offset, up to data[40], so the check does not depend on the layout of
    // SenseData. The two bytes 01 02 at 31 must give 0x0102, or 258.
    if (!ok && valid) {
        fuzz::Check(device.dwSenseInfo == Be32(data + 9) && device.dwImageWidth == Be32(data + 19) &&
                        device.dwImageHeight == Be32(data + 23) && device.dwImageSize == Be32(data + 27) &&
                        device.wImageJPEGDRI == (data[31] << 8 | data[32]) &&
                        device.dwImageBytesPerLine == Be32(data + 33) && device.dwImageScanMode == Be32(data + 37),
                    "image fields are the record's, big-endian");
    } else {
        // This branch also covers a valid record with a good status, whose image bytes may be
        // anything but must not be kept.
        fuzz::Check(device.dwSenseInfo == 0 && device.dwImageWidth == 0 && device.dwImageHeight == 0 &&
                        device.dwImageSize == 0 && device.wImageJPEGDRI == 0 && device.dwImageBytesPerLine == 0 &&
                        device.dwImageScanMode == 0,
                    "a good or invalid record leaves no image fields");
    }
    return 0;
}
