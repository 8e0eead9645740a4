// Slot array of caller-owned records: grows by ten slots, reuses the first free slot.
#include "lld/api/CallerMemoryList.h"

#include <cstdlib>
#include <cstring>

// Tracks malloc blocks in a slot array: allocating fills the lowest free slot, and freeing empties
// the slot whose pointer matches. The counters and the array change together under one mutex.
// Destruction takes no lock, so no other thread may still be using the list.
CallerMemoryList::~CallerMemoryList()
{
    for (size_t i = 0; i < capacity_; ++i)
        std::free(slots_[i].record);
    std::free(slots_);
}

void* CallerMemoryList::Allocate(size_t size)
{
    std::lock_guard lock(mutex_);
    // Growing only when full guarantees the scan below a free slot: at 10 of 10 used, capacity
    // becomes 20 and slot 10 is taken.
    if (count_ == capacity_) {
        size_t capacity = capacity_ + kGrowth;
        auto* slots = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
        if (!slots)
            return nullptr;
        if (slots_)
            std::memcpy(slots, slots_, capacity_ * sizeof(Slot));
        // Only the slot array moves; the records stay put, so callers' pointers remain valid.
        std::free(slots_);
        slots_ = slots;
        capacity_ = capacity;
    }
    for (size_t i = 0; i < capacity_; ++i) {
        if (slots_[i].used)
            continue;
        // A zero size still gets one byte, so null can only mean exhaustion.
        void* record = std::malloc(size ? size : 1);
        if (!record)
            return nullptr;
        slots_[i].record = record;
        slots_[i].used = 1;
        ++count_;
        return record;
    }
    return nullptr;
}

void CallerMemoryList::Free(void* p)
{
    std::lock_guard lock(mutex_);
    if (!slots_ || !p)
        return;
    for (size_t i = 0; i < capacity_; ++i) {
        if (slots_[i].used && slots_[i].record == p) {
            std::free(p);
            // Cleared because the destructor frees every slot's pointer without checking used.
            slots_[i].record = nullptr;
            slots_[i].used = 0;
            --count_;
            return;
        }
    }
}

size_t CallerMemoryList::Capacity() const
{
    std::lock_guard lock(mutex_);
    return capacity_;
}

size_t CallerMemoryList::Count() const
{
    std::lock_guard lock(mutex_);
    return count_;
}
