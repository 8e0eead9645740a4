// Where the scanner model keeps the parameter records of the stages it plans.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lld/device/ImageProcessStageParams.h"

// Where each planned stage's record lies in the model's plan area: one record per stage and side, so
// that one side's plan never overwrites a record the other side's plan points at.
inline constexpr size_t kPlanAreaFrontModifyWidth = 0;
inline constexpr size_t kPlanAreaBackgroundScale = kPlanAreaFrontModifyWidth + sizeof(StageParamModifyWidth);
inline constexpr size_t kPlanAreaBackgroundUnpack = kPlanAreaBackgroundScale + sizeof(StageParamScale);
inline constexpr size_t kPlanAreaUsed = kPlanAreaBackgroundUnpack + sizeof(StageParamPixel);

class CScanner;

// The pixels of one background reference line as the device delivers them for the device's copy of
// the scan parameters, rounded down to whole pixel bounds: the device's PixelNum with capability 19,
// else the device's XRes x the inquiry's widest scan (1/300 inch) / 300. The background plan's scaler
// and the background read take their width from it.
uint32_t BackgroundDeviceWidth(const CScanner& scanner);
