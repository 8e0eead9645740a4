// Byte layout of the image packet header and its two fixed payloads, against bytes written out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lld/engine/ImagePacket.h"

namespace {

// Copies the whole object representation, padding included, so one vector comparison checks size,
// field offsets and byte order together. T must be trivially copyable for memcpy, and the expected
// bytes below assume a little-endian machine.
template <class T>
std::vector<uint8_t> BytesOf(const T& record)
{
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

TEST(PipePacket, HeaderFieldsLandOnTheirBytes)
{
    ImagePacket p;
    p.ImagePacketType = kPacketEndOfPage;
    p.bADFStatus = 0x01;
    p.dwSize = 0x00030201;
    p.dwEffectiveSize = 0x000000FF;
    p.lStatusLong = -2022;           // FFFFF81A
    p.lMessageStatusLong = -3101;    // FFFFF3E3
    p.blJobFinished = 1;
    p.blLastImagePacket = 1;
    // The 28 bytes include five reserved ones that are not assigned above, so their zeros also
    // check what a new header starts with.
    const std::vector<uint8_t> expected = {
        0x03, 0x00, 0x00, 0x00,  // ImagePacketType
        0x01,                    // bADFStatus
        0x00, 0x00, 0x00,        // reserved
        0x01, 0x02, 0x03, 0x00,  // dwSize
        0xFF, 0x00, 0x00, 0x00,  // dwEffectiveSize
        0x1A, 0xF8, 0xFF, 0xFF,  // lStatusLong
        0xE3, 0xF3, 0xFF, 0xFF,  // lMessageStatusLong
        0x01,                    // blJobFinished
        0x01,                    // blLastImagePacket
        0x00, 0x00,              // reserved
    };
    EXPECT_EQ(BytesOf(p), expected);
}

TEST(PipePacket, HeaderReadFromBytes)
{
    const uint8_t bytes[28] = {
        0x06, 0x00, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0x96, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12,
        0xF5, 0xF7, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xDD, 0xEE,
    };
    ImagePacket p;
    // The copy takes sizeof p bytes from a 28-byte array, so the header must stay exactly 28 bytes
    // long.
    std::memcpy(&p, bytes, sizeof p);
    EXPECT_EQ(p.ImagePacketType, kPacketImageInformation);
    EXPECT_EQ(p.bADFStatus, 0);
    EXPECT_EQ(p.dwSize, 150u);
    EXPECT_EQ(p.dwEffectiveSize, 0x12345678u);
    // F5 F7 FF FF is 0xFFFFF7F5, which gives -2059 only if the field is a signed 32-bit value.
    EXPECT_EQ(p.lStatusLong, -2059);
    EXPECT_EQ(p.lMessageStatusLong, 0);
    EXPECT_EQ(p.blJobFinished, 0);
    EXPECT_EQ(p.blLastImagePacket, 1);
    // Reserved bytes travel as the writer left them.
    EXPECT_EQ(p.byReserved1[0], 0xAA);
    EXPECT_EQ(p.byReserved1[2], 0xCC);
    EXPECT_EQ(p.byReserved2[1], 0xEE);
}

TEST(PipePacket, NewHeaderIsAllZeroDataPacket)
{
    // Type 0 is kPacketData, so a header whose fields nobody sets reads as a data packet with size
    // 0.
    EXPECT_EQ(BytesOf(ImagePacket{}), std::vector<uint8_t>(28, 0));
}

TEST(PipePacket, PacketTypeValues)
{
    // Readers dispatch on these numbers; type 5 is unused.
    EXPECT_EQ(kPacketData, 0);
    EXPECT_EQ(kPacketEndOfImage, 1);
    EXPECT_EQ(kPacketEndOfScan, 2);
    EXPECT_EQ(kPacketEndOfPage, 3);
    EXPECT_EQ(kPacketEndOfJob, 4);
    EXPECT_EQ(kPacketImageInformation, 6);
    EXPECT_EQ(kPacketMicrData, 7);
}

// The record is packed: the two-byte JPEGDRI at offset 12 is followed directly by BytesPerLine at
// 14, with no alignment gap. The 22 bytes of scalars and two 64-byte tables make 150.
TEST(PipePacket, ImageInformationPayload)
{
    ImagePacketImageInfo info;
    info.Width = 0x0A0B0C0D;
    info.Height = 0x11121314;
    info.ImageSize = 0x21222324;
    info.JPEGDRI = 0x3132;
    info.BytesPerLine = 0x41424344;
    info.ScanMode = 0x00000400;
    info.LuminanceTable[0] = 0x51;
    info.LuminanceTable[63] = 0x52;
    info.ChrominanceTable[0] = 0x61;
    info.ChrominanceTable[63] = 0x62;
    std::vector<uint8_t> expected(150, 0);
    const uint8_t head[22] = {0x0D, 0x0C, 0x0B, 0x0A, 0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22,
                              0x21, 0x32, 0x31, 0x44, 0x43, 0x42, 0x41, 0x00, 0x04, 0x00, 0x00};
    std::memcpy(expected.data(), head, sizeof head);
    // Checking the first and last entry of each table fixes its bounds: 22 to 85, then 86 to 149.
    expected[22] = 0x51;
    expected[85] = 0x52;
    expected[86] = 0x61;
    expected[149] = 0x62;
    EXPECT_EQ(BytesOf(info), expected);
}

TEST(PipePacket, MicrPayload)
{
    ImagePacketMicr micr;
    micr.RecordNo = 7;
    micr.FontType = 0x0102;
    micr.Characters[0] = 'A';
    micr.Characters[79] = 'Z';
    // The 80 characters start at offset 12 and end at 91. Bytes 6 to 11 are not set by this test
    // and must come out as zero.
    std::vector<uint8_t> expected(92, 0);
    expected[0] = 7;
    expected[4] = 0x02;
    expected[5] = 0x01;
    expected[12] = 'A';
    expected[91] = 'Z';
    EXPECT_EQ(BytesOf(micr), expected);
}

}  // namespace
