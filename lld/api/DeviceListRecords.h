// The caller's records of the device list and of a device's ability, built from the driver's state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/TLDrv.h"
#include "lld/api/CallerMemoryList.h"

class DeviceList;
struct DeviceContext;

// Where the blocks of a caller's record come from: the driver's caller memory in the exports.
class CallerBlocks {
public:
    virtual ~CallerBlocks() = default;
    // An uninitialised block; null when memory is exhausted.
    virtual void* Allocate(size_t size) = 0;
    virtual void Free(void* block) = 0;
};

class CallerMemoryBlocks final : public CallerBlocks {
public:
    explicit CallerMemoryBlocks(CallerMemoryList& memory) : memory_(memory) {}
    void* Allocate(size_t size) override { return memory_.Allocate(size); }
    void Free(void* block) override { memory_.Free(block); }

private:
    CallerMemoryList& memory_;
};

// With *ppRecord null: a new chain (no blocks: -2006); on failure every block of the call is freed and
// the caller's pointer is not set. Else the caller's chain is refilled in place; -2005, with nothing
// written, when it holds fewer nodes or text blocks than there are devices.
int32_t BuildDeviceListRecords(const DeviceList& list, CallerBlocks* blocks, DeviceListRecord** ppRecord,
                               uint32_t* pCount);

// With *ppAbility null: a new record and texts (no blocks: -2006); else the caller's record is refilled
// and its text blocks reused (a missing one is made). -2006 frees what the call made and leaves the
// caller's pointer as it was.
int32_t BuildDeviceAbility(const DeviceContext& context, CallerBlocks* blocks, DeviceAbility** ppAbility);
