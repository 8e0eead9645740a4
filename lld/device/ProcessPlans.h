// The host stages that the scanner model plans and the parameter records it fills for them; the
// engine's stage table reads the same ids and layouts (its pipeline asserts that they agree).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kPlanStageNearestScale = 20;
inline constexpr uint32_t kPlanStageBackgroundColorUnpack = 26;
inline constexpr uint32_t kPlanStageModifyWidth = 35;

#pragma pack(push, 1)

// Stage 35: every line cut or padded to the caller's line length.
struct PlanParamModifyWidth {
    uint32_t dwSrcBytesPerLine;
    uint32_t dwDstBytesPerLine;
    uint8_t bPaddingValue;
};

// Stage 20. Lengths of 0 and 0 keep each block's line count.
struct PlanParamScale {
    uint32_t dwSrcWidth;
    uint32_t dwSrcLength;
    uint32_t dwDestWidth;
    uint32_t dwDestLength;
    uint32_t dwYRateFraction[2];  // numerator, denominator
    uint32_t dwBitsPerPixel;
    uint8_t blYRateMode;
};

// Stage 26: interleaved colour lines to three planes.
struct PlanParamPixel {
    uint32_t Pixel;
};

#pragma pack(pop)

static_assert(sizeof(PlanParamModifyWidth) == 9 && offsetof(PlanParamModifyWidth, bPaddingValue) == 8);
static_assert(sizeof(PlanParamScale) == 29 && offsetof(PlanParamScale, dwYRateFraction) == 16 &&
              offsetof(PlanParamScale, dwBitsPerPixel) == 24 && offsetof(PlanParamScale, blYRateMode) == 28);
static_assert(sizeof(PlanParamPixel) == 4);

// Where each planned stage's record lies in the model's plan area: one record per stage and side, so
// that one side's plan never overwrites a record the other side's plan points at.
inline constexpr size_t kPlanAreaFrontModifyWidth = 0;
inline constexpr size_t kPlanAreaBackgroundScale = kPlanAreaFrontModifyWidth + sizeof(PlanParamModifyWidth);
inline constexpr size_t kPlanAreaBackgroundUnpack = kPlanAreaBackgroundScale + sizeof(PlanParamScale);
inline constexpr size_t kPlanAreaUsed = kPlanAreaBackgroundUnpack + sizeof(PlanParamPixel);
