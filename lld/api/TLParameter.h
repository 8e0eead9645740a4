// What the scan-parameter, gamma and hardware-process exports share with the rest of the library:
// the record copies, the check of the caller's stored parameters and the gamma store.
#pragma once

#include <cstdint>

#include "include/TLDrv.h"

struct DeviceContext;

// 1 when the record's version is 200 (the whole record copied), else 0 after logging the version.
int CopyScanParameter(ScanParameter* destination, const ScanParameter* record);
int CopyHWProcessParameter(HWImageProcParam* destination, const HWImageProcParam* record);

// 1 when the caller's stored copy passes every rule of the device, else 0 with the rule's message
// logged.
int CheckScanParameter(DeviceContext& context);

// Stores a table of the device's size n (bytes) for filter 0-3 of head 0 (both), 1 or 2: 0, or
// -2005 for an illegal head or filter. During a job nothing is stored.
int32_t IntenalSetGamma(DeviceContext& context, const uint8_t* table, uint32_t n, uint32_t bits, int32_t filter,
                        int32_t head);
