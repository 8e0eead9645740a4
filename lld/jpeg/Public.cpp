// The codec library's allocator with its usage accounting, the message-to-result map and the
// process-wide flags.
#include "lld/jpeg/Public.h"

#include <atomic>
#include <cstdlib>
#include <list>
#include <mutex>
#include <new>

#include "lld/jpeg/JPGDebugLog.h"

namespace {

// Each accounted block also counts the bookkeeping node that records it.
constexpr uint32_t kNodeSize = 12;

// The pointer serves only as the search key when the block is freed. The size already includes
// kNodeSize, so removal subtracts exactly what was added.
struct UsageNode {
    void* p;
    uint32_t size;
};

// The engine's JPEG threads allocate at the same time, so the list and totals share one lock.
std::mutex g_usageMutex;
std::list<UsageNode> g_usage;        // guarded by g_usageMutex
uint32_t g_usageCurrent = 0;         // guarded by g_usageMutex
uint32_t g_usageMaximum = 0;         // guarded by g_usageMutex

std::atomic<JpgAllocationFault> g_allocationFault{nullptr};
std::atomic<bool> g_runIntelJpeg{true};
std::atomic<JpgBridgeReset> g_bridgeReset{nullptr};

// The mask is read on every call, so a block allocated while the bit is clear is never recorded,
// and removing it later finds no entry and changes nothing.
bool UsageKept() { return (jpgGetDebugMask() & JPG_DEBUG_MEMORY_USAGE) != 0; }

}  // namespace

void* AllocateGlobalMemory(uint32_t size)
{
    // The hook is loaded once into a local, so clearing it from another thread cannot turn it null
    // between the test and the call.
    JpgAllocationFault fault = g_allocationFault.load(std::memory_order_acquire);
    if (fault && fault(size)) {
        return nullptr;
    }
    // A request of 0 bytes still yields a distinct block, as the callers free every non-null result.
    void* p = std::malloc(size ? size : 1);
    // A null result needs no check here because the accounting ignores it. A request of 0 bytes is
    // recorded as 12, the node alone.
    MemoryUsage_Add(size, p);
    return p;
}

void* AllocateMemory(uint32_t size) { return AllocateGlobalMemory(size); }

int32_t FreeGlobalMemory(void* p)
{
    // The record must go before the block does: once freed, the address can be handed to another
    // thread, and a late removal could then erase that thread's new entry.
    MemoryUsage_Remove(p);
    std::free(p);
    return 0;
}

int32_t FreeMemory(void* p) { return FreeGlobalMemory(p); }

void MemoryUsage_Add(uint32_t size, void* p)
{
    if (!p || !UsageKept()) {
        return;
    }
    std::lock_guard lock(g_usageMutex);
    try {
        g_usage.push_back(UsageNode{p, size + kNodeSize});
    } catch (const std::bad_alloc&) {
        JPG_LOG(1, "[%s:%d] %s Warning!!Memory allocation failed on MemoryUsage.\n");
        return;
    }
    // The totals move only after the list insertion succeeded, so they match the recorded entries.
    // A 100-byte block adds 112; if the insertion throws, the block stays usable but uncounted.
    g_usageCurrent += size + kNodeSize;
    if (g_usageCurrent > g_usageMaximum) {
        g_usageMaximum = g_usageCurrent;
    }
}

void MemoryUsage_Remove(void* p)
{
    if (!p || !UsageKept()) {
        return;
    }
    std::lock_guard lock(g_usageMutex);
    for (auto it = g_usage.begin(); it != g_usage.end(); ++it) {
        if (it->p == p) {
            // The subtraction is clamped at 0 because the total is unsigned and would otherwise
            // wrap to a huge value.
            g_usageCurrent = g_usageCurrent > it->size ? g_usageCurrent - it->size : 0;
            g_usage.erase(it);
            return;
        }
    }
}

// Forgets the records without freeing any block; blocks still in use can be freed normally
// afterwards.
void MemoryUsage_Clear()
{
    std::lock_guard lock(g_usageMutex);
    g_usage.clear();
    g_usageCurrent = 0;
    g_usageMaximum = 0;
}

uint32_t MemoryUsage_Current()
{
    std::lock_guard lock(g_usageMutex);
    return g_usageCurrent;
}

uint32_t MemoryUsage_Maximum()
{
    std::lock_guard lock(g_usageMutex);
    return g_usageMaximum;
}

void jpgSetAllocationFault(JpgAllocationFault hook) { g_allocationFault.store(hook, std::memory_order_release); }

int32_t jpgMsgToResult(int32_t nMsg, int32_t* pStatus)
{
    if (!pStatus) {
        return JPG_ERR_BAD_VALUE;
    }
    int32_t result;
    int32_t status;
    // Zero and positive messages all count as success, not just JPGMsg_Ok.
    if (nMsg >= 0) {
        result = JPG_OK;
        status = JPG_STATUS_NONE;
    } else {
        switch (nMsg) {
        case JPGMsg_BadArgument: result = JPG_ERR_BAD_VALUE; status = JPG_STATUS_BAD_VALUE; break;
        case JPGMsg_Exception: result = JPG_ERR_IJL_EXCEPTION; status = JPG_STATUS_FAILED; break;
        case JPGMsg_Unsupported: result = JPG_ERR_UNSUPPORTED; status = JPG_STATUS_BAD_VALUE; break;
        case JPGMsg_NoContext: result = JPG_ERR_FAILED; status = JPG_STATUS_FAILED; break;
        case JPGMsg_NoMemory: result = JPG_ERR_MEMORY; status = JPG_STATUS_ALLOC_FAILED; break;
        case JPGMsg_NullPointer: result = JPG_ERR_BAD_VALUE; status = JPG_STATUS_NULL_POINTER; break;
        // The result is success because the lines decoded so far stand; only the status, -1007,
        // tells the caller about the damage.
        case JPGMsg_BadEntropyData: result = JPG_OK; status = JPG_STATUS_BAD_VALUE; break;
        case JPGMsg_BadHeader: result = JPG_ERR_FAILED; status = JPG_STATUS_BAD_VALUE; break;
        // Codes without a case of their own land here, such as JPGMsg_NoFreeId, which gives
        // -4000/-1007.
        default: result = JPG_ERR_GENERAL; status = JPG_STATUS_BAD_VALUE; break;
        }
    }
    *pStatus = status;
    return result;
}

bool jpgIsRunIntelJpeg() { return g_runIntelJpeg.load(std::memory_order_acquire); }

void jpgClearRunIntelJpeg() { g_runIntelJpeg.store(false, std::memory_order_release); }

void jpgSetBridgeReset(JpgBridgeReset reset) { g_bridgeReset.store(reset, std::memory_order_release); }

void jpgCallBridgeReset(int32_t nImageId)
{
    if (JpgBridgeReset reset = g_bridgeReset.load(std::memory_order_acquire)) {
        reset(nImageId);
    }
}
