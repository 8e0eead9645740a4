// Named cross-process locks: lock files in <root>/Lock taken with flock, one in-process binary event
// a lock file, so that objects and threads of this process wait for each other as other processes do.
#include "platform/sync/NamedLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fs/Fs.h"
#include "platform/root/Root.h"

namespace platform::sync {

namespace detail {

// Everything this process knows about one lock file; shared by the NamedLock objects of its name.
struct LockCore {
    std::string path;
    std::mutex mutex;
    std::condition_variable freed;
    bool held = false;        // guarded by mutex: the in-process event, false while it is set (free)
    platform::fs::File file;  // replaced only by the in-process holder, read under mutex
};

}  // namespace detail

namespace {

using detail::LockCore;
using Clock = std::chrono::steady_clock;

// Lock names as long as a device path fit; the file system takes 255 bytes a name.
constexpr size_t kMaxLockFileName = 255;

std::mutex g_registryMutex;
std::map<std::string, std::weak_ptr<LockCore>> g_registry;  // guarded by g_registryMutex

// The lock folder, made (sticky and writable for every user, as /tmp) when it is missing.
bool EnsureLockFolder(const std::string& folder)
{
    if (::mkdir(folder.c_str(), 01777) == 0)
        return ::chmod(folder.c_str(), 01777) == 0;
    struct stat st{};
    return errno == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens the lock file without following a link and without blocking on anything that is not a
// file. An existing file is opened without O_CREAT, which sticky folders refuse for files of
// other users; a missing one is made exclusively, so that a file planted meanwhile is not taken.
platform::fs::File OpenLockFile(const std::string& path)
{
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0; attempt < 8; ++attempt) {
        platform::fs::File file(::open(path.c_str(), kFlags));
        if (!file.IsOpen() && errno == ENOENT) {
            file = platform::fs::File(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644));
            if (!file.IsOpen() && errno == EEXIST)
                continue;
            if (file.IsOpen() && ::fchmod(file.Fd(), 0644) != 0)
                return {};
        }
        if (!file.IsOpen())
            return {};
        struct stat st{};
        if (::fstat(file.Fd(), &st) != 0 || !S_ISREG(st.st_mode))
            return {};
        return file;
    }
    return {};
}

// True while the path still names the file that the descriptor holds; a lock on a file that was
// removed or replaced excludes nobody.
bool StillNamed(int fd, const std::string& path)
{
    struct stat held{};
    struct stat named{};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Takes the flock of the core's file by the deadline. Runs while this thread holds the in-process
// event, so nobody else touches the core's file meanwhile.
bool TakeFileLock(LockCore& core, Clock::time_point deadline)
{
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const int fd = core.file.Fd();
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (StillNamed(fd, core.path))
                return true;
            ::flock(fd, LOCK_UN);
            platform::fs::File reopened = OpenLockFile(core.path);
            if (!reopened.IsOpen())
                return false;
            std::lock_guard lock(core.mutex);
            core.file = std::move(reopened);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return false;
        // Another process holds it; flock has no bounded wait, so poll until the deadline.
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
}

}  // namespace

std::string LockFolder() { return platform::root::MachineRoot() + "/Lock"; }

std::string LockFileName(std::string_view lockName)
{
    std::string mapped(lockName);
    std::replace(mapped.begin(), mapped.end(), '\\', '_');
    return platform::fs::SafeComponent(mapped, kMaxLockFileName);
}

std::unique_ptr<NamedLock> NamedLock::Open(std::string_view lockName)
{
    const std::string folder = LockFolder();
    if (!EnsureLockFolder(folder))
        return nullptr;
    const std::string path = platform::fs::Join(folder, LockFileName(lockName));

    std::lock_guard registry(g_registryMutex);
    std::erase_if(g_registry, [](const auto& entry) { return entry.second.expired(); });
    std::shared_ptr<LockCore> core = g_registry[path].lock();
    if (!core) {
        platform::fs::File file = OpenLockFile(path);
        if (!file.IsOpen())
            return nullptr;
        core = std::make_shared<LockCore>();
        core->path = path;
        core->file = std::move(file);
        g_registry[path] = core;
    }
    return std::unique_ptr<NamedLock>(new NamedLock(std::move(core)));
}

NamedLock::NamedLock(std::shared_ptr<detail::LockCore> core) : core_(std::move(core)) {}

NamedLock::~NamedLock() { Release(); }

bool NamedLock::Acquire(uint32_t timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    {
        std::unique_lock lock(core_->mutex);
        if (!core_->freed.wait_until(lock, deadline, [&] { return !core_->held; }))
            return false;
        core_->held = true;
    }
    if (TakeFileLock(*core_, deadline)) {
        std::lock_guard lock(core_->mutex);
        holding_ = true;
        return true;
    }
    std::lock_guard lock(core_->mutex);
    core_->held = false;
    core_->freed.notify_one();
    return false;
}

void NamedLock::Release()
{
    std::lock_guard lock(core_->mutex);
    if (!holding_)
        return;
    ::flock(core_->file.Fd(), LOCK_UN);
    holding_ = false;
    core_->held = false;
    core_->freed.notify_one();
}

bool NamedLock::Held() const
{
    std::lock_guard lock(core_->mutex);
    return holding_;
}

const std::string& NamedLock::Path() const { return core_->path; }

}  // namespace platform::sync
