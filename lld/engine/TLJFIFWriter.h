// The JFIF writer: collects the JPEG data of one page (headerless strips or complete JPEG files) into
// one baseline JFIF file, or one JBIG file for bilevel data, and builds the device's quantisation tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Results of the writer's functions.
inline constexpr int32_t kTLJFIFOk = 1;
inline constexpr int32_t kTLJFIFWrongParameters = -1;
inline constexpr int32_t kTLJFIFNotSupported = -3;
inline constexpr int32_t kTLJFIFWrongSequence = -4;
inline constexpr int32_t kTLJFIFLowMemory = -5;
inline constexpr int32_t kTLJFIFInvalidMCUCount = -8;

// Bytes kept free in front of the collected data for the header.
inline constexpr int32_t kTLJFIFHeadRoom = 1024;

// The writer's own state inside the context.
struct TLJFIFInternal {
    uint8_t* pJFIFMem;    // the buffer the writer allocated (null with a caller's buffer)
    int32_t nHasHeader;   // the first input was a complete JPEG file
    int32_t nRSTCount;    // inputs appended while nDRI is set
    int32_t nHeightPos;   // buffer position of the frame header's height (0: none)
    int32_t nDRINumPos;   // buffer position of the first input's restart-interval value (0: none)
    int32_t nAdobeTransform;  // transform byte of the first input's APP14
    int32_t nFinished;    // the header is written: nothing more may be appended
};

// One file being written. Its owner clears it to zero, sets the input fields and keeps the tables
// alive until the file is finished. While data is collected pJFIF is the buffer's start and the
// data follows the head room; once finished pJFIF points at the first header byte and nJFIFSize
// is the file's length. nJFIFMemSize stays the size of the whole buffer.
struct TLJFIFContext {
    uint8_t* pJFIF;
    int32_t nJFIFSize;
    int32_t nJFIFMemSize;
    int32_t nBitPerPixel;   // 1, 8 or 24
    int32_t nWidth;         // 0..65535
    int32_t nHeight;        // 0..65535
    int32_t nHeightStrip;   // lines per strip
    int32_t nResolutionX;   // dots per inch
    int32_t nResolutionY;
    int32_t nSampling;      // luminance sampling: 0 = 1x1, 1 = 2x1, 2 = 1x2, 3 = 2x2 (h x v)
    int32_t nDRI;           // restart interval in MCUs: 0 none, -1 computed from nHeightStrip
    int32_t nZigzagTables;  // the tables below are already in zigzag order
    const uint8_t* pLumaTable;    // 64 quantisation values, natural order unless nZigzagTables
    const uint8_t* pChromaTable;
    int32_t nAdobe;         // APP14 "Adobe" is written instead of APP0
    TLJFIFInternal in;
};

// Appends nECSDataSize bytes at pECSData (when given), then finishes the file when nDoWriteHeader
// is not 0. Returns kTLJFIFOk or a negative result; a failure leaves the collected data unchanged.
int32_t TLJFIFWrite(TLJFIFContext* pJFIF, const uint8_t* pECSData, int32_t nECSDataSize, int32_t nDoWriteHeader);
// Frees the buffer the writer allocated and clears the context.
void TLJFIFFree(TLJFIFContext* pJFIF);
// The restart interval of one strip in MCUs.
int32_t TLJFIFGetDRI(int32_t nSampling, int32_t nBitPerPixel, int32_t nWidth, int32_t nHeightStrip, int32_t* pnDRI);
// The quantisation tables (natural order, 64 bytes each) that the device is given for a job of
// nDocWidth x nDocHeight pixels; nSize grows with the resolution and lowers the quality.
int32_t TLJFIFGetQuantTb(int32_t nSize, int32_t nChannels, int32_t nSampling, int32_t nDocWidth,
                         int32_t nDocHeight, uint8_t* pLumaTable, uint8_t* pChromaTable);
// Writes the low 16 bits of wValue big-endian at pDest.
void WriteWordBE(uint16_t wValue, uint8_t* pDest);

// Test seam: while set, every allocation attempt of the writer first asks the hook, and an attempt
// for which it returns true fails as exhausted memory would. An empty function removes it.
void TLJFIFSetAllocationFailHook(std::function<bool(size_t bytes)> hook);
