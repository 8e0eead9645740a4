// Starting a device up on its first opening (inquiry, ASIC flag, NVM record, gamma tables,
// imprinter) and releasing what the opening made.
#pragma once

struct DeviceContext;

// Runs under the device lock. False on failure with the context's I/O error set (the lock's error,
// -2006 for exhausted memory, -2999 for an inquiry the model refuses, else the command's code); what
// a failed run made (imprinter object, gamma area) is released again, not kept half-made.
bool DeviceStartUp(DeviceContext& context);

// Destroys the imprinter object under the device lock. False, with the lock's error as the I/O
// error, when the lock cannot be taken.
bool ReleaseDeviceResources(DeviceContext& context);
