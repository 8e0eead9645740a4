// The rules a caller's scan parameters must meet on a device: image type and transfer form, scan
// method, resolutions, pixel boundary, line count and paper-eject direction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "include/TLDrv.h"

// Tells whether the scanner model has capability n.
using CapabilityTest = std::function<bool(int n)>;

// The message of the first rule the record breaks, or null when it passes. Inquiry bytes beyond the
// span count as 0.
const char* FindScanParameterFault(const ScanParameter& parameter, std::span<const uint8_t> inquiry,
                                   const CapabilityTest& hasCapability);

// The pixel boundary that PixelNum must be a multiple of: never 0.
uint32_t ScanParameterPixelBoundary(const ScanParameter& parameter, std::span<const uint8_t> inquiry,
                                    const CapabilityTest& hasCapability);
