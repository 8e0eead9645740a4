// The device list: enumeration and matching, device contexts, handles and the driver-wide control ID.
#include "lld/device/DeviceList.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "lld/device/DeviceAddress.h"
#include "lld/device/DeviceStop.h"
#include "lld/device/Log.h"

namespace {
// Builds the list of usable devices and maps integer handles to their contexts. Rebuild collects
// records from the I/O classes, pairs each with its first matching filter row and creates the I/O
// and scanner objects, which a context in contexts_ then owns. Entries in handles_ only point to
// these contexts, and handleTable_ marks the numbers in use, so contexts, entries and marks have
// to change together. The driver-wide control ID is separate from the list, in one atomic.
std::atomic<uint16_t> g_controlId{0};
}

// The low half wins unless it is 0: 0x00051234 gives 0x1234, 0x00050000 gives 0x0005. Only a
// caller ID of 0 gives 0.
uint16_t ControlIdFromCallerId(uint32_t callerId)
{
    uint16_t low = static_cast<uint16_t>(callerId & 0xffffu);
    return low ? low : static_cast<uint16_t>(callerId >> 16);
}

void SetDriverControlId(uint16_t controlId) { g_controlId.store(controlId); }

uint16_t GetDriverControlId() { return g_controlId.load(); }

DeviceList::DeviceList()
    : DeviceList(std::vector<IoClass>(IoClassTable().begin(), IoClassTable().end()),
                 std::vector<DeviceFilter>(SupportedDeviceTable().begin(), SupportedDeviceTable().end()))
{
}

DeviceList::DeviceList(std::vector<IoClass> ioClasses, std::vector<DeviceFilter> filters)
    : ioClasses_(std::move(ioClasses)), filters_(std::move(filters))
{
    Rebuild();
}

DeviceList::~DeviceList() { RemoveAll(); }

// Destroys the old contexts first, so handles and context pointers obtained earlier are no longer
// valid afterwards.
void DeviceList::Rebuild()
{
    RemoveAll();
    for (const IoClass& ioClass : ioClasses_) {
        std::vector<DeviceRecord> records;
        if (!ioClass.GetDeviceList || !ioClass.GetDeviceList(records))
            continue;
        for (DeviceRecord& record : records) {
            for (const DeviceFilter& row : filters_) {
                // A row with interface type 0 ends the table; rows behind it are not looked at.
                if (row.lInterfaceType == 0)
                    break;
                if (!row.Match(record))
                    continue;
                // A device that cannot be opened, or whose model object cannot be made, is left out.
                std::unique_ptr<IoObject> io;
                std::unique_ptr<CScanner> scanner;
                try {
                    if (ioClass.CreateIo)
                        io = ioClass.CreateIo(record);
                    if (row.pfnCreateScanner)
                        scanner = row.pfnCreateScanner();
                } catch (const std::bad_alloc&) {
                    io.reset();
                    scanner.reset();
                }
                if (io && scanner) {
                    // The raw pointers are taken before the moves, which leave io and scanner
                    // null; they serve as the key to find the new context again.
                    const IoObject* ioKey = io.get();
                    const CScanner* scannerKey = scanner.get();
                    if (DeviceContext* context = AddDevice(std::move(io), std::move(scanner), record)) {
                        char address[256];
                        GetDeviceAddress(ioKey, scannerKey, address);
                        // Without a free handle nobody could reach the device, so its context,
                        // which is the last one added, is removed again.
                        if (!AddHandleEntry(address, "", context))
                            contexts_.pop_back();
                    }
                }
                // The first matching row decides, even if its objects could not be made; later
                // rows are not tried.
                break;
            }
        }
    }
}

