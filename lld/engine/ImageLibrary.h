// The scan engine's one way into the JPEG codec library: start and stop of the library with the
// driver, and the decode, streaming conversion and free calls of the JPEG threads.
#pragma once

#include <cstdint>
#include <string>

#include "lld/jpeg/Public.h"

class ImageLibrary {
public:
    // Becomes the driver's wrapper (Current) until it is destroyed.
    ImageLibrary() noexcept;
    // Terminate, then the wrapper is gone.
    ~ImageLibrary();
    ImageLibrary(const ImageLibrary&) = delete;
    ImageLibrary& operator=(const ImageLibrary&) = delete;

    // Starts the library (InitializeLib) and sets its debug mask and log folder; the folder is the
    // driver's save folder. 0, or the library's failure (then nothing is left started).
    int32_t Initialize(uint32_t debugMask, const std::string& folder) noexcept;
    // Ends a start made by Initialize (TerminateLib); nothing when there is none.
    void Terminate() noexcept;

    int32_t JpegDecoder(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulJpegSize,
                        int32_t* pStatus) noexcept;
    int32_t JpegCrop(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulDesJFIFSize, int32_t* pStatus,
                     uint32_t ulSrcJFIFSize, int32_t* plDesStripHeight) noexcept;
    int32_t FreeMemory(void* p) noexcept;

    // The wrapper of the started driver, or null.
    static ImageLibrary* Current() noexcept;

private:
    bool started_ = false;  // touched only by driver start and end, which the caller never overlaps
};
