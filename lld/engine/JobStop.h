// The stop protocol of a scan job: make every thread of the job able to end, join them within a
// bound, and take down what the job start made, last made first.
#pragma once

#include <cstdint>

struct DeviceContext;

// Bound of each thread join, in milliseconds: two device exchanges at the 30 s USB time-out.
inline constexpr uint32_t kDefaultJobJoinTimeoutMs = 60000;
uint32_t GetJobJoinTimeoutMs();
// Tests shorten it.
void SetJobJoinTimeoutMs(uint32_t milliseconds);

// Sets the cancel flag and ends the device reader's wait at the StartScan handshake.
void SignalJobStop(DeviceContext& context);
// Aborts every pipe of the job: every waiter wakes, reads fail and writes are dropped.
void AbortJobPipes(DeviceContext& context);

// The whole protocol: signal; on an abnormal end (cancel, an error, a failed start) abort every pipe
// first; then join the threads in the job end's order (device reader, separator, de-multiplexer,
// image processing), each within the bound. A join that overruns aborts every pipe and waits once
// more within the bound. True when every thread of the job has been joined; a thread that still runs
// keeps its handle, and UndoJobStart then leaves what it may use.
bool StopJobThreads(DeviceContext& context, bool abnormal);

// Runs the job start's recorded undo, last step first, and clears it; the transfer and the job
// state end. While a thread of the job is still held it runs nothing (the thread may still use the
// buffers, the pipes and the device) and returns false; a later call after a join finishes it.
bool UndoJobStart(DeviceContext& context);

// True while any thread handle of the job is held.
bool JobThreadsHeld(const DeviceContext& context);