DeviceContext* DeviceList::AddDevice(std::unique_ptr<IoObject> io, std::unique_ptr<CScanner> scanner,
                                     const DeviceRecord& record)
{
    try {
        auto context = std::make_unique<DeviceContext>();
        context->stDeviceRecord = record;
        context->pIoObject = std::move(io);
        context->pScanner = std::move(scanner);
        // The vector holds pointers, so its growth does not move the contexts and the entries' raw
        // pointers stay valid.
        contexts_.push_back(std::move(context));
        return contexts_.back().get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void DeviceList::GetDeviceAddress(const IoObject* io, const CScanner* scanner, char (&address)[256]) const
{
    // Cleared first, so a pair that no context holds gives an empty address.
    std::memset(address, 0, sizeof address);
    for (const auto& context : contexts_) {
        if (context->pIoObject.get() != io || context->pScanner.get() != scanner)
            continue;
        DeviceRecord copy;
        // Formatting writes into the record, so it works on a copy and the context's own record
        // stays unchanged.
        std::memcpy(&copy, &context->stDeviceRecord, kDeviceRecordDescriptiveSize);
        FormatDeviceAddress(copy);
        SetFieldText(address, FieldText(copy.szAddress));
        return;
    }
}

bool DeviceList::AddHandleEntry(const char* address, const char* name, DeviceContext* context)
{
    int32_t handle = 0;
    // Takes the lowest free number. Handles start at 1, which leaves 0 to mean that none was
    // found.
    for (int32_t h = 1; h <= kMaxDeviceHandle; ++h) {
        if (handleTable_[h] == 0) {
            handle = h;
            break;
        }
    }
    if (handle == 0) {
        LogPrintf(1, "AddHandleEntry: no free handle, device %s is not listed", address ? address : "");
        return false;
    }
    HandleEntry entry{};
    SetFieldText(entry.szAddress, address ? address : "");
    SetFieldText(entry.szName, name ? name : "");
    entry.lHandle = handle;
    entry.pContext = context;
    handles_.push_back(entry);
    // Marked after the entry is stored, so a push_back that throws leaves the number free.
    handleTable_[handle] = 1;
    return true;
}

DeviceContext* DeviceList::FindByHandle(int32_t handle) const
{
    if (handle < 1 || handle > kMaxDeviceHandle || handleTable_[handle] == 0)
        return nullptr;
    for (const HandleEntry& entry : handles_)
        if (entry.lHandle == handle)
            return entry.pContext;
    return nullptr;
}

// Null text selects the first listed device. When nothing is found, *handle is not written.
bool DeviceList::FindDeviceHandle(const char* text, int32_t* handle) const
{
    bool found = false;
    if (!handles_.empty()) {
        if (!text) {
            *handle = handles_.front().lHandle;
            found = true;
        } else {
            for (const HandleEntry& entry : handles_) {
                // If two devices share an address, the text finds the one listed first; the other
                // is reachable by its handle only.
                if (strcasecmp(entry.szAddress, text) == 0 || strcasecmp(entry.szName, text) == 0) {
                    *handle = entry.lHandle;
                    found = true;
                    break;
                }
            }
        }
    }
    LogPrintf(1, "FindDeviceHandle ret=%d", found ? 1 : 0);
    return found;
}

void DeviceList::StopAll()
{
    // The exports look the handle up in this list, so walk a copy of the handles.
    std::vector<int32_t> handles;
    for (const HandleEntry& entry : handles_)
        handles.push_back(entry.lHandle);
    for (int32_t handle : handles) {
        DeviceContext* context = FindByHandle(handle);
        if (context && context->dwPageCounter != 0)
            StopDeviceJob(0, static_cast<uint32_t>(handle));
        // Looked up again so that the pointer from before the stop call is not relied on. The job
        // is stopped before the device is terminated.
        context = FindByHandle(handle);
        if (context && context->blStarted)
            TerminateDevice(0, static_cast<uint32_t>(handle));
    }
}

void DeviceList::ClearHandleEntries()
{
    handles_.clear();
    std::memset(handleTable_, 0, sizeof handleTable_);
}

// Stops no job itself: StopAll does that and needs the handles, so it has to run before this.
void DeviceList::RemoveAll()
{
    contexts_.clear();
    // Numbers are marked only along with an entry, so without entries there is no mark to clear.
    if (!handles_.empty())
        ClearHandleEntries();
}
