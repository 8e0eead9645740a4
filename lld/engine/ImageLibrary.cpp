// The scan engine's one way into the JPEG codec library: start and stop of the library with the
// driver, and the decode, streaming conversion and free calls of the JPEG threads.
#include "lld/engine/ImageLibrary.h"

#include <atomic>

#include "lld/device/Log.h"
#include "lld/jpeg/Interface.h"

namespace {

// The JPEG threads find the wrapper here while the driver is started.
std::atomic<ImageLibrary*> g_current{nullptr};

}  // namespace

ImageLibrary::ImageLibrary() noexcept { g_current.store(this, std::memory_order_release); }

ImageLibrary::~ImageLibrary()
{
    Terminate();
    ImageLibrary* self = this;
    g_current.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

int32_t ImageLibrary::Initialize(uint32_t debugMask, const std::string& folder) noexcept
{
    if (started_) {
        return 0;
    }
    LogPrintf(1, "=> Lumen image - InitializeLib");
    const int32_t result = InitializeLib();
    if (result == 0) {
        started_ = true;
        SetDebugMode(debugMask, folder.c_str());
    }
    LogPrintf(1, "<= Lumen image - InitializeLib ret=%d", result);
    return result;
}

void ImageLibrary::Terminate() noexcept
{
    if (!started_) {
        return;
    }
    started_ = false;
    LogPrintf(1, "=> Lumen image - TerminateLib");
    TerminateLib();
    LogPrintf(1, "<= Lumen image - TerminateLib");
}

int32_t ImageLibrary::JpegDecoder(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulJpegSize,
                                  int32_t* pStatus) noexcept
{
    LogPrintf(3, "=> Lumen image - JpegDecoder");
    const int32_t result = ::JpegDecoder(pSrc, pDes, pNi, pulJpegSize, pStatus);
    LogPrintf(3, "<= Lumen image - JpegDecoder");
    return result;
}

int32_t ImageLibrary::JpegCrop(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulDesJFIFSize,
                               int32_t* pStatus, uint32_t ulSrcJFIFSize, int32_t* plDesStripHeight) noexcept
{
    LogPrintf(3, "=> Lumen image - JpegCrop");
    const int32_t result = JpegCropEx(pSrc, pDes, pNi, pulDesJFIFSize, pStatus, ulSrcJFIFSize, plDesStripHeight);
    LogPrintf(3, "<= Lumen image - JpegCrop");
    return result;
}

int32_t ImageLibrary::FreeMemory(void* p) noexcept
{
    LogPrintf(3, "=> Lumen image - FreeMemory");
    const int32_t result = ::FreeMemory(p);
    LogPrintf(3, "<= Lumen image - FreeMemory");
    return result;
}

ImageLibrary* ImageLibrary::Current() noexcept { return g_current.load(std::memory_order_acquire); }
