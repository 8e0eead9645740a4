// The worker thread of a job that splits duplex data, which the device interleaves block by block
// (duplex transfer modes 1 to 3), into a front and a rear stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class Pipe;

// What the thread needs of its job; the job start fills it and keeps it (and everything it points
// to) alive until the thread has ended.
struct DeMuxJob {
    // The front device-input pipe; the thread is its only reader.
    Pipe* pInput = nullptr;
    // Headers and front data go to the front output; the rear output carries data without headers,
    // as many bytes as each front header announces.
    Pipe* pFrontOutput = nullptr;
    Pipe* pRearOutput = nullptr;

    // Bytes of one side's block: lines of a duplex block x device bytes per line.
    uint32_t dwDuplexBlockSize = 0;
    // 1, 2 or 3: how the last block pair of an image is laid out.
    uint32_t dwDuplexTransferMode = 0;
    // The device's LineNum is -1: the rear output grows instead of blocking, since its reader may
    // take the rear page only after the whole front page.
    bool blVariableLength = false;
    // The device's serial number, already one file-name component (the thread writes no dumps).
    std::string serialNumber;
    // Reads the job's cancel flag under its lock.
    std::function<bool()> readCancel;
};

// Thread function (OsThreadFunc); the argument is the DeMuxJob. Runs until it has forwarded the
// end-of-job packet that finishes the job, or until a pipe is aborted or fails.
unsigned DeMuxThread(void* argument);
