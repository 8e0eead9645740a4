// The push-button report of the USB transport: an interrupt read that waits a short time and, when no
// report came, stays pending for the next call.
#include <algorithm>
#include <cstring>

#include "include/TLDrv.h"
#include "lld/device/CUsbIO.h"
#include "lld/device/Log.h"

using platform::usb::Device;
using platform::usb::Result;
using platform::usb::Status;

void CUsbIO::CancelInterruptRead()
{
    std::shared_ptr<Device> pending;
    std::shared_ptr<Device> pass;
    {
        std::lock_guard guard(interruptMutex);
        pending = std::move(pInterruptDevice);
        pass = pPassDevice;
    }
    if (pending)
        pending->CancelInterrupt();
    if (pass)
        pass->CancelInterrupt();
}

bool CUsbIO::GetButtonStatus(uint8_t report[8])
{
    LogPrintf(1, "=>CUsbIO::GetButtonStatus");
    std::memset(report, 0, kUsbButtonReportSize);
    std::lock_guard serial(buttonMutex);
    bool ok = true;
    bool started = false;
    std::shared_ptr<Device> device;
    {
        std::lock_guard guard(interruptMutex);
        device = pInterruptDevice;
    }
    if (!device) {
        Status status = Status::Ok;
        device = OpenPath(GetDevicePath(), status);
        if (!device) {
            // The device may have been lost and come back: taking the lock finds it again. Once:
            // a device that still does not open fails the call.
            IoLockHold hold = IoLockStart();
            if (!hold) {
                lLastError = hold.Status();
                ok = false;
            } else {
                hold.Release();
                device = OpenPath(GetDevicePath(), status);
                if (!device) {
                    lLastError = TL_ERR_SYSTEM;
                    ok = false;
                }
            }
        }
        if (device) {
            LogPrintf(1, "Read Interrupt size=%d", static_cast<int>(kUsbButtonReportSize));
            started = true;
            // Pending from here, so that TerminateDevice can end the wait.
            std::lock_guard guard(interruptMutex);
            pInterruptDevice = device;
        }
    }
    if (ok && device) {
        uint8_t buffer[kUsbButtonReportSize] = {};
        const Result r = device->InterruptReadFor(buffer, kUsbButtonWaitMs);
        if (r.status == Status::Timeout)
            LogPrintf(1, "timeout");
        else if (!r.Ok())
            LogPrintf(1, "error = %d", static_cast<int>(r.status));
        const size_t count = r.Ok() ? std::min<size_t>(r.count, kUsbButtonReportSize) : 0;
        LogPrintf(1, "Interrupt have returned size=%d", static_cast<int>(count));
        bool keepPending = false;
        switch (r.status) {
        case Status::Ok:
            std::memcpy(report, buffer, count);
            break;
        case Status::Timeout:
            keepPending = true;
            break;
        case Status::Gone:
            // The device stopped working: the read ends here and the next call opens the path again.
            device->CancelInterrupt();
            break;
        case Status::NotSupported:
        case Status::NoMemory:
        case Status::InvalidArgument:
            lLastError = started ? TL_ERR_NO_MEMORY : TL_ERR_SYSTEM;
            ok = false;
            break;
        default:
            lLastError = TL_ERR_SYSTEM;
            ok = false;
            break;
        }
        std::lock_guard guard(interruptMutex);
        if (!keepPending && pInterruptDevice == device)
            pInterruptDevice.reset();
    }
    const std::string path = GetDevicePath();
    device.reset();
    ReleasePath(path);
    LogPrintf(1, "<=CUsbIO::GetButtonStatus");
    return ok;
}
