// The device lock of an IoObject: a named cross-process lock derived from the device path, held by
// tokens, and the re-finding of a device that was lost while nobody held it.
#include <atomic>
#include <chrono>
#include <string>

#include "include/TLDrv.h"
#include "lld/device/IoObject.h"
#include "lld/device/Log.h"
#include "platform/sync/NamedLock.h"

// The lock of one device as the holds of its IoObject see it. Holds keep it alive, so a token
// that outlives its object still ends its own hold only.
struct IoLockState {
    std::mutex mutex;
    std::shared_ptr<platform::sync::NamedLock> lock;      // guarded by mutex; null while not initialised
    std::shared_ptr<platform::sync::NamedLock> heldLock;  // guarded by mutex; the lock of the hold in force
    uint64_t qwHoldInForce = 0;                           // guarded by mutex; 0 = free
    uint64_t qwLastHoldId = 0;                            // guarded by mutex
};

namespace {

std::atomic<uint32_t> g_lockTimeoutMs{kDefaultIoLockTimeoutMs};

// Ends the hold in force when it is the given one (any hold for id 0).
void EndHold(IoLockState& state, uint64_t id)
{
    std::shared_ptr<platform::sync::NamedLock> lock;
    {
        std::lock_guard guard(state.mutex);
        if (state.qwHoldInForce == 0 || (id != 0 && state.qwHoldInForce != id))
            return;
        lock = std::move(state.heldLock);
        state.qwHoldInForce = 0;
    }
    LogPrintf(1, "=>IoObject::IoLockEnd()");
    lock->Release();
    LogPrintf(1, "<=IoObject::IoLockEnd()");
}

}  // namespace

uint32_t GetIoLockTimeoutMs() { return g_lockTimeoutMs.load(); }

void SetIoLockTimeoutMs(uint32_t ms) { g_lockTimeoutMs.store(ms); }

IoLockHold::~IoLockHold() { Release(); }

IoLockHold::IoLockHold(IoLockHold&& other) noexcept
    : pState(std::move(other.pState)), qwHoldId(other.qwHoldId), lStatus(other.lStatus)
{
    other.qwHoldId = 0;
    other.lStatus = 0;
}

IoLockHold& IoLockHold::operator=(IoLockHold&& other) noexcept
{
    if (this != &other) {
        Release();
        pState = std::move(other.pState);
        qwHoldId = other.qwHoldId;
        lStatus = other.lStatus;
        other.qwHoldId = 0;
        other.lStatus = 0;
    }
    return *this;
}

bool IoLockHold::Held() const
{
    if (!pState || qwHoldId == 0)
        return false;
    std::lock_guard guard(pState->mutex);
    return pState->qwHoldInForce == qwHoldId;
}

void IoLockHold::Release() noexcept
{
    if (pState && qwHoldId != 0)
        EndHold(*pState, qwHoldId);
    pState.reset();
    qwHoldId = 0;
}

IoLockHold IoLockHold::Failed(int32_t status)
{
    IoLockHold hold;
    hold.lStatus = status != TL_OK ? status : TL_ERR_DEVICE;
    return hold;
}

std::shared_ptr<IoLockState> IoObject::MakeLockState() { return std::make_shared<IoLockState>(); }

void IoObject::GetLockName(const char* devicePath, char (&name)[512])
{
    LogPrintf(1, "=>IoObject::GetLockName()");
    std::string text = kLockNamePrefix;
    for (const char* p = devicePath; p && *p && text.size() < sizeof name - 1; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            text += static_cast<char>(c);
    }
    SetFieldText(name, text);
    LogPrintf(1, " GetLockName, Input=%s , Output=%s", devicePath ? devicePath : "", name);
    LogPrintf(1, "<=IoObject::GetLockName()");
}

