// The OS wrappers over the standard library and POSIX: a process-wide table maps handle words to objects.
#include "lld/device/OsWrap.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace {

struct Object {
    virtual ~Object() = default;
};

struct ThreadObject final : Object {
    std::thread thread;
    std::mutex joinMutex;            // serialises join and detach of thread
    std::mutex stateMutex;
    std::condition_variable stateCv;
    bool started = false;            // guarded by stateMutex
    bool finished = false;           // guarded by stateMutex
    uint32_t threadId = 0;           // guarded by stateMutex

    ~ThreadObject() override
    {
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();
            else
                thread.join();
        }
    }
};

struct EventObject final : Object {
    std::mutex mutex;
    std::condition_variable cv;
    bool signaled = false;           // guarded by mutex
    uint64_t wakeAll = 0;            // guarded by mutex: counts OsEventSetAll calls

    uint64_t Snapshot()
    {
        std::lock_guard lock(mutex);
        return wakeAll;
    }

    // Consumes a set, or returns on an OsEventSetAll after the snapshot, or at the deadline.
    bool Wait(uint64_t snapshot, const std::optional<std::chrono::steady_clock::time_point>& deadline)
    {
        std::unique_lock lock(mutex);
        auto ready = [&] { return signaled || wakeAll != snapshot; };
        if (deadline) {
            if (!cv.wait_until(lock, *deadline, ready))
                return false;
        } else {
            cv.wait(lock, ready);
        }
        if (wakeAll == snapshot)
            signaled = false;
        return true;
    }
};

struct MutexObject final : Object {
    std::mutex mutex;
    std::condition_variable cv;
    std::thread::id owner;           // guarded by mutex
    uint32_t count = 0;              // guarded by mutex

    void Acquire()
    {
        std::unique_lock lock(mutex);
        if (count > 0 && owner == std::this_thread::get_id()) {
            ++count;
            return;
        }
        cv.wait(lock, [&] { return count == 0; });
        owner = std::this_thread::get_id();
        count = 1;
    }

    // onlyIfHeldOnce: a condition wait must give the mutex up entirely, or its partner can never enter.
    bool Release(bool onlyIfHeldOnce)
    {
        std::lock_guard lock(mutex);
        if (count == 0 || owner != std::this_thread::get_id() || (onlyIfHeldOnce && count != 1))
            return false;
        if (--count == 0) {
            owner = std::thread::id();
            cv.notify_one();
        }
        return true;
    }
};

// Handle words are never reused while a word could still be held: the counter runs through all
// 2^32 - 1 values before it comes back.
class HandleTable {
public:
    uint32_t Add(std::shared_ptr<Object> object)
    {
        std::lock_guard lock(mutex_);
        for (;;) {
            uint32_t h = ++next_;
            if (h != 0 && objects_.find(h) == objects_.end()) {
                objects_.emplace(h, std::move(object));
                return h;
            }
        }
    }

    template <class T>
    std::shared_ptr<T> Get(uint32_t handle)
    {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
    }

    bool Empty()
    {
        std::lock_guard lock(mutex_);
        return objects_.empty();
    }

    std::shared_ptr<Object> Remove(uint32_t handle)
    {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(handle);
        if (it == objects_.end())
            return nullptr;
        std::shared_ptr<Object> object = std::move(it->second);
        objects_.erase(it);
        return object;
    }

private:
    std::mutex mutex_;
    uint32_t next_ = 0;                                              // guarded by mutex_
    std::unordered_map<uint32_t, std::shared_ptr<Object>> objects_;  // guarded by mutex_
};

// Not a static object: at process exit static destructors run before the library's unload hook,
// which still closes handles. OsReleaseHandleTable frees it once no handle is left.
std::mutex g_tableMutex;
std::atomic<HandleTable*> g_table{nullptr};

HandleTable& Table()
{
    HandleTable* table = g_table.load(std::memory_order_acquire);
    if (table)
        return *table;
    std::lock_guard lock(g_tableMutex);
    table = g_table.load(std::memory_order_relaxed);
    if (!table) {
        table = new HandleTable;
        g_table.store(table, std::memory_order_release);
    }
    return *table;
}

// Thrown by OsThreadExit inside our threads and caught by their entry.
struct ThreadExitUnwind {};

thread_local bool t_startedByOsThreadStart = false;

// Countdown of OsThreadFailStart: the start that takes it from 1 to 0 fails.
std::atomic<uint32_t> g_failStartCountdown{0};

bool TakeStartFailure()
{
    uint32_t count = g_failStartCountdown.load();
    while (count != 0 && !g_failStartCountdown.compare_exchange_weak(count, count - 1)) {
    }
    return count == 1;
}

}  // namespace

bool OsHandleValid(uint32_t handle) { return handle != 0; }

uint32_t OsHandleClear(uint32_t& handle)
{
    handle = 0;
    return handle;
}

uint32_t OsCurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

uint32_t OsCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

