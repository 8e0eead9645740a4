// How the device list stops a device's job and ends a started device: through the exports
// (TLStopJob, TLTerminateDevice), which install themselves here when they exist.
#pragma once

#include <cstdint>

using DeviceStopFunction = int32_t (*)(uint32_t callerId, uint32_t handle);

void SetDeviceStopFunctions(DeviceStopFunction stopJob, DeviceStopFunction terminateDevice);
int32_t StopDeviceJob(uint32_t callerId, uint32_t handle);
int32_t TerminateDevice(uint32_t callerId, uint32_t handle);
