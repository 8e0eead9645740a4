// Shading calibration on the host: reads the device's calibration format and white reference
// lines, computes one 16-bit gain per pixel and channel and sends the gains to the device.
#pragma once

#include <cstdint>

#include "lld/device/CommandBlock.h"

struct DeviceContext;

inline constexpr DataTypeCode kDataCalibrationFormat = 0x0060;
inline constexpr DataTypeCode kDataCalibrationMono = 0x0061;
inline constexpr DataTypeCode kDataCalibrationColor = 0x0062;
inline constexpr DataTypeCode kDataShadingGain = 0x0082;

// The format record the device describes its calibration in.
inline constexpr uint32_t kCalibrationFormatSize = 36;
// Head of the white data in front of its samples.
inline constexpr uint32_t kCalibrationWhiteHeadSize = 5;
// Head of the gain block in front of the gains.
inline constexpr uint32_t kShadingGainHeadSize = 7;

// The format record's method that needs no calibration.
inline constexpr uint8_t kCalibrationMethodNone = 3;

// 0 on success or when the device needs no calibration; else the failure's code: the failed
// exchange's code, TL_ERR_NO_MEMORY (also the device's last I/O error), or TL_ERR_INVALID for a
// format record the calibration cannot follow.
int32_t DoCalibration(DeviceContext& context);
