// Device list export and device opening: TLGetDeviceList, TLInitializeDevice, TLTerminateDevice.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "include/TLDrv.h"
#include "lld/api/CallerMemoryList.h"
#include "lld/api/DeviceListRecords.h"
#include "lld/api/DriverLifecycle.h"
#include "lld/api/ExportFrame.h"
#include "lld/device/DeviceAddress.h"
#include "lld/device/DeviceList.h"
#include "lld/device/DeviceStartup.h"
#include "lld/device/DeviceStop.h"
#include "lld/device/Log.h"

namespace {

constexpr size_t kNameSize = 256;
constexpr size_t kVendorSize = 64;
constexpr size_t kModelSize = 64;
constexpr size_t kSerialSize = 128;
constexpr size_t kInterfaceSize = 10;
// The eight zero bytes that re-initialise a started device.
constexpr uint32_t kReinitializeDataType = 6;
constexpr uint32_t kReinitializeCount = 8;

// Copies text into a block of size bytes, cut to fit and always terminated.
void CopyText(char* block, size_t size, std::string_view text)
{
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(block, text.data(), n);
    std::memset(block + n, 0, size - n);
}

// The texts one node shows for one device.
struct NodeTexts {
    std::string address;
    std::string vendor;
    std::string model;
    std::string serial;
    const char* interfaceWord;
};

// The caller holds the list mutex, so that no opening or closing changes the record under the copy.
NodeTexts TextsOf(const DeviceContext& context)
{
    // The address is formatted on a copy, which leaves the record itself untouched.
    DeviceRecord copy;
    std::memcpy(&copy, &context.stDeviceRecord, kDeviceRecordDescriptiveSize);
    FormatDeviceAddress(copy);
    return NodeTexts{std::string(FieldText(copy.szAddress)), std::string(FieldText(copy.szVendorName)),
                     std::string(FieldText(copy.szModelName)), std::string(FieldText(copy.szSerialNumber)),
                     InterfaceWord(copy.lInterfaceType)};
}

void FillNode(DeviceListNode& node, uint32_t number, const DeviceContext& context)
{
    const NodeTexts t = TextsOf(context);
    CopyText(node.DeviceName, kNameSize, t.address);
    CopyText(node.VendorName, kVendorSize, t.vendor);
    CopyText(node.ModelName, kModelSize, t.model);
    CopyText(node.SerialNumber, kSerialSize, t.serial);
    CopyText(node.Interface, kInterfaceSize, t.interfaceWord);
    node.VID = RecordVendorId(context.stDeviceRecord);
    node.PID = RecordProductId(context.stDeviceRecord);
    LogPrintf(1, "******* Node %d", static_cast<int>(number));
    LogPrintf(1, " DeviceName = %s", node.DeviceName);
    LogPrintf(1, " VendorName = %s", node.VendorName);
    LogPrintf(1, " ModelName = %s", node.ModelName);
    LogPrintf(1, " SerialNumber = %s", node.SerialNumber);
    LogPrintf(1, " Interface = %s", node.Interface);
    LogPrintf(1, " VID = 0x%04X", node.VID);
    LogPrintf(1, " PID = 0x%04X", node.PID);
    // The library never writes Address and cannot know what a caller put there.
    LogPrintf(1, " Address = %s", node.Address ? "(set by the caller)" : "(null)");
}

// Blocks allocated by one call, freed again when the call fails.
class Allocation {
public:
    explicit Allocation(CallerBlocks& memory) : memory_(memory) {}
    ~Allocation()
    {
        for (void* block : blocks_)
            memory_.Free(block);
    }
    Allocation(const Allocation&) = delete;
    Allocation& operator=(const Allocation&) = delete;

