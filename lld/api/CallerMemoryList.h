// The records that exports hand to their caller, kept until TLMemFree or TLTerminateDriver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

class CallerMemoryList {
public:
    CallerMemoryList() = default;
    // Frees every record still listed.
    ~CallerMemoryList();
    CallerMemoryList(const CallerMemoryList&) = delete;
    CallerMemoryList& operator=(const CallerMemoryList&) = delete;

    // An uninitialised block of size bytes, listed; null when memory is exhausted.
    void* Allocate(size_t size);
    // Frees a listed block; a pointer the list does not hold is ignored.
    void Free(void* p);

    size_t Capacity() const;
    size_t Count() const;

private:
    struct Slot {
        uint32_t used;
        void* record;
    };
    static constexpr size_t kGrowth = 10;

    mutable std::mutex mutex_;
    Slot* slots_ = nullptr;  // guarded by mutex_
    size_t capacity_ = 0;    // guarded by mutex_
    size_t count_ = 0;       // guarded by mutex_
};
