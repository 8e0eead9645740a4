// The start of a scan job on one device: lock, reserve, window, per-side hardware processing,
// imprinter, duplex information, pipelines, buffers, pipes and the worker threads, device reader last.
#pragma once

#include <cstdint>
#include <functional>

#include "include/TLDrv.h"
#include "lld/device/CommandBlock.h"
#include "lld/device/OsWrap.h"

struct DeviceContext;
struct PipeLimits;

inline constexpr DataTypeCode kDataHWImageProcess = 0x0098;
inline constexpr DataTypeCode kDataDuplexInformation = 0x00B2;
inline constexpr DataTypeCode kDataHostImageDescriptor = 0x009A;
inline constexpr uint32_t kHWImageProcessBlockSize = 68;
inline constexpr uint32_t kDuplexInformationSize = 7;

// 1 when the job runs (at once when its transfer is already running), 0 when it could not start.
// On 0 the failure's code is the device's last I/O error and, when status is given, *status.
// Whatever was made stays recorded in the context's undo; the job's stop protocol and UndoJobStart
// (JobStop.h) take it down.
int32_t StartJob(DeviceContext& context, int32_t* status = nullptr);

// The hardware image-process block of one side (0 front, 1 rear), in device order.
void BuildHWImageProcessBlock(const HWImageProcParam& parameter, uint8_t side,
                              uint8_t (&block)[kHWImageProcessBlockSize]);

// Test seams.
// The thread functions StartJob starts; the defaults are the job's own threads.
struct JobThreadFunctions {
    OsThreadFunc pfnImageProcess = nullptr;
    OsThreadFunc pfnDeIRUV = nullptr;
    OsThreadFunc pfnDeMux = nullptr;
    OsThreadFunc pfnIO = nullptr;  // argument: the DeviceContext
};
JobThreadFunctions DefaultJobThreadFunctions();
// Replaces the functions for later starts; null restores the defaults.
void SetJobThreadFunctions(const JobThreadFunctions* functions);
// Called with the limits of every pipe the job makes, before it is made; empty: none.
void SetJobPipeLimitsHook(std::function<void(PipeLimits&)> hook);
