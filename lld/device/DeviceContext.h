// Per-device state that every exported call and the scan engine work on.
#pragma once

#include <cstdint>

struct DeviceContext {
    uint32_t handle = 0;
    // Set once the device was started up by TLInitializeDevice.
    bool blStarted = false;
    // Pages counted by the current job; a device with pages has a job to stop.
    uint32_t dwPageCounter = 0;
    // The codes an exported call returns when a failure carried none.
    int32_t lLastIoError = 0;
    int32_t lLastMessageError = 0;
};

// Writes the device's last error: the I/O error when it is set (flag 0), else the message
// error (flag 1). Always true.
bool GetLastDeviceError(const DeviceContext& context, uint8_t* flag, int32_t* code);
