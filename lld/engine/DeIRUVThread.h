// The worker thread of a job that splits the IR and UV capture (3-byte pixels) into an IR and a UV
// image and places them behind the normal image of the sheet side in one output stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class Pipe;

// What the thread needs of its job; the job start fills it and keeps it (and everything it points
// to) alive until the thread has ended.
struct DeIRUVJob {
    // The front device-input pipe; the thread is its only reader.
    Pipe* pInput = nullptr;
    // The stream that the rest of the job reads: normal, IR and UV images one after another.
    Pipe* pNormalOutput = nullptr;
    // Hold a segment's IR and UV images until the segment ends; nobody but the thread reads them, so
    // they grow (Pipe::Enlarge) rather than block.
    Pipe* pIROutput = nullptr;
    Pipe* pUVOutput = nullptr;

    // The device's ScanMode: an image type (low 24 bits) of 6 or 7 keeps every segment IR + UV;
    // otherwise segments alternate normal and IR + UV, starting with normal.
    uint32_t dwScanMode = 0;
    // The device's serial number, already one file-name component, for the dumps.
    std::string serialNumber;
    // Reads the job's cancel flag under its lock.
    std::function<bool()> readCancel;
};

// Thread function (OsThreadFunc); the argument is the DeIRUVJob. Runs until it has forwarded the
// end-of-job packet that finishes the job, or until a pipe is aborted or fails.
unsigned DeIRUVThread(void* argument);
