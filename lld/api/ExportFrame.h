// The frame every exported TL function runs in: entry and exit lines, the catch-all that turns
// every failure into a status code, and the device's last error for failures that carry none.
#pragma once

#include <cstdint>
#include <exception>
#include <new>

#include "include/TLDrv.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/Log.h"

// A failure thrown inside an export. Code 0 stands for the device's last error.
struct TLError {
    int32_t code;
};

[[noreturn]] inline void TLThrow(int32_t code) { throw TLError{code}; }

class ExportFrame {
public:
    // Logs "=> " + entryText.
    ExportFrame(const char* name, const char* entryText) : name_(name) { LogPrintf(1, "=> %s", entryText); }
    explicit ExportFrame(const char* name) : ExportFrame(name, name) {}
    ExportFrame(const ExportFrame&) = delete;
    ExportFrame& operator=(const ExportFrame&) = delete;

    // The device the call works on: failures without a code fall back to its last error.
    void SetDevice(DeviceContext* device) { device_ = device; }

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
};
