// A named lock shared by every process of the machine: an flock on a lock file in <root>/Lock,
// behind an in-process binary event, so that it is not re-entrant and any thread may free it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform::sync {

// <root>/Lock: the one folder of the lock files. On an installed system it is a sticky folder
// that the scanner's users share, so that nobody can remove another's lock file.
std::string LockFolder();

// The lock file's name for a lock name: its '\' mapped to '_', reduced to one safe component.
std::string LockFileName(std::string_view lockName);

namespace detail {
struct LockCore;
}

// One user's handle on a named lock. Objects of the same name exclude each other, in one process
// as across processes; a holder that dies frees the lock (the kernel drops its flock).
class NamedLock {
public:
    // Opens the lock file, creating it when missing (mode 0644, so that every user can take the lock,
    // only its owner can remove it). A symbolic link or anything but a regular file is refused.
    // Null when the folder or the file cannot be had.
    static std::unique_ptr<NamedLock> Open(std::string_view lockName);

    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Waits at most timeoutMs for the lock. A second take while it is held waits, also when it
    // comes from the thread or the object that holds it.
    bool Acquire(uint32_t timeoutMs);
    // Frees the lock when this object holds it; any thread may call it.
    void Release();
    bool Held() const;
    const std::string& Path() const;

private:
    explicit NamedLock(std::shared_ptr<detail::LockCore> core);

    std::shared_ptr<detail::LockCore> core_;
    bool holding_ = false;  // guarded by core_->mutex
};

}  // namespace platform::sync
