// The frame every exported TL function runs in: entry and exit lines, the catch-all that turns
// every failure into a status code, the device's last error for failures that carry none, and the
// device part: the handle's context and the device lock held for the call.
#pragma once

#include <cstdint>
#include <exception>
#include <new>

#include "include/TLDrv.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/DeviceList.h"
#include "lld/device/IoLock.h"
#include "lld/device/Log.h"

// A failure thrown inside an export. Code 0 stands for the device's last error.
struct TLError {
    int32_t code;
};

[[noreturn]] inline void TLThrow(int32_t code) { throw TLError{code}; }

// Throws the failure of a device command whose object holds the status in its last error.
inline void TLCheck(bool ok, int32_t lastError)
{
    if (!ok)
        throw TLError{lastError};
}

class ExportFrame {
public:
    // Logs "=> " + entryText.
    ExportFrame(const char* name, const char* entryText) : name_(name) { LogPrintf(1, "=> %s", entryText); }
    explicit ExportFrame(const char* name) : ExportFrame(name, name) {}
    ExportFrame(const ExportFrame&) = delete;
    ExportFrame& operator=(const ExportFrame&) = delete;

    ~ExportFrame() { hold_.Release(); }

    // The device the call works on: failures without a code fall back to its last error.
    void SetDevice(DeviceContext* device) { device_ = device; }

    // Looks the handle up and makes its context the call's device; throws -2019 when there is none.
    DeviceContext& FindDevice(const DeviceList* list, int32_t handle)
    {
        DeviceContext* device = list ? list->FindByHandle(handle) : nullptr;
        if (!device)
            TLThrow(TL_ERR_NO_DEVICE);
        device_ = device;
        return *device;
    }

    // Takes the device lock for this call; the hold is the call's own and ends when the call does,
    // on every way out. A failure is the call's result and the device's I/O error (-2000 after the
    // time-out); the hold of a job or of a caller is never touched. Call it only outside a job: the
    // lock is not re-entrant. An export that calls another export releases its hold first
    // (ReleaseDevice), since each call takes its own.
    void LockDevice()
    {
        if (!device_ || !device_->pIoObject)
            TLThrow(TL_ERR_NO_DEVICE);
        if (hold_.Held())
            return;
        IoLockHold hold = device_->pIoObject->IoLockStart();
        if (!hold) {
            const int32_t status = hold.Status() != TL_OK ? hold.Status() : TL_ERR_DEVICE;
            device_->lLastIoError = status;
            TLThrow(status);
        }
        hold_ = std::move(hold);
    }
    void ReleaseDevice() { hold_.Release(); }
    bool HoldsDevice() const { return hold_.Held(); }

    // Runs the body (which returns the status) and logs "<= name ret=%d".
    template <class Body>
    int32_t Run(Body&& body) noexcept
    {
        int32_t result;
        try {
            result = body();
        } catch (const TLError& e) {
            result = e.code != 0 ? e.code : DeviceError();
        } catch (const std::bad_alloc& e) {
            LogPrintf(1, "memory allocation failed : %s", e.what());
            result = TL_ERR_NO_MEMORY;
        } catch (...) {
            result = TL_ERR_DEVICE;
        }
        hold_.Release();
        LogPrintf(1, "<= %s ret=%d", name_, result);
        return result;
    }

private:
    // The device's last error, never 0: a failure must not look like success.
    int32_t DeviceError() const
    {
        int32_t code = 0;
        if (device_)
            GetLastDeviceError(*device_, nullptr, &code);
        return code != 0 ? code : TL_ERR_DEVICE;
    }

    const char* name_;
    DeviceContext* device_ = nullptr;
    IoLockHold hold_;  // the call's own hold of the device lock
};
