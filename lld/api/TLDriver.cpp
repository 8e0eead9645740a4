// Driver lifecycle exports: TLInitializeDriver, TLTerminateDriver, TLMemFree, and the process
// attach and detach of the library.
#include <atomic>
#include <string>

#include "include/TLDrv.h"
#include "lld/api/CallerMemoryList.h"
#include "lld/api/DriverLifecycle.h"
#include "lld/api/ExportFrame.h"
#include "lld/device/DeviceList.h"
#include "lld/device/Log.h"
#include "lld/device/OsWrap.h"
#include "lld/engine/ImageLibrary.h"
#include "platform/usb/Simulated.h"

namespace {

// Driver-wide objects. The caller makes no other call while the driver starts or ends, so
// these are only read by the other exports. Plain pointers: at process exit static destructors
// run before the unload hook, which must still find them to end a started driver.
DeviceList* g_deviceList = nullptr;
CallerMemoryList* g_callerMemory = nullptr;
ImageLibrary* g_imageLibrary = nullptr;

template <class T>
void Destroy(T*& p)
{
    delete p;
    p = nullptr;
}
std::atomic<bool> g_started{false};

// Stops every device that is running before anything it may still use goes away.
void StopDevices()
{
    if (g_deviceList)
        g_deviceList->StopAll();
}

}  // namespace

DeviceList* DriverDeviceList() { return g_deviceList; }
CallerMemoryList* DriverCallerMemory() { return g_callerMemory; }
bool DriverStarted() { return g_started.load(); }

extern "C" int32_t TLInitializeDriver(uint32_t CallerId)
{
    InitDebugLog();
    ExportFrame frame("TLInitializeDriver", "TLInitializeDriver ");
    return frame.Run([&]() -> int32_t {
        SetDriverControlId(ControlIdFromCallerId(CallerId));
        bool madeList = false;
        bool madeMemory = false;
        bool madeLibrary = false;
        auto undo = [&] {
            if (madeLibrary)
                Destroy(g_imageLibrary);
            if (madeMemory)
                Destroy(g_callerMemory);
            if (madeList || g_deviceList) {
                StopDevices();
                Destroy(g_deviceList);
            }
        };
        try {
            if (g_deviceList) {
                StopDevices();
                g_deviceList->Rebuild();
            } else {
                g_deviceList = new DeviceList();
                madeList = true;
            }
            // Records handed out by an earlier start stay freeable: the first list is kept.
            if (!g_callerMemory) {
                g_callerMemory = new CallerMemoryList();
                madeMemory = true;
            }
            // The codec library starts once per driver start; a second start keeps it running.
            if (!g_imageLibrary) {
                g_imageLibrary = new ImageLibrary();
                madeLibrary = true;
                const uint32_t level = GetDebugLevel();
                if (g_imageLibrary->Initialize(level >= 5 ? level : 0, GetSaveFolderPath()) != 0) {
                    undo();
                    return TL_ERR_SYSTEM;
                }
            }
        } catch (...) {
            undo();
            throw;
        }
        // A SCANSIM value that was not understood left no simulated scanner; say why in the log too.
        for (const std::string& line : platform::usb::ScanSimSettingErrors())
            LogPrintf(1, "%s", line.c_str());
        g_started.store(true);
        return TL_OK;
    });
}

extern "C" int32_t TLTerminateDriver(uint32_t CallerId)
{
    (void)CallerId;
    ExportFrame frame("TLTerminateDriver");
    int32_t result = frame.Run([&]() -> int32_t {
        // Jobs and their JPEG threads end before the codec library they call goes away.
        StopDevices();
        Destroy(g_imageLibrary);
        Destroy(g_callerMemory);
        Destroy(g_deviceList);
        g_started.store(false);
        return TL_OK;
    });
    TermDebugLog();
    return result;
}

extern "C" int32_t TLMemFree(uint32_t CallerId, void* pRecord)
{
    (void)CallerId;
    ExportFrame frame("TLMemFree");
    return frame.Run([&]() -> int32_t {
        if (g_callerMemory)
            g_callerMemory->Free(pRecord);
        return TL_OK;
    });
}

void K410OnProcessDetach()
{
    if (g_started.load())
        TLTerminateDriver(0);
    LogReleaseState();
    OsReleaseHandleTable();
}
