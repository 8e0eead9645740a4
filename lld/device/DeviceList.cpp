// The device list: contexts, handles and the driver-wide control ID.
#include "lld/device/DeviceList.h"

#include <atomic>

#include "lld/device/DeviceStop.h"

namespace {
std::atomic<uint16_t> g_controlId{0};
}

uint16_t ControlIdFromCallerId(uint32_t callerId)
{
    uint16_t low = static_cast<uint16_t>(callerId & 0xffffu);
    return low ? low : static_cast<uint16_t>(callerId >> 16);
}

void SetDriverControlId(uint16_t controlId) { g_controlId.store(controlId); }

uint16_t GetDriverControlId() { return g_controlId.load(); }

bool GetLastDeviceError(const DeviceContext& context, uint8_t* flag, int32_t* code)
{
    if (context.lLastIoError != 0) {
        if (flag)
            *flag = 0;
        *code = context.lLastIoError;
    } else {
        if (flag)
            *flag = 1;
        *code = context.lLastMessageError;
    }
    return true;
}

DeviceList::DeviceList() { Rebuild(); }

DeviceList::~DeviceList() { RemoveAll(); }

// Devices are enumerated once the USB transport is built in; until then the list stays empty.
void DeviceList::Rebuild() { RemoveAll(); }

DeviceContext* DeviceList::FindByHandle(uint32_t handle)
{
    for (auto& c : contexts_)
        if (c->handle == handle)
            return c.get();
    return nullptr;
}

void DeviceList::StopAll()
{
    for (auto& c : contexts_) {
        if (c->dwPageCounter != 0)
            StopDeviceJob(0, c->handle);
        if (c->blStarted)
            TerminateDevice(0, c->handle);
    }
}

void DeviceList::RemoveAll() { contexts_.clear(); }
