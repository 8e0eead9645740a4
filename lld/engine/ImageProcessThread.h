// The worker thread of a job that runs the image-process pipelines between the process-input and
// process-output pipes, in one of four variants chosen by the job's layout.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class Pipe;
class ImageProcessPipeline;

// What the thread needs of its job; the job start fills it and keeps it (and everything it points
// to) alive until the thread has ended.
struct ImageProcessJob {
    // Rear pipes are needed only with a rear side.
    Pipe* pInputFront = nullptr;
    Pipe* pInputRear = nullptr;
    Pipe* pOutputFront = nullptr;
    Pipe* pOutputRear = nullptr;
    // A null pipeline passes data unchanged.
    ImageProcessPipeline* pFrontPipeline = nullptr;
    ImageProcessPipeline* pRearPipeline = nullptr;
    ImageProcessPipeline* pIRUVPipeline = nullptr;

    bool blIRUVJob = false;
    bool blRearSide = false;
    // The sides come page by page, each with its own headers (page- and block-alternate duplex, and a
    // duplex job whose JPEG data is decoded, processed and encoded again).
    bool blSidesPageByPage = false;
    uint32_t dwDeviceScanMethod = 0;

    // The caller's scan parameters, for the image-information packets.
    uint32_t dwPixelNum = 0;
    uint32_t dwBytesPerLine = 0;
    uint32_t dwScanMode = 0;
    uint32_t dwBitsPerPixel = 0;

    // The largest data payload of one packet; a larger one fails the job.
    uint32_t dwImageBufferSize = 0;
    // Zero padding between the sides is written in pieces of at most this many bytes.
    uint32_t dwTransferBlockSize = 0x40000;
    // The device's serial number, already one file-name component, for the stage dumps.
    std::string serialNumber;
    // Reads the job's cancel flag under its lock.
    std::function<bool()> readCancel;
};

// The colour code of the caller's mode and bits, as image-information packets carry it.
uint32_t ImageColorCode(uint32_t scanMode, uint32_t bitsPerPixel);

// Thread function (OsThreadFunc); the argument is the ImageProcessJob. Runs until it has forwarded
// the end-of-job packet that finishes the job, or until a pipe is aborted.
unsigned ImageProcessThread(void* argument);