bool OsThreadStart(uint32_t& handle, OsThreadFunc function, void* argument, uint32_t* threadId)
{
    if (!function || TakeStartFailure())
        return false;
    std::shared_ptr<ThreadObject> object;
    try {
        object = std::make_shared<ThreadObject>();
        object->thread = std::thread([object, function, argument] {
            t_startedByOsThreadStart = true;
            {
                std::lock_guard lock(object->stateMutex);
                object->threadId = OsCurrentThreadId();
                object->started = true;
            }
            object->stateCv.notify_all();
            try {
                function(argument);
            } catch (const ThreadExitUnwind&) {
            }
            {
                std::lock_guard lock(object->stateMutex);
                object->finished = true;
            }
            object->stateCv.notify_all();
        });
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint32_t id;
    {
        std::unique_lock lock(object->stateMutex);
        object->stateCv.wait(lock, [&] { return object->started; });
        id = object->threadId;
    }
    try {
        handle = Table().Add(object);
    } catch (const std::bad_alloc&) {
        // The thread runs already; without a handle nobody could wait for it.
        object->thread.join();
        return false;
    }
    if (threadId)
        *threadId = id;
    return true;
}

bool OsThreadWait(uint32_t handle)
{
    auto object = Table().Get<ThreadObject>(handle);
    if (!object)
        return false;
    std::lock_guard join(object->joinMutex);
    if (object->thread.joinable()) {
        if (object->thread.get_id() == std::this_thread::get_id())
            return false;
        object->thread.join();
        return true;
    }
    // Detached by a close: the thread may still run.
    std::unique_lock lock(object->stateMutex);
    object->stateCv.wait(lock, [&] { return object->finished; });
    return true;
}

bool OsThreadWaitFor(uint32_t handle, uint32_t milliseconds)
{
    auto object = Table().Get<ThreadObject>(handle);
    if (!object)
        return false;
    {
        std::unique_lock lock(object->stateMutex);
        if (object->threadId == OsCurrentThreadId())
            return false;
        if (!object->stateCv.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return object->finished; }))
            return false;
    }
    // The thread has left its function; the join only waits for its exit, which cannot stall.
    std::lock_guard join(object->joinMutex);
    if (object->thread.joinable())
        object->thread.join();
    return true;
}

void OsThreadFailStart(uint32_t nth) { g_failStartCountdown.store(nth); }

void OsThreadExit()
{
    if (t_startedByOsThreadStart)
        throw ThreadExitUnwind{};
    ::pthread_exit(nullptr);
}

bool OsLockInit(OsCriticalSection&) { return true; }
bool OsLockDelete(OsCriticalSection&) { return true; }
void OsLock(OsCriticalSection& lock) { lock.lock(); }
void OsUnlock(OsCriticalSection& lock) { lock.unlock(); }

bool OsEventCreate(uint32_t& handle)
{
    try {
        handle = Table().Add(std::make_shared<EventObject>());
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool OsEventSet(uint32_t event)
{
    auto object = Table().Get<EventObject>(event);
    if (!object)
        return false;
    {
        std::lock_guard lock(object->mutex);
        object->signaled = true;
    }
    // All waiters test again; the first to take the set consumes it.
    object->cv.notify_all();
    return true;
}

bool OsEventSetAll(uint32_t event)
{
    auto object = Table().Get<EventObject>(event);
    if (!object)
        return false;
    {
        std::lock_guard lock(object->mutex);
        ++object->wakeAll;
    }
    object->cv.notify_all();
    return true;
}

bool OsMutexCreate(uint32_t& handle)
{
    try {
        handle = Table().Add(std::make_shared<MutexObject>());
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

uint32_t OsMutexWait(uint32_t mutex)
{
    auto object = Table().Get<MutexObject>(mutex);
    if (!object)
        return kOsWaitFailed;
    object->Acquire();
    return kOsWaitSuccess;
}

bool OsMutexRelease(uint32_t mutex)
{
    auto object = Table().Get<MutexObject>(mutex);
    return object && object->Release(false);
}

bool OsMutexClose(uint32_t& handle)
{
    std::shared_ptr<Object> object = Table().Remove(handle);
    handle = 0;
    if (!object)
        return false;
    if (auto thread = std::dynamic_pointer_cast<ThreadObject>(object)) {
        // Closing a running thread's handle leaves it running; a waiter that holds the join lock joins it.
        std::unique_lock join(thread->joinMutex, std::try_to_lock);
        if (join.owns_lock() && thread->thread.joinable())
            thread->thread.detach();
    }
    return true;
}

uint32_t OsEventWaitUnlocked(uint32_t event, uint32_t mutex)
{
    auto ev = Table().Get<EventObject>(event);
    auto mx = Table().Get<MutexObject>(mutex);
    if (!ev || !mx)
        return kOsWaitFailed;
    // The snapshot is taken while the mutex is held, so an OsEventSetAll by a thread that takes the
    // mutex after us is seen.
    uint64_t snapshot = ev->Snapshot();
    if (!mx->Release(true))
        return kOsWaitFailed;
    ev->Wait(snapshot, std::nullopt);
    mx->Acquire();
    return kOsWaitSuccess;
}

namespace os_detail {

uint32_t EventWaitUntil(uint32_t event, uint32_t mutex, Predicate predicate, void* context, const uint32_t* timeoutMs)
{
    auto ev = Table().Get<EventObject>(event);
    auto mx = Table().Get<MutexObject>(mutex);
    if (!ev || !mx)
        return kOsWaitFailed;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeoutMs)
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeoutMs);
    while (!predicate(context)) {
        uint64_t snapshot = ev->Snapshot();
        if (!mx->Release(true))
            return kOsWaitFailed;
        bool woken = ev->Wait(snapshot, deadline);
        mx->Acquire();
        if (!woken)
            return predicate(context) ? kOsWaitSuccess : kOsWaitTimeout;
    }
    return kOsWaitSuccess;
}

}  // namespace os_detail

uint64_t ReadTimeStamp()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

int CpuId(uint32_t leaf, uint32_t regs[4])
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, 0, a, b, c, d);
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
#else
    (void)leaf;
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
#endif
    return 0;
}

void OsReleaseHandleTable()
{
    std::lock_guard lock(g_tableMutex);
    HandleTable* table = g_table.load(std::memory_order_acquire);
    if (table && table->Empty()) {
        g_table.store(nullptr, std::memory_order_release);
        delete table;
    }
}
