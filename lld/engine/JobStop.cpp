// The stop protocol of a scan job: signal, abort where the job cannot end normally, bounded joins,
// then the job start's undo.
#include "lld/engine/JobStop.h"

#include <atomic>
#include <mutex>

#include "lld/device/DeviceContext.h"
#include "lld/device/Log.h"
#include "lld/device/OsWrap.h"
#include "lld/engine/Pipe.h"

namespace {

std::atomic<uint32_t> g_joinTimeoutMs{kDefaultJobJoinTimeoutMs};

struct ThreadSlot {
    uint32_t DeviceContext::*handle;
    const char* name;
};

// The job end's order: the device reader first, so that every consumer gets what it wrote.
constexpr ThreadSlot kThreads[] = {
    {&DeviceContext::hIOThread, "IOThread"},
    {&DeviceContext::hDeIRUVThread, "DeIRUVThread"},
    {&DeviceContext::hDeMuxThread, "DeMuxThread"},
    {&DeviceContext::hJpegDecodeThread, "JpegDecodeThread"},
    {&DeviceContext::hJpegEncodeThread, "JpegEncodeThread"},
    {&DeviceContext::hImageProcessThread, "ImageProcessThread"},
};

}  // namespace

uint32_t GetJobJoinTimeoutMs() { return g_joinTimeoutMs.load(); }

void SetJobJoinTimeoutMs(uint32_t milliseconds) { g_joinTimeoutMs.store(milliseconds); }

void SignalJobStop(DeviceContext& context)
{
    {
        std::lock_guard lock(context.csCancel);
        context.blCancel = true;
    }
    // The handshake mutex is taken after csCancel was released: the reader's wait predicate takes
    // csCancel inside the handshake mutex.
    if (OsMutexWait(context.hStartScanMutex) == kOsWaitSuccess) {
        context.blJobStopping = true;
        OsMutexRelease(context.hStartScanMutex);
    }
    OsEventSetAll(context.hStartScanEvent);
}

void AbortJobPipes(DeviceContext& context)
{
    for (JobOwned<Pipe>& pipe : context.JobPipes)
        if (pipe)
            pipe->Abort();
}

bool JobThreadsHeld(const DeviceContext& context)
{
    for (const ThreadSlot& slot : kThreads)
        if (context.*slot.handle != 0)
            return true;
    return false;
}

bool StopJobThreads(DeviceContext& context, bool abnormal)
{
    LogPrintf(1, "=>StopJobThreads(%s)", abnormal ? "abort" : "normal");
    SignalJobStop(context);
    if (abnormal)
        AbortJobPipes(context);
    const uint32_t bound = GetJobJoinTimeoutMs();
    bool all = true;
    for (const ThreadSlot& slot : kThreads) {
        uint32_t& handle = context.*slot.handle;
        if (handle == 0)
            continue;
        if (!OsThreadWaitFor(handle, bound)) {
            // A thread that waits on a pipe whose partner is gone wakes on the abort; one inside a
            // device exchange ends with that exchange's time-out.
            LogPrintf(1, "StopJobThreads: %s did not end in %u ms, abort the pipes", slot.name, bound);
            AbortJobPipes(context);
            if (!OsThreadWaitFor(handle, bound)) {
                LogPrintf(1, "StopJobThreads: %s still runs", slot.name);
                all = false;
                continue;
            }
        }
        OsMutexClose(handle);
    }
    LogPrintf(1, "<=StopJobThreads() ret=%d", all ? 1 : 0);
    return all;
}

bool UndoJobStart(DeviceContext& context)
{
    if (JobThreadsHeld(context)) {
        LogPrintf(1, "UndoJobStart: threads of the job still run, nothing is released");
        return false;
    }
    while (!context.JobUndo.empty()) {
        auto step = std::move(context.JobUndo.back());
        context.JobUndo.pop_back();
        step(context);
    }
    context.JobUndo.shrink_to_fit();
    context.blTransferRunning = false;
    context.blJobActive = false;
    return true;
}
