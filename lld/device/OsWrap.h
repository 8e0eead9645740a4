// Threads, locks, events and mutexes behind 32-bit handle words (0 = empty), and processor queries.
#pragma once

#include <cstdint>
#include <mutex>
#include <type_traits>

// Results of the waits.
inline constexpr uint32_t kOsWaitSuccess = 0;
inline constexpr uint32_t kOsWaitTimeout = 0x102;
inline constexpr uint32_t kOsWaitFailed = 0xFFFFFFFFu;

// A thread function: its argument as given to OsThreadStart; the result is the thread's exit code.
using OsThreadFunc = unsigned (*)(void* argument);

bool OsHandleValid(uint32_t handle);
uint32_t OsHandleClear(uint32_t& handle);

// Starts the thread at once; stores its handle and, when threadId is given, its kernel thread id.
bool OsThreadStart(uint32_t& handle, OsThreadFunc function, void* argument, uint32_t* threadId);
// Waits for the thread to end. False for an invalid handle or a thread waiting for itself.
bool OsThreadWait(uint32_t handle);
// The bounded wait: true when the thread has ended (and is joined) within the time, measured on the
// real monotonic clock, since virtual time cannot end a real wait. False on a time-out, for an
// invalid handle, or for a thread waiting for itself; the thread then keeps its handle.
bool OsThreadWaitFor(uint32_t handle, uint32_t milliseconds);
// Test seam: the nth call of OsThreadStart from now (1: the next one) fails without starting its
// thread, once; 0 withdraws a pending failure.
void OsThreadFailStart(uint32_t nth);
// Ends the calling thread with exit code 0. Inside a thread of OsThreadStart it unwinds the thread's
// stack (destructors run), so it must not be called under a catch-all that would swallow the unwind.
[[noreturn]] void OsThreadExit();

// The kernel's ids of the calling thread and process, as the log prints them.
uint32_t OsCurrentThreadId();
uint32_t OsCurrentProcessId();

// A lock embedded in its owner; re-entrant for the thread that holds it.
class OsCriticalSection {
public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

bool OsLockInit(OsCriticalSection& lock);
bool OsLockDelete(OsCriticalSection& lock);
void OsLock(OsCriticalSection& lock);
void OsUnlock(OsCriticalSection& lock);

// An auto-reset event, initially not set: a set wakes one wait (or the next one to come).
bool OsEventCreate(uint32_t& handle);
bool OsEventSet(uint32_t event);
// Wakes every thread that waits on the event through OsEventWaitUnlocked, including one that has
// released its mutex and not yet started to wait; leaves the event as it was for later waits.
bool OsEventSetAll(uint32_t event);

// A mutex owned by one thread at a time, re-entrant for its owner; only the owner releases it.
bool OsMutexCreate(uint32_t& handle);
uint32_t OsMutexWait(uint32_t mutex);
bool OsMutexRelease(uint32_t mutex);
// Closes any handle (threads too) and clears the word; false when it was not open.
bool OsMutexClose(uint32_t& handle);
// Frees the handle table when no handle is open (the library's unload); a later call makes a new one.
void OsReleaseHandleTable();

// The condition wait. The caller holds the mutex exactly once. Releases it, waits for the event
// (or OsEventSetAll), retakes it. kOsWaitSuccess, or kOsWaitFailed (bad handle, mutex not held once)
// and the mutex is then not retaken.
uint32_t OsEventWaitUnlocked(uint32_t event, uint32_t mutex);

namespace os_detail {
using Predicate = bool (*)(void* context);
uint32_t EventWaitUntil(uint32_t event, uint32_t mutex, Predicate predicate, void* context,
                        const uint32_t* timeoutMs);
}  // namespace os_detail

// Waits as above until the predicate, tested while the mutex is held, is true; a set that comes
// between the test and the wait is never lost, and a stale set only causes another test.
template <class Pred>
uint32_t OsEventWaitUnlocked(uint32_t event, uint32_t mutex, Pred&& predicate)
{
    using P = std::remove_reference_t<Pred>;
    return os_detail::EventWaitUntil(
        event, mutex, [](void* c) { return static_cast<bool>((*static_cast<P*>(c))()); },
        const_cast<void*>(static_cast<const void*>(&predicate)), nullptr);
}

// The bounded form: kOsWaitTimeout when the predicate is still false after timeoutMs (measured
// from the call); the mutex is held again on a time-out, as on success.
template <class Pred>
uint32_t OsEventWaitUnlocked(uint32_t event, uint32_t mutex, Pred&& predicate, uint32_t timeoutMs)
{
    using P = std::remove_reference_t<Pred>;
    return os_detail::EventWaitUntil(
        event, mutex, [](void* c) { return static_cast<bool>((*static_cast<P*>(c))()); },
        const_cast<void*>(static_cast<const void*>(&predicate)), &timeoutMs);
}

// The processor's time-stamp counter.
uint64_t ReadTimeStamp();
// Processor identification for the leaf (sub-leaf 0): EAX, EBX, ECX, EDX in that order. Returns 0.
int CpuId(uint32_t leaf, uint32_t regs[4]);
