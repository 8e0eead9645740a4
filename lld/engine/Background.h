// The background reference: the lines the sensor sees behind the paper, read once before the pages
// of a feeder job, brought to the caller's width and layout, and the page background colour of each
// side derived from them or from the gamma tables.
#pragma once

#include <cstdint>

struct DeviceContext;

// Frees the background buffer and forgets the last read, so that the next job reads it again.
void ResetBackground(DeviceContext& context);

// The device's own background step; nothing to do for the supported models. 0.
int32_t ScanBackground(DeviceContext& context);

// Reads and processes the background reference unless the last read still fits the caller's
// parameters. A background that cannot be read or processed leaves zeros (black) and is read again
// at the next job; it never fails the job. 0.
int32_t ReadBackground(DeviceContext& context);

// Sets the front and rear background colours of the device context from the background buffer, or
// from the gamma tables when there is no buffer or the caller's mode gives none. 0.
int32_t GetBackgroundColor(DeviceContext& context);

// For the page reader, which pads short pages: the three colour bytes (red, green, blue, or the
// gray value in the first) of the front side or of the rear side, as GetBackgroundColor left them.
const uint8_t* BackgroundColor(const DeviceContext& context, bool rear);
