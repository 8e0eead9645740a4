// Stage ids and the byte-exact parameter records that a process plan hands to each stage.
#pragma once

#include <cstddef>
#include <cstdint>

// Numbers the image-processing stages and fixes the memory layout of the parameter record for each
// kind of stage. Stages with the same needs share a record, so the stage id, not the record, tells
// which operation is meant. The records are packed without padding, and the static_assert lines
// stop the build when a size or a checked offset moves. The ids have gaps (7 to 11, 24, 25 and
// 27), so they do not form a dense index.
enum ImageProcessStageId : uint32_t {
    kStageColor24ToColor48 = 4,
    kStageColor24ToGray16 = 5,
    kStageColor24ToGray8 = 6,
    kStageGray8ToGray16 = 12,
    kStageGray8ToLineart = 13,
    kStageGray8ToHalftone = 14,
    kStageGray8ToErrorDiffusion = 15,
    kStageK9YccToColor24 = 16,
    kStageColor24ToK9Ycc = 17,
    kStageColorPack = 18,
    kStageBilinearScale = 19,
    kStageNearestScale = 20,
    kStageHighQualityScaleUp = 21,
    kStageCutImage = 22,
    kStageLineDifference = 23,
    kStageBackgroundColorUnpack = 26,
    kStageSoftwareGamma = 28,
    kStageLantoYcc422ToColor24 = 29,
    kStageLantoYcc422ToTrueGray = 30,
    kStageLantoCisPack = 31,
    kStageRgbCisPack = 32,
    kStageHorizontalMirror = 33,
    kStageLeftRightPadding = 34,
    kStageModifyWidth = 35,
    kStageNoProcessing = 0xFFFE,
    kStageTableEnd = 0xFFFF,
};

#pragma pack(push, 1)

// Ids 4, 12, 15, 18, 26 and FFFEh.
struct StageParamPixel {
    uint32_t Pixel;
};
static_assert(sizeof(StageParamPixel) == 4);

// Ids 5 and 6.
struct StageParamColorToGray {
    uint32_t Pixel;
    // Packing puts this double at offset 4, so it may be unaligned: copy the value instead of
    // taking a double pointer to it.
    double CofficientR;
    double CofficientG;
    double CofficientB;
    uint8_t ColorFilter;  // 0 weighted sum, 1 to 3 the channel
};
// 4 + 3 * 8 + 1 bytes; with doubles aligned to 8, padding would make it 40.
static_assert(sizeof(StageParamColorToGray) == 29);
// The offsets are checked too because swapping two fields can leave the total size unchanged.
static_assert(offsetof(StageParamColorToGray, CofficientR) == 4);
static_assert(offsetof(StageParamColorToGray, ColorFilter) == 28);

// Id 13.
struct StageParamThreshold {
    uint32_t Pixel;
    uint8_t bThreshold;
};
// Without packing this would grow to 8 bytes.
static_assert(sizeof(StageParamThreshold) == 5);

// Id 14.
struct StageParamHalftone {
    uint32_t Pixel;
    uint8_t blCustomHalftoneTable;
    uint8_t bTableIndex;
    // Takes its 64 bytes even when blCustomHalftoneTable is 0, so the record has one fixed size.
    uint8_t bCustomTable[64];  // 8 rows of 8 thresholds
};
static_assert(sizeof(StageParamHalftone) == 70);
static_assert(offsetof(StageParamHalftone, bCustomTable) == 6);

// Ids 16 and 29.
struct StageParamYccToColor {
    uint32_t Pixel;
    double fYCCRPart;
    double fYCCGPart;
    double fYCCBPart;
    uint8_t blApplyGamma;
    // Holds bytes 29 to 284. Removing it would move the three colour tables.
    uint8_t bUnusedTable[256];
    uint8_t bRedTable[256];
    uint8_t bGreenTable[256];
    uint8_t bBlueTable[256];
};
// 28 bytes up to the flag, 1 for the flag and 4 * 256 for the tables.
static_assert(sizeof(StageParamYccToColor) == 1053);
static_assert(offsetof(StageParamYccToColor, blApplyGamma) == 28);
static_assert(offsetof(StageParamYccToColor, bRedTable) == 285);
static_assert(offsetof(StageParamYccToColor, bBlueTable) == 797);

// Id 17.
struct StageParamColorToYcc {
    uint32_t Pixel;
    double fYCCRPart;
    double fYCCGPart;
    double fYCCBPart;
};
// The same layout as the first 28 bytes of StageParamYccToColor.
static_assert(sizeof(StageParamColorToYcc) == 28);