bool IoObject::InitializeDevice(DeviceRecord& record)
{
    LogPrintf(1, "=>IoObject::InitializeDevice()");
    if (&record != &stDeviceRecord)
        stDeviceRecord = record;
    char name[512];
    if (stDeviceRecord.szLockName[0] != '\0')
        SetFieldText(name, FieldText(stDeviceRecord.szLockName));
    else
        GetLockName(std::string(FieldText(stDeviceRecord.szDevicePath)).c_str(), name);
    LogPrintf(1, " Try to create event (%s)", name);
    std::unique_ptr<platform::sync::NamedLock> lock = platform::sync::NamedLock::Open(name);
    if (!lock) {
        LogPrintf(1, " create fail Try to open event (%s)", name);
        lock = platform::sync::NamedLock::Open(name);
    }
    const bool ok = lock != nullptr;
    if (ok) {
        std::lock_guard guard(pLockState->mutex);
        pLockState->lock = std::move(lock);
    } else {
        lLastError = TL_ERR_SYSTEM;
        TerminateDevice();
    }
    LogPrintf(1, "<=IoObject::InitializeDevice() ret=%d", ok ? 1 : 0);
    return ok;
}

bool IoObject::TerminateDevice()
{
    LogPrintf(1, "=>IoObject::TerminateDevice()");
    EndHold(*pLockState, 0);
    {
        std::lock_guard guard(pLockState->mutex);
        pLockState->lock.reset();
    }
    LogPrintf(1, "<=IoObject::TerminateDevice()");
    return true;
}

bool IoObject::HasLock() const
{
    std::lock_guard guard(pLockState->mutex);
    return pLockState->lock != nullptr;
}

bool IoObject::IoLockHeld() const
{
    std::lock_guard guard(pLockState->mutex);
    return pLockState->qwHoldInForce != 0;
}

void IoObject::RetireLock()
{
    std::lock_guard guard(pLockState->mutex);
    pLockState->lock.reset();
}

IoObject::Take IoObject::TakeHold(uint32_t timeoutMs, IoLockHold& hold)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::shared_ptr<platform::sync::NamedLock> lock;
        {
            std::lock_guard guard(pLockState->mutex);
            lock = pLockState->lock;
        }
        if (!lock)
            return Take::NoLock;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (!lock->Acquire(left > 0 ? static_cast<uint32_t>(left) : 0))
            return Take::TimedOut;
        {
            std::lock_guard guard(pLockState->mutex);
            if (pLockState->lock == lock) {
                const uint64_t id = ++pLockState->qwLastHoldId;
                pLockState->qwHoldInForce = id;
                pLockState->heldLock = lock;
                hold = IoLockHold(pLockState, id);
                return Take::Held;
            }
        }
        // The device was closed or found again while this thread waited: wait for its new lock.
        lock->Release();
        if (Clock::now() >= deadline)
            return Take::TimedOut;
    }
}

IoLockHold IoObject::IoLockStart()
{
    LogPrintf(1, "=>IoObject::IoLockStart()");
    const uint32_t timeoutMs = GetIoLockTimeoutMs();
    IoLockHold hold;
    Take taken = TakeHold(timeoutMs, hold);
    int32_t status = TL_OK;
    if (taken == Take::TimedOut) {
        status = TL_ERR_LOCK_TIMEOUT;
    } else if (taken == Take::NoLock || !CheckDevice()) {
        // The device is closed, or it no longer answers: find it again, once.
        {
            std::lock_guard reinit(reinitMutex);
            if (hold.Held()) {
                // Retired first, so that a waiter that wakes on the old lock does not take it as current.
                RetireLock();
                hold.Release();
                TerminateDevice();
            }
            if (!HasLock()) {
                DeviceRecord record = stDeviceRecord;
                if (!InitializeDevice(record))
                    status = lLastError != TL_OK ? lLastError : TL_ERR_NO_DEVICE;
            }
        }
        hold = IoLockHold();
        if (status == TL_OK) {
            taken = TakeHold(timeoutMs, hold);
            if (taken == Take::TimedOut) {
                status = TL_ERR_LOCK_TIMEOUT;
            } else if (taken == Take::NoLock || !CheckDevice()) {
                hold.Release();
                status = TL_ERR_NO_DEVICE;
            }
        }
    }
    if (status != TL_OK)
        hold = IoLockHold::Failed(status);
    LogPrintf(1, "<=IoObject::IoLockStart() ret=%d", status == TL_OK ? 1 : 0);
    return hold;
}

bool IoObject::IoLockEnd(IoLockHold& hold)
{
    hold.Release();
    return true;
}
