// The device list's seam to the job and device exports.
#include "lld/device/DeviceStop.h"

#include <atomic>

namespace {
// Keeps two function pointers that SetDeviceStopFunctions installs and the other two functions
// call; while a pointer is null, its call does nothing and returns 0.
std::atomic<DeviceStopFunction> g_stopJob{nullptr};
std::atomic<DeviceStopFunction> g_terminateDevice{nullptr};
}  // namespace

void SetDeviceStopFunctions(DeviceStopFunction stopJob, DeviceStopFunction terminateDevice)
{
    g_stopJob.store(stopJob);
    g_terminateDevice.store(terminateDevice);
}

int32_t StopDeviceJob(uint32_t callerId, uint32_t handle)
{
    // Loaded once, so the test and the call use the same pointer.
    DeviceStopFunction f = g_stopJob.load();
    return f ? f(callerId, handle) : 0;
}

int32_t TerminateDevice(uint32_t callerId, uint32_t handle)
{
    DeviceStopFunction f = g_terminateDevice.load();
    return f ? f(callerId, handle) : 0;
}
