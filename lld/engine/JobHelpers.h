// Small device operations of the job start, the device reader and the calibration: the job status
// check, the trimmed mean, the colour matrix and gamma sends, the host test behind the gray invert
// setting, and the greatest common divisor and least common multiple.
#pragma once

#include <cstdint>

#include "lld/device/CommandBlock.h"

struct DeviceContext;

// Typed data of the job's device exchanges.
inline constexpr DataTypeCode kDataGammaTable = 0x0081;
inline constexpr DataTypeCode kDataColorMatrix = 0x0083;
inline constexpr DataTypeCode kDataJobStatus = 0x00A0;

// The job status record and the request written back: 5 bytes each.
inline constexpr uint32_t kJobStatusSize = 5;
// Nine coded coefficients, big-endian 16-bit each.
inline constexpr uint32_t kColorMatrixSize = 18;
// Head of a gamma block in front of its table bytes.
inline constexpr uint32_t kGammaBlockHeadSize = 8;

// 0 when the device is ready for a job; else the failure's code, which is also the device's last
// I/O error: the I/O object's error of a failed exchange, TL_ERR_NO_JOB when the device has no job,
// TL_ERR_NOT_READY for any other status.
int32_t CheckJobStatus(DeviceContext& context);

// Mean of the samples after dropping t = (count - 1) / 3 of the first count - 1: the t / 2 smallest
// and then the largest of the rest; the last sample is always averaged. Reorders the samples; 0 for
// no samples.
uint16_t TrimmedMean(uint16_t* samples, uint32_t count);

// The device's coefficient code of x (sign, integer part modulo 4, thousandths), in wire order: the
// value's bytes as they are stored are the big-endian code.
uint16_t EncodeMatrixCoefficient(double x);

// Sends the colour matrix of the device's scan mode. 0 or the failed send's code.
int32_t SendColorMatrix(DeviceContext& context);

// True unless the host runs from outside the system folder or is the Leafdesk application.
bool IsPlainHost(DeviceContext& context);

// Sends the gamma tables the device's scan mode and colour filter need. 0, the failed send's code,
// or TL_ERR_NO_MEMORY when the block cannot be made (also the device's last I/O error then).
int32_t SendGammaTables(DeviceContext& context);

uint32_t Gcd(uint32_t a, uint32_t b);
// b x (a / Gcd(a, b)), in 32 bits; 0 when both are 0.
uint32_t Lcm(uint32_t a, uint32_t b);
