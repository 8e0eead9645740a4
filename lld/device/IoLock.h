// The device lock's hold: a token for one taking of the cross-process lock of a device, so that a
// release ends only the hold that was taken and never that of a job or of another caller.
#pragma once

#include <cstdint>
#include <memory>

struct IoLockState;

class IoLockHold {
public:
    // No hold.
    IoLockHold() = default;
    ~IoLockHold();
    IoLockHold(IoLockHold&& other) noexcept;
    IoLockHold& operator=(IoLockHold&& other) noexcept;
    IoLockHold(const IoLockHold&) = delete;
    IoLockHold& operator=(const IoLockHold&) = delete;

    // True while this hold is the one in force: not released, not ended by the device's end.
    bool Held() const;
    explicit operator bool() const { return Held(); }
    // 0 for a hold; the code of a failed taking (-2000 after the time-out, -2019, -2023).
    int32_t Status() const { return lStatus; }
    // Ends this hold; nothing when it is not in force. Any thread may call it.
    void Release() noexcept;

    static IoLockHold Failed(int32_t status);

private:
    friend class IoObject;
    IoLockHold(std::shared_ptr<IoLockState> state, uint64_t id) : pState(std::move(state)), qwHoldId(id) {}

    std::shared_ptr<IoLockState> pState;
    uint64_t qwHoldId = 0;
    int32_t lStatus = 0;
};

// How long IoObject::IoLockStart waits for the lock; 10000 ms. Tests shorten it.
inline constexpr uint32_t kDefaultIoLockTimeoutMs = 10000;
uint32_t GetIoLockTimeoutMs();
void SetIoLockTimeoutMs(uint32_t ms);

// The prefix of every device's lock name.
inline constexpr const char kLockNamePrefix[] = "Global\\TLDrv2006ACCESS";
