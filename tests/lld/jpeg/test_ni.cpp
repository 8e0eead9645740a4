// The Ni image descriptor against its byte layout, written out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "lld/jpeg/Public.h"

namespace {

// Packed fields are read by value: a reference to one would be misaligned.
template <typename T>
T Value(T field)
{
    return field;
}

TEST(NiRecord, IsAPlainPackedRecord)
{
    EXPECT_EQ(sizeof(Ni), 241u);
    EXPECT_EQ(alignof(Ni), 1u);
    EXPECT_TRUE(std::is_trivially_copyable_v<Ni>);
    EXPECT_TRUE(std::is_standard_layout_v<Ni>);
}

// Little-endian bytes at the documented offsets must land in the named fields.
TEST(NiRecord, ReadsFieldsFromTheirOffsets)
{
    uint8_t raw[241] = {};
    raw[28] = 0x03;                              // InImage.ScanType
    raw[29] = 0x84;                              // InImage.ScanMode: JPEG, colour 24
    raw[30] = 24;                                // InImage.BitsPerPixel
    raw[31] = 3;                                 // InImage.SamplePerPixel
    raw[32] = 0x34, raw[33] = 0x12;              // InImage.Left 0x1234
    raw[34] = 0x78, raw[35] = 0x56;              // InImage.Top 0x5678
    raw[36] = 0xB0, raw[37] = 0x09;              // InImage.Pixel 2480
    raw[40] = 0xB4, raw[41] = 0x0D;              // InImage.Line 3508
    raw[44] = 0x07, raw[45] = 0x00;              // InImage.CurPages 7
    raw[48] = 0x2C, raw[49] = 0x01;              // InImage.XRes 300
    raw[50] = 0xC8, raw[51] = 0x00;              // InImage.YRes 200
    raw[52] = 0x10, raw[53] = 0x1D;              // InImage.BytesPerLine 7440
    raw[64] = 0x08, raw[65] = 0x20;              // OutImage.OutMode: compact, colour 32 RGBA
    raw[103] = 2;                                // OutImage.Gray.Compression
    raw[109] = 0x1A;                             // OutImage.Gray.JPEGQuality
    raw[149] = 2;                                // OutImage.Color.Compression
    raw[150] = 0x0A;                             // OutImage.Color.JPEGQuality
    raw[155] = 1;                                // OutImage.CropMode
    raw[156] = 1;                                // OutImage.DeskewMode
    raw[157] = 0x01, raw[158] = 0x02, raw[159] = 0x03, raw[160] = 0x04;  // OutImage.ImageWidth
    raw[161] = 0xFF, raw[162] = 0xFF, raw[163] = 0xFF, raw[164] = 0xFF;  // OutImage.ImageHeight -1
    raw[172] = 5;                                // LWJPGImageId
    raw[176] = 1;                                // OutImage.EdgeCleanup
    raw[205] = 0x80, raw[206] = 0x00;            // Jpeg.JPEGDecodeStart 128
    raw[207] = 0x40, raw[208] = 0x00;            // Jpeg.JPEGDecodeLines 64

    Ni ni;
    std::memcpy(&ni, raw, sizeof ni);
    EXPECT_EQ(Value(ni.InImage.ScanType), 3);
    EXPECT_EQ(Value(ni.InImage.ScanMode), 0x84);
    EXPECT_EQ(Value(ni.InImage.BitsPerPixel), 24);
    EXPECT_EQ(Value(ni.InImage.SamplePerPixel), 3);
    EXPECT_EQ(Value(ni.InImage.Left), 0x1234);
    EXPECT_EQ(Value(ni.InImage.Top), 0x5678);
    EXPECT_EQ(Value(ni.InImage.Pixel), 2480);
    EXPECT_EQ(Value(ni.InImage.Line), 3508);
    EXPECT_EQ(Value(ni.InImage.CurPages), 7);
    EXPECT_EQ(Value(ni.InImage.XRes), 300);
    EXPECT_EQ(Value(ni.InImage.YRes), 200);
    EXPECT_EQ(Value(ni.InImage.BytesPerLine), 7440);
    EXPECT_EQ(Value(ni.OutImage.OutMode), 0x2008);
    EXPECT_EQ(Value(ni.OutImage.Gray.Compression), 2);
    EXPECT_EQ(Value(ni.OutImage.Gray.JPEGQuality), 0x1A);
    EXPECT_EQ(Value(ni.OutImage.Color.Compression), 2);
    EXPECT_EQ(Value(ni.OutImage.Color.JPEGQuality), 0x0A);
    EXPECT_EQ(Value(ni.OutImage.CropMode), 1);
    EXPECT_EQ(Value(ni.OutImage.DeskewMode), 1);
    EXPECT_EQ(Value(ni.OutImage.ImageWidth), 0x04030201);
    EXPECT_EQ(Value(ni.OutImage.ImageHeight), -1);
    EXPECT_EQ(Value(ni.LWJPGImageId), 5);
    EXPECT_EQ(Value(ni.OutImage.EdgeCleanup), 1);
    EXPECT_EQ(Value(ni.Jpeg.JPEGDecodeStart), 128);
    EXPECT_EQ(Value(ni.Jpeg.JPEGDecodeLines), 64);
}

// Writing fields touches their bytes and nothing else; the areas the library does not use
// (the plug-in identifier at 4, the background gray at 57, the flag byte at 212) keep their bytes.
TEST(NiRecord, WritesOnlyTheFieldsBytes)
{
    Ni ni;
    std::memset(&ni, 0xEE, sizeof ni);
    ni.OutImage.ImageWidth = 0x11223344;
    ni.LWJPGImageId = 0;
    ni.Jpeg.JPEGDecodeLines = 0xABCD;

    uint8_t raw[241];
    std::memcpy(raw, &ni, sizeof raw);
    for (int i = 0; i < 241; ++i) {
        switch (i) {
        case 157: EXPECT_EQ(raw[i], 0x44); break;
        case 158: EXPECT_EQ(raw[i], 0x33); break;
        case 159: EXPECT_EQ(raw[i], 0x22); break;
        case 160: EXPECT_EQ(raw[i], 0x11); break;
        case 172: EXPECT_EQ(raw[i], 0x00) << "the id byte"; break;
        case 207: EXPECT_EQ(raw[i], 0xCD); break;
        case 208: EXPECT_EQ(raw[i], 0xAB); break;
        default: EXPECT_EQ(raw[i], 0xEE) << "byte " << i << " changed"; break;
        }
    }
}

}  // namespace