// Id 28.
struct StageParamGamma {
    // Stands before Pixel, unlike in StageParamYccToGray, so Pixel cannot be read at offset 0 for
    // every stage.
    uint32_t dwChannels;  // bytes per pixel, 1 to 3
    uint32_t Pixel;
    // Three tables are present whatever dwChannels says: 8 + 3 * 256 = 776 bytes.
    uint8_t bTable[3][256];
};
static_assert(sizeof(StageParamGamma) == 776);
static_assert(offsetof(StageParamGamma, bTable) == 8);

// Id 30.
struct StageParamYccToGray {
    uint32_t Pixel;
    uint8_t blApplyGamma;
    uint8_t bTable[256];
};
static_assert(sizeof(StageParamYccToGray) == 261);

// Id 33.
struct StageParamMirror {
    uint32_t dwPixelPerLine;
    uint32_t dwBytePerPixel;
};
static_assert(sizeof(StageParamMirror) == 8);

// Id 34.
struct StageParamPadding {
    uint32_t dwSourceBytesPerLine;
    uint32_t dwLeftPaddingBytes;
    uint32_t dwRightPaddingBytes;
    uint8_t bPaddingValue;
};
// Three 4-byte fields and one byte; the padding value is the last byte, at offset 12.
static_assert(sizeof(StageParamPadding) == 13);

// Id 35.
struct StageParamModifyWidth {
    uint32_t dwSrcBytesPerLine;
    uint32_t dwDstBytesPerLine;
    uint8_t bPaddingValue;
};
static_assert(sizeof(StageParamModifyWidth) == 9);

// Ids 19, 20 and 21.
struct StageParamScale {
    uint32_t dwSrcWidth;
    uint32_t dwSrcLength;
    uint32_t dwDestWidth;
    uint32_t dwDestLength;
    uint32_t dwYRateFraction[2];  // numerator, denominator
    uint32_t dwBitsPerPixel;      // 1, 8 or 24
    uint8_t blYRateMode;          // 1: page length unknown, lines follow the fraction
};
// 29 bytes, as StageParamColorToGray has, so the size alone cannot identify a record.
static_assert(sizeof(StageParamScale) == 29);
static_assert(offsetof(StageParamScale, dwYRateFraction) == 16);
static_assert(offsetof(StageParamScale, blYRateMode) == 28);

// Id 22.
struct StageParamCut {
    uint8_t blColor;  // 3 bytes per pixel
    uint8_t blDelayCutTop;
    // Two flag bytes come first, so this and the following 32-bit fields lie at offsets 2, 6, 10
    // and 14, not on 4-byte boundaries.
    uint32_t Pixel;
    uint32_t dwCutLeft;
    uint32_t dwCutRight;
    uint32_t dwCutTop;
};
static_assert(sizeof(StageParamCut) == 18);
static_assert(offsetof(StageParamCut, Pixel) == 2);

// Id 23.
struct StageParamLineDifference {
    uint32_t Pixel;
    uint32_t dwSkipLines[3];  // one per colour channel
};
static_assert(sizeof(StageParamLineDifference) == 16);

// Id 31.
struct StageParamLantoCis {
    uint32_t dwResolution;
    uint32_t dwPixelSize;  // bytes per pixel
    uint32_t dwLeft;
    uint32_t dwPixels;
    uint8_t blReverse;
};
static_assert(sizeof(StageParamLantoCis) == 17);

// Id 32.
struct StageParamRgbCis {
    uint32_t dwPixelsPerSection;
    uint32_t dwBytesPerPixel;
    uint32_t dwLeft;
    uint32_t dwPixels;
    uint8_t blReverse;
    uint8_t blNotReorderSection;
    uint8_t blNotCutUnUsedPixels;
    // Section s, counted from 0, has its left value at offset 19 + 2 * s and its right value one
    // byte later: section 2 uses 23 and 24.
    uint8_t bCutSection[4][2];  // left, right per section
    uint8_t bSectionOrder[4];
};
// 4 * 4 bytes of numbers, 3 flags, 8 cut values and 4 order values.
static_assert(sizeof(StageParamRgbCis) == 31);
static_assert(offsetof(StageParamRgbCis, bCutSection) == 19);
static_assert(offsetof(StageParamRgbCis, bSectionOrder) == 27);

#pragma pack(pop)
