// The 44-byte sense data of the device and its mapping to the library's status codes.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kSenseDataSize = 44;

// Multi-byte fields are big-endian as the device sends them.
#pragma pack(push, 1)
struct SenseData {
    uint8_t abyReserved0[4];
    uint8_t byResponseCode;  // 4: bits 0-6 are 70h or 7Fh in a valid record
    uint8_t bySenseKey;      // 5: bits 0-3
    uint8_t byReserved6;
    uint8_t byASC;   // 7
    uint8_t byASCQ;  // 8
    uint32_t dwSenseInfo;  // 9: bytes of the last transfer at an end of page, image or scan
    uint8_t abyReserved13[6];
    uint32_t dwImageWidth;         // 19
    uint32_t dwImageHeight;        // 23
    uint32_t dwImageSize;          // 27
    uint16_t wImageJPEGDRI;        // 31
    uint32_t dwImageBytesPerLine;  // 33
    uint32_t dwImageScanMode;      // 37
    uint8_t abyReserved41[3];
};
#pragma pack(pop)

static_assert(sizeof(SenseData) == kSenseDataSize);
static_assert(offsetof(SenseData, byResponseCode) == 4 && offsetof(SenseData, bySenseKey) == 5 &&
              offsetof(SenseData, byASC) == 7 && offsetof(SenseData, byASCQ) == 8);
static_assert(offsetof(SenseData, dwSenseInfo) == 9 && offsetof(SenseData, dwImageWidth) == 19 &&
              offsetof(SenseData, dwImageHeight) == 23 && offsetof(SenseData, dwImageSize) == 27 &&
              offsetof(SenseData, wImageJPEGDRI) == 31 && offsetof(SenseData, dwImageBytesPerLine) == 33 &&
              offsetof(SenseData, dwImageScanMode) == 37);

// True when bits 0-6 of the response code are 70h or 7Fh.
bool SenseRecordValid(const SenseData& sense);

// The status of a sense record: the sense key's, overridden by the ASC/ASCQ pair. A record whose
// response code is not valid is a device error: it must never let a failed command look successful.
int32_t SenseToStatus(const SenseData& sense);
