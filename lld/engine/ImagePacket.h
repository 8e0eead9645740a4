// The 28-byte header that opens every packet of a pipe stream, its packet types and the two fixed payloads.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "pipe streams are little-endian as the host writes them");

// Values of ImagePacket::ImagePacketType. Readers treat the payload of types 0 to 4 alike.
inline constexpr int32_t kPacketData = 0;            // image data, or with dwSize 0 a status or message only
inline constexpr int32_t kPacketEndOfImage = 1;      // more images of the sheet follow (-2038)
inline constexpr int32_t kPacketEndOfScan = 2;       // -2045
inline constexpr int32_t kPacketEndOfPage = 3;       // -2022
inline constexpr int32_t kPacketEndOfJob = 4;        // end of the job, or of a segment (blJobFinished 0)
inline constexpr int32_t kPacketImageInformation = 6;
inline constexpr int32_t kPacketMicrData = 7;

// Bit 0 of bADFStatus: paper is still in the feeder.
inline constexpr uint8_t kAdfPaperPresent = 0x01;

#pragma pack(push, 1)
struct ImagePacket {
    int32_t ImagePacketType = kPacketData;
    uint8_t bADFStatus = 0;
    uint8_t byReserved1[3] = {};
    uint32_t dwSize = 0;             // payload bytes after the header
    uint32_t dwEffectiveSize = 0;    // bytes of the payload that hold image data
    int32_t lStatusLong = 0;         // non-zero ends the image with that error
    int32_t lMessageStatusLong = 0;  // reported beside the data, such as -3101 multi-feed
    uint8_t blJobFinished = 0;       // in an end-of-job packet: 1 = the job is over
    uint8_t blLastImagePacket = 0;   // 1 in the last data packet of an image
    uint8_t byReserved2[2] = {};
};

// Payload of a kPacketImageInformation packet (its dwSize).
struct ImagePacketImageInfo {
    uint32_t Width = 0;
    uint32_t Height = 0;
    uint32_t ImageSize = 0;
    uint16_t JPEGDRI = 0;
    uint32_t BytesPerLine = 0;
    uint32_t ScanMode = 0;           // colour code bits: lineart 1 ... IR 400h, UV 800h
    uint8_t LuminanceTable[64] = {};
    uint8_t ChrominanceTable[64] = {};
};

// Payload of a kPacketMicrData packet: always this size, whatever dwSize says.
struct ImagePacketMicr {
    uint32_t RecordNo = 0;
    uint32_t FontType = 0;
    uint32_t Reserved = 0;
    uint8_t Characters[80] = {};
};
#pragma pack(pop)

static_assert(sizeof(ImagePacket) == 28);
static_assert(offsetof(ImagePacket, bADFStatus) == 4);
static_assert(offsetof(ImagePacket, dwSize) == 8);
static_assert(offsetof(ImagePacket, dwEffectiveSize) == 12);
static_assert(offsetof(ImagePacket, lStatusLong) == 16);
static_assert(offsetof(ImagePacket, lMessageStatusLong) == 20);
static_assert(offsetof(ImagePacket, blJobFinished) == 24);
static_assert(offsetof(ImagePacket, blLastImagePacket) == 25);

static_assert(sizeof(ImagePacketImageInfo) == 150);
static_assert(offsetof(ImagePacketImageInfo, JPEGDRI) == 12);
static_assert(offsetof(ImagePacketImageInfo, BytesPerLine) == 14);
static_assert(offsetof(ImagePacketImageInfo, ScanMode) == 18);
static_assert(offsetof(ImagePacketImageInfo, LuminanceTable) == 22);
static_assert(offsetof(ImagePacketImageInfo, ChrominanceTable) == 86);

static_assert(sizeof(ImagePacketMicr) == 92);
static_assert(offsetof(ImagePacketMicr, Characters) == 12);