    // A zeroed block; std::bad_alloc when memory is exhausted.
    void* Take(size_t size)
    {
        blocks_.reserve(blocks_.size() + 1);
        void* block = memory_.Allocate(size);
        if (!block)
            throw std::bad_alloc();
        std::memset(block, 0, size);
        blocks_.push_back(block);
        return block;
    }
    char* Text(size_t size) { return static_cast<char*>(Take(size)); }
    void Keep() { blocks_.clear(); }

private:
    CallerBlocks& memory_;
    std::vector<void*> blocks_;
};

int32_t BuildNewList(const DeviceList& list, CallerBlocks& memory, DeviceListRecord** ppRecord, uint32_t* pCount)
{
    const uint32_t count = list.Count();
    Allocation made(memory);
    auto* header = static_cast<DeviceListRecord*>(made.Take(sizeof(DeviceListRecord)));
    header->Version = TL_RECORD_VERSION;
    header->pFirst = nullptr;
    if (count != 0) {
        auto* nodes = static_cast<DeviceListNode*>(made.Take(static_cast<size_t>(count) * sizeof(DeviceListNode)));
        header->pFirst = nodes;
        for (uint32_t i = 0; i < count; ++i) {
            DeviceListNode& node = nodes[i];
            node.DeviceName = made.Text(kNameSize);
            node.VendorName = made.Text(kVendorSize);
            node.ModelName = made.Text(kModelSize);
            node.SerialNumber = made.Text(kSerialSize);
            node.Interface = made.Text(kInterfaceSize);
            FillNode(node, i + 1, *list.ContextAt(i));
            node.pNext = i + 1 < count ? &nodes[i + 1] : nullptr;
        }
    }
    made.Keep();
    *ppRecord = header;
    *pCount = count;
    return TL_OK;
}

int32_t RefillList(const DeviceList& list, DeviceListRecord* record, uint32_t* pCount)
{
    const uint32_t count = list.Count();
    // Walk the caller's chain first, at most one node a device, so that a short or broken chain is
    // refused before anything is written.
    DeviceListNode* node = record->pFirst;
    for (uint32_t i = 0; i < count; ++i, node = node->pNext) {
        if (!node || !node->DeviceName || !node->VendorName || !node->ModelName || !node->SerialNumber ||
            !node->Interface) {
            LogPrintf(1, "TLGetDeviceList: the caller's list holds fewer nodes than the %d devices",
                      static_cast<int>(count));
            return TL_ERR_INVALID;
        }
    }
    record->Version = TL_RECORD_VERSION;
    node = record->pFirst;
    for (uint32_t i = 0; i < count; ++i) {
        FillNode(*node, i + 1, *list.ContextAt(i));
        DeviceListNode* next = node->pNext;
        if (i + 1 == count)
            node->pNext = nullptr;
        node = next;
    }
    *pCount = count;
    return TL_OK;
}

// Holds the device-list mutex for the life of the object.
class ListLock {
public:
    explicit ListLock(DeviceList& list) : list_(list) { list_.Lock(); }
    ~ListLock() { list_.Unlock(); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    DeviceList& list_;
};

int32_t TerminateByHandle(uint32_t callerId, uint32_t handle)
{
    int32_t h = static_cast<int32_t>(handle);
    return TLTerminateDevice(callerId, &h);
}

// The device list ends started devices through TLTerminateDevice; the job export installs TLStopJob
// here once it exists (until then a stop finds nothing to stop).
const bool g_stopFunctionsInstalled = [] {
    SetDeviceStopFunctions(nullptr, TerminateByHandle);
    return true;
}();

}  // namespace

int32_t BuildDeviceListRecords(const DeviceList& list, CallerBlocks* memory, DeviceListRecord** ppRecord,
                               uint32_t* pCount)
{
    if (*ppRecord)
        return RefillList(list, *ppRecord, pCount);
    // Before the driver starts there is no allocator for the caller's records.
    if (!memory)
        return TL_ERR_NO_MEMORY;
    try {
        return BuildNewList(list, *memory, ppRecord, pCount);
    } catch (const std::bad_alloc& e) {
        LogPrintf(1, "memory allocation failed : %s", e.what());
        return TL_ERR_NO_MEMORY;
    }
}

extern "C" int32_t TLGetDeviceList(uint32_t CallerId, DeviceListRecord** ppRecord, uint32_t* pCount)
{
    (void)CallerId;
    ExportFrame frame("TLGetDeviceList", "TLGetDeviceList ");
    return frame.Run([&]() -> int32_t {
        if (!ppRecord || !pCount)
            return TL_ERR_INVALID;
        std::unique_ptr<DeviceList> temporary;
        DeviceList* list = DriverDeviceList();
        if (!list) {
            temporary = std::make_unique<DeviceList>();
            list = temporary.get();
        }
        std::unique_ptr<CallerMemoryBlocks> blocks;
        if (CallerMemoryList* memory = DriverCallerMemory())
            blocks = std::make_unique<CallerMemoryBlocks>(*memory);
        // The copy is short; an opening in progress finishes before the list shows its device.
        int32_t result;
        {
            ListLock lock(*list);
            result = BuildDeviceListRecords(*list, blocks.get(), ppRecord, pCount);
        }
        if (result != TL_OK)
            *pCount = 0;
        return result;
    });
}

extern "C" int32_t TLInitializeDevice(uint32_t CallerId, const char* pTarget, int32_t* pHDevice)
{
    const std::string entry = std::string("TLInitializeDevice *******> Target ID = ") + (pTarget ? pTarget : "(null)");
    ExportFrame frame("TLInitializeDevice", entry.c_str());
    return frame.Run([&]() -> int32_t {
        DeviceList* list = DriverDeviceList();
        if (!list)
            return TL_ERR_NO_DEVICE;
        ListLock lock(*list);
        if (!pHDevice)
            return TL_ERR_INVALID;
        int32_t handle = 0;
        if (!list->FindDeviceHandle(pTarget, &handle))
            return TL_ERR_NO_DEVICE;
        *pHDevice = handle;
        DeviceContext& device = frame.FindDevice(list, handle);
        LogPrintf(1, " *******> Get Device Handle = %d", handle);

        if (device.blStarted) {
            uint8_t zeros[kReinitializeCount] = {};
            const int32_t status = TLGeneralOperation(CallerId, &handle, TL_GENERAL_WRITE, TL_TAG_REINITIALIZE,
                                                      kReinitializeDataType, kReinitializeCount, zeros);
            if (status != TL_OK) {
                // A failed re-initialisation leaves a half-made device: release what is left and let
                // the next opening start it up afresh.
                TLTerminateDevice(CallerId, &handle);
                device.blStarted = false;
                return status;
            }
        } else if (!DeviceStartUp(device)) {
            // The start-up's own code, whatever the release after it meets.
            int32_t status = TL_OK;
            GetLastDeviceError(device, nullptr, &status);
            TLTerminateDevice(CallerId, &handle);
            TLThrow(status);
        }
        device.blStarted = true;
        return TL_OK;
    });
}

extern "C" int32_t TLTerminateDevice(uint32_t CallerId, int32_t* pHDevice)
{
    (void)CallerId;
    const int32_t handle = pHDevice ? *pHDevice : 0;
    const std::string entry = "TLTerminateDevice -------> HDevice = " + std::to_string(handle);
    ExportFrame frame("TLTerminateDevice", entry.c_str());
    return frame.Run([&]() -> int32_t {
        DeviceList* list = DriverDeviceList();
        if (!list)
            return TL_OK;
        if (!pHDevice)
            return TL_ERR_INVALID;
        DeviceContext& device = frame.FindDevice(list, handle);
        if (!ReleaseDeviceResources(device))
            TLThrow(0);
        return TL_OK;
    });
}
