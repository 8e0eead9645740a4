// The driver-wide list of attached supported devices, their handles and device contexts,
// and the driver-wide control ID.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lld/device/DeviceContext.h"

// The control ID that every command block carries: the low 16 bits of the caller's id,
// or the high 16 bits when the low half is zero.
uint16_t ControlIdFromCallerId(uint32_t callerId);
void SetDriverControlId(uint16_t controlId);
uint16_t GetDriverControlId();

class DeviceList {
public:
    DeviceList();
    ~DeviceList();
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    // Drops every context and enumerates the attached devices again.
    void Rebuild();
    // The context of a handle, or null.
    DeviceContext* FindByHandle(uint32_t handle);
    // Stops the job of every device that scanned pages and ends every started device.
    void StopAll();
    void RemoveAll();

private:
    std::vector<std::unique_ptr<DeviceContext>> contexts_;
};
