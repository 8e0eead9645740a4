// The driver-wide list of attached supported devices, their handles and device contexts,
// and the driver-wide control ID.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "lld/device/DeviceContext.h"
#include "lld/device/DeviceTable.h"

// The control ID that every command block carries: the low 16 bits of the caller's id,
// or the high 16 bits when the low half is zero.
uint16_t ControlIdFromCallerId(uint32_t callerId);
void SetDriverControlId(uint16_t controlId);
uint16_t GetDriverControlId();

// Handles run from 1 to 127; 0 is never given out.
inline constexpr int32_t kMaxDeviceHandle = 127;

struct HandleEntry {
    char szAddress[256];
    char szName[256];  // left empty by the device list
    int32_t lHandle;
    DeviceContext* pContext;
};

// The list changes only in Rebuild and RemoveAll (driver start and end, which callers do not run
// beside other calls); lookups run without the list mutex, which serialises device opening.
class DeviceList {
public:
    // Enumerates through the driver's I/O classes and matches against the supported-device table.
    DeviceList();
    // The same with other tables.
    DeviceList(std::vector<IoClass> ioClasses, std::vector<DeviceFilter> filters);
    ~DeviceList();
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    // Drops every context and enumerates the attached devices again. Exhausted memory while adding
    // a handle ends it with std::bad_alloc.
    void Rebuild();
    // Appends a context for the device; null (nothing added) when memory is exhausted.
    DeviceContext* AddDevice(std::unique_ptr<IoObject> io, std::unique_ptr<CScanner> scanner,
                             const DeviceRecord& record);
    // The address string of the context that owns this pair; empty when there is none.
    void GetDeviceAddress(const IoObject* io, const CScanner* scanner, char (&address)[256]) const;
    // Gives the context the lowest free handle; false (logged) when all 127 are in use.
    bool AddHandleEntry(const char* address, const char* name, DeviceContext* context);

    // The context of a handle, or null.
    DeviceContext* FindByHandle(int32_t handle) const;
    // No text: the first device; else the first whose address or name equals the text without regard
    // to case. False when there is no such device.
    bool FindDeviceHandle(const char* text, int32_t* handle) const;

    // The list mutex (no time-out); TLInitializeDevice holds it while it selects and starts a device.
    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }

    // Stops the job of every device that scanned pages and ends every started device, through the
    // exports, with caller identifier 0.
    void StopAll();
    void ClearHandleEntries();
    void RemoveAll();

    uint32_t Count() const { return static_cast<uint32_t>(contexts_.size()); }
    // The contexts in list order.
    DeviceContext* ContextAt(uint32_t index) const { return contexts_[index].get(); }
    const std::vector<HandleEntry>& HandleEntries() const { return handles_; }

private:
    std::vector<IoClass> ioClasses_;
    std::vector<DeviceFilter> filters_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<DeviceContext>> contexts_;
    std::vector<HandleEntry> handles_;
    // Non-zero = handle in use; index 0 is never given out.
    uint32_t handleTable_[kMaxDeviceHandle + 1] = {};
};
