// Entry points of the JPEG codec library: counted start and stop, debug settings, and the image
// operations (encode, decode, streaming conversion) described by an Ni record.
#include "lld/jpeg/Interface.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "lld/jpeg/JPGDebugLog.h"
#include "lld/jpeg/JPGIJL.h"
#include "lld/jpeg/JPGJpeg.h"
#include "lld/jpeg/JPGLWJpegCrop.h"
#include "platform/root/Root.h"

namespace {

// Each image call first checks its Ni descriptor and pointers, then settles geometry and channel
// order, and hands the work to a codec or a crop context. Encoding and decoding try the platform
// codec while it is enabled and fall back to the library's own one when the platform reports an
// exception. The conversion keeps its page in a crop context named by LWJPGImageId, so the same id
// has to come back with every strip until the page ends. Start and stop share one counter under a
// mutex, and the outermost start and stop reset all contexts. Result and status leave through Fail
// on nearly every path, success included.
constexpr size_t kMaxFolderLength = 143;
// SetOutImageSize clears this many bytes, so a block passed to it must be at least this long.
constexpr size_t kOutSizeBlock = 260;

// Start and stop may come from more than one driver instance at once.
std::mutex g_lifeMutex;
int32_t g_initializeCount = 0;  // guarded by g_lifeMutex
// Set by SetDebugMode and by the first start, so settings made before the first InitializeLib are
// not overwritten with the defaults.
std::atomic<bool> g_debugSet{false};
std::atomic<JpgInitializeFault> g_initializeFault{nullptr};

// Source calls of each crop context since its last reset: the first decides whether a page came whole.
std::atomic<int32_t> g_sourceCalls[kJPGMaxCropId + 1];

// Stores the status when the caller wants one and hands the result through, so a return statement
// can set both. Despite its name it also carries successful outcomes.
int32_t Fail(int32_t* pStatus, int32_t result, int32_t status)
{
    if (pStatus) {
        *pStatus = status;
    }
    return result;
}

// Turns a scan mode into the channel-sequence code the codecs take: 0 for gray, 1 RGB, 2 RGBA, 5
// ARGB. An unlisted mode counts as RGB.
int32_t SequenceOfMode(uint8_t bits, uint8_t mode)
{
    // Depth decides before the mode does: an 8-bit pixel has one component and no channel order to
    // choose.
    if (bits == 8) {
        return 0;
    }
    switch (mode & JPG_MODE_MASK) {
    case JPG_MODE_COLOR32_RGBA: return 2;
    case JPG_MODE_COLOR32_ARGB: return 5;
    default: return 1;
    }
}

// The decoder's counterpart of SequenceOfMode. It has no depth to go by yet, so an output mode
// that names no colour layout gives 0.
int32_t OutputSequence(uint16_t outMode)
{
    switch (outMode & JPG_MODE_MASK) {
    case JPG_MODE_COLOR24: return 1;
    case JPG_MODE_COLOR32_RGBA: return 2;
    case JPG_MODE_COLOR32_ARGB: return 5;
    default: return 0;
    }
}

// Drops the state of every context and codec id, which is why only the outermost start and stop
// call it: pages in progress would be lost.
void ResetEverything()
{
    jpgLWReset(nullptr, 1);
    jpgReset(nullptr, 1);
    for (auto& counter : g_sourceCalls) {
        counter.store(0, std::memory_order_relaxed);
    }
}

// The array has kJPGMaxCropId + 1 slots, so an id above the maximum is ignored here instead of
// indexing past the end.
void ClearSourceCalls(uint8_t id)
{
    if (id <= kJPGMaxCropId) {
        g_sourceCalls[id].store(0, std::memory_order_relaxed);
    }
}

// Ends the page of this descriptor's context. The counter is cleared first because jpgLWReset gets
// the id by address and could change it, after which the slot could no longer be found.
void ResetCrop(Ni& ni)
{
    JPG_LOG(2, "[%s:%d] %s Function resets. LWJPGImageId=%d\n", ni.LWJPGImageId);
    ClearSourceCalls(ni.LWJPGImageId);
    jpgLWReset(&ni.LWJPGImageId, 0);
}

}  // namespace

// Every call that returns JPG_OK needs its own TerminateLib, because only the stop that brings the
// count to zero resets the state.
int32_t InitializeLib()
{
    if (g_debugSet.load()) {
        JPG_LOG(2, "[%s:%d] %s In\n");
    }
    // The hook runs before the lock and the count, so a start it refuses leaves the count
    // unchanged and needs no matching stop.
    if (JpgInitializeFault fault = g_initializeFault.load(std::memory_order_acquire)) {
        if (int32_t result = fault()) {
            return result;
        }
    }
    // Held to the end of the function, so a second starter cannot return while the first is still
    // resetting the contexts.
    std::lock_guard lock(g_lifeMutex);
    g_initializeCount = g_initializeCount < 0 ? 1 : g_initializeCount + 1;
    // Runs on every start, not only the first, while jpgReleaseIJL runs only when the count is
    // down to zero.
    jpgInitializeIJL();
    if (g_initializeCount <= 1) {
        // The exchange both tests and sets the flag, so the defaults are applied at most once and
        // never after SetDebugMode has set it.
        if (!g_debugSet.exchange(true)) {
            jpgSetDefaultDebugInfo();
            JPG_LOG(2, "[%s:%d] %s In...Set debug info.\n");
        }
        JPG_LOG(2, "[%s:%d] %s Reset the algorithms (JPG) state. nLWInitializeCount = %d\n", g_initializeCount);
        JPG_LOG(2, "[%s:%d] %s JPG Library Version: %s\n", kJPGLibraryVersion);
        ResetEverything();
    }
    JPG_LOG(2, "[%s:%d] %s Out: Success, LWInitializeCount = %d\n", g_initializeCount);
    return JPG_OK;
}

// Undoes one start. With starts at 2, the first stop only lowers the count to 1; the second
// reaches 0 and resets the contexts and releases the platform codec.
int32_t TerminateLib()
{
    JPG_LOG(2, "[%s:%d] %s In: TerminateLib\n");
    std::lock_guard lock(g_lifeMutex);
    // The count stops at zero, so a surplus stop cannot make a later start look like a nested one.
    // Such a stop still runs the reset below.
    if (g_initializeCount > 0) {
        --g_initializeCount;
    }
    if (g_initializeCount < 1) {
        JPG_LOG(2, "[%s:%d] %s Reset the algorithms (JPG) state. nLWInitializeCount = %d\n", g_initializeCount);
        ResetEverything();
        jpgReleaseIJL();
    }
    JPG_LOG(2, "[%s:%d] %s Out: TerminateLib, nLWInitializeCount = %d\n", g_initializeCount);
    // The usage figures are read after the reset, so they show what is still allocated once the
    // contexts are gone. Clearing has to come last, since it empties the list they are taken from.
    if (g_initializeCount < 1) {
        if (jpgGetDebugMask() & JPG_DEBUG_MEMORY_USAGE) {
            JPG_LOG(2, "[%s:%d] %s Out: Current memory usage: %u\n", MemoryUsage_Current());
            JPG_LOG(2, "[%s:%d] %s Out: Maximum memory usage: %u\n", MemoryUsage_Maximum());
        }
        MemoryUsage_Clear();
    }
    return JPG_OK;
}

// Changes mask and folder for the whole process and may be called before InitializeLib.
int32_t SetDebugMode(uint32_t ulMask, const char* pszPath)
{
    jpgSetDebugMask(ulMask);
    std::string folder = pszPath ? pszPath : "";
    // A folder that does not fit is not cut to some other folder: the log then has none.
    if (folder.size() > kMaxFolderLength) {
        folder.clear();
    }
    if (!folder.empty()) {
        // A dot anywhere in the path makes its last part count as a file name: "C:\logs\jpg.txt"
        // becomes "C:\logs\". Without a backslash nothing is cut.
        if (folder.find('.') != std::string::npos) {
            const size_t slash = folder.rfind('\\');
            if (slash != std::string::npos) {
                folder.erase(slash + 1);
            }
        }
        // back() needs a non-empty string; the cut above keeps the backslash itself, so at least
        // one character is left.
        if (folder.back() != '\\' && folder.back() != '/') {
            folder += '\\';
        }
    }
    const std::string mapped = folder.empty() ? std::string() : platform::root::MapPath(folder);
    // The folder is created only when something can be logged. A failure is ignored because
    // logging is optional: the log then finds no folder to open and writes nothing.
    if (!mapped.empty() && ulMask != 0) {
        std::error_code ignored;
        std::filesystem::create_directories(mapped, ignored);
    }
    jpgSetLogFolder(mapped.c_str());
    g_debugSet.store(true);
    JPG_LOG(2, "[%s:%d] %s JPG Library Version: %s\n", kJPGLibraryVersion);
    return JPG_OK;
}

// Checks the descriptor, works out the first pixel and the row stride, then encodes with the
// platform codec or the library's own. On success the output size and mode are written back to the
// descriptor.
int32_t JpegEncoder(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulJFIFSize, int32_t* pStatus)
{
    JPG_LOG(2, "[%s:%d] %s In\n");
    JPG_LOG(2, "[%s:%d] %s In: pSrc=%p, pDes=%p, pNi=%p, pulJFIFSize=%p\n", static_cast<const void*>(pSrc),
            static_cast<void*>(pDes), static_cast<void*>(pNi), static_cast<void*>(pulJFIFSize));
    // This check precedes the reset request below, so even a reset needs a non-null pulJFIFSize.
    if (!pNi || !pulJFIFSize) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value: pNi=%p, pulJFIFSize=%p\n", static_cast<void*>(pNi),
                static_cast<void*>(pulJFIFSize));
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER);
    }
    Ni& ni = *pNi;
    JPG_LOG(3, "[%s:%d] %s In: pNi->InImage.ScanType=%d, pNi->InImage.ScanMode=%d\n", ni.InImage.ScanType,
            ni.InImage.ScanMode);
    JPG_LOG(3, "[%s:%d] %s In: pNi->InImage.CurPages=%d\n", ni.InImage.CurPages);
    if (!pSrc && !pDes) {
        JPG_LOG(2, "[%s:%d] %s Reset Jpeg Encoder.\n");
        jpgReset(&ni.LWJPGImageId, 0);
        return Fail(pStatus, JPG_OK, JPG_STATUS_NONE);
    }
    // A non-null *pDes is refused because the result is a newly allocated buffer, and overwriting
    // the pointer would lose the caller's block.
    if (!pSrc || !pDes || *pDes) {
        JPG_LOG(1, "[%s:%d] %s Error!!Illegal input buffer: pSrc=%p, pDes=%p\n", static_cast<const void*>(pSrc),
                static_cast<void*>(pDes));
        return Fail(pStatus, JPG_ERR_ILLEGAL_BUFFER, JPG_STATUS_ILLEGAL_INPUT);
    }
    if ((ni.InImage.ScanMode & JPG_MODE_MASK) < 2) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value: pNi->InImage.ScanMode=%d\n", ni.InImage.ScanMode);
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_MODE);
    }
    *pulJFIFSize = 0;
    // Only the library's own encoder receives this flag; the platform call has no parameter for
    // it.
    const int32_t compact = (ni.OutImage.OutMode & JPG_OUTMODE_COMPACT) ? 1 : 0;
    const int32_t bits = ni.InImage.BitsPerPixel;
    uint8_t quality;
    if (bits == 8) {
        if (ni.OutImage.Gray.Compression != JPG_COMPRESSION_JPEG) {
            JPG_LOG(1, "[%s:%d] %s Error!!Bad value: pNi->OutImage.Gray.Compression=%d\n", ni.OutImage.Gray.Compression);
            return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_MODE);
        }
        // Gray and colour have separate compression and quality settings, and the pixel depth
        // chooses which pair counts.
        quality = ni.OutImage.Gray.JPEGQuality;
    } else if (bits == 24 || bits == 32) {
        if (ni.OutImage.Color.Compression != JPG_COMPRESSION_JPEG) {
            JPG_LOG(1, "[%s:%d] %s Error!!Bad value: pNi->OutImage.Color.Compression=%d\n",
                    ni.OutImage.Color.Compression);
            return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_MODE);
        }
        quality = ni.OutImage.Color.JPEGQuality;
    } else {
        JPG_LOG(1, "[%s:%d] %s Error!!Not supported: pNi->InImage.BitsPerPixel=%d\n", bits);
        return Fail(pStatus, JPG_ERR_UNSUPPORTED, JPG_STATUS_UNSUPPORTED);
    }
    const int32_t seq = SequenceOfMode(static_cast<uint8_t>(bits), ni.InImage.ScanMode);
    const int32_t width = ni.InImage.Pixel;
    const int32_t height = ni.InImage.Line;
    // Smallest whole number of bytes that holds a row: 24 bits by 100 pixels gives (2400 + 7) / 8
    // = 300. A BytesPerLine below that, zero included, is raised to it.
    const int64_t minimum = (int64_t{bits} * width + 7) / 8;
    const int64_t stride = std::max<int64_t>(ni.InImage.BytesPerLine, minimum);
    // The codecs take the stride as a 32-bit value, so anything larger is refused before the casts
    // below could cut it.
    if (stride > INT32_MAX) {
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
    }
    // Skips Top rows and Left pixels. With a stride of 300, Top 2, Left 10 and 24 bits this is 600
    // + (240 + 7) / 8 = 630 bytes. The products are 64-bit so that large offsets do not overflow.
    const uint8_t* image = pSrc + int64_t{ni.InImage.Top} * stride + (int64_t{ni.InImage.Left} * bits + 7) / 8;

    uint32_t size = 0;
    int32_t status = JPG_STATUS_NONE;
    int32_t result = JPG_ERR_IJL_EXCEPTION;
    // Read once, so the same answer governs both the platform attempt and the fallback test, even
    // if another thread turns the platform codec off in between.
    const bool platform = jpgIsRunIntelJpeg();
    if (platform) {
        result = jpgEncoderIJL(quality, pDes, const_cast<uint8_t*>(image), bits, seq, width, height,
                               static_cast<int32_t>(stride), ni.InImage.XRes, ni.InImage.YRes, &size, &status);
        if (result == JPG_ERR_IJL_EXCEPTION) {
            // The platform's exception turns it off for the rest of the process; the run-IJL flag never
            // comes back on.
            jpgDoRunIntelJpeg();
            JPG_LOG(1, "[%s:%d] %s Intel Jpeg Lib throws exception. Turn to use TLJpeg. Msg=%d, Status=%d\n", result,
                    status);
        }
    }
    // Only the exception code leads to a second attempt. Any other platform error is final and
    // goes to the caller.
    if (!platform || result == JPG_ERR_IJL_EXCEPTION) {
        result = jpgEncoder(quality, compact, image, pDes, bits, seq, width, height, static_cast<int32_t>(stride),
                            ni.InImage.XRes, ni.InImage.YRes, &size, &status);
    }
    *pulJFIFSize = size;
    if (result == JPG_OK) {
        // The bits are added to OutMode, not assigned, so flags already set there, such as the
        // compact one, survive.
        ni.OutImage.OutMode = static_cast<uint16_t>(ni.OutImage.OutMode | ni.InImage.ScanMode | JPG_MODE_JPEG);
        ni.OutImage.ImageWidth = width;
        ni.OutImage.ImageHeight = height;
        // Success with no bytes is turned into a failure, and the buffer is released here because
        // a caller that sees an error is left with a null *pDes and nothing to free.
        if (size == 0) {
            JPG_LOG(1, "[%s:%d] %s Error!!Wrong Jpeg size: pulJFIFSize[0]=0x%d", 0);
            FreeMemory(*pDes);
            *pDes = nullptr;
            result = JPG_ERR_GENERAL;
            status = JPG_STATUS_FAILED;
        }
    }
    JPG_LOG(2, "[%s:%d] %s Out: OutImage.ImageWidth=%d, OutImage.ImageHeight=%d, ulJFIFSize=%ld\n",
            ni.OutImage.ImageWidth, ni.OutImage.ImageHeight, static_cast<long>(size));
    JPG_LOG(2, "[%s:%d] %s Out: *pDes=%p\n", static_cast<void*>(*pDes));
    Fail(pStatus, result, status);
    JPG_LOG(2, "[%s:%d] %s Out: Msg=%d, Status=%d\n", result, status);
    return result;
}

// Has three uses, told apart by the pointers: both null resets, a null pDes only reads the
// parameters, and otherwise lines are decoded. The last two write the image's parameters back to
// the descriptor.
int32_t JpegDecoder(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulJpegSize, int32_t* pStatus)
{
    JPG_LOG(2, "[%s:%d] %s In\n");
    JPG_LOG(2, "[%s:%d] %s In: pSrc=%p, pDes=%p, pNi=%p, pulJpegSize=%p\n", static_cast<const void*>(pSrc),
            static_cast<void*>(pDes), static_cast<void*>(pNi), static_cast<void*>(pulJpegSize));
    // The size is required only together with a source, so a reset may pass null for it.
    if (!pNi || (pSrc && !pulJpegSize)) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value: pNi=%p, pulJpegSize=%p\n", static_cast<void*>(pNi),
                static_cast<void*>(pulJpegSize));
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER);
    }
    Ni& ni = *pNi;
    const uint32_t jfifSize = pSrc ? *pulJpegSize : 0;
    if (!pSrc && !pDes) {
        JPG_LOG(2, "[%s:%d] %s Reset Jpeg Decoder.\n");
        jpgReset(&ni.LWJPGImageId, 0);
        return Fail(pStatus, JPG_OK, JPG_STATUS_NONE);
    }
    const int32_t start = ni.Jpeg.JPEGDecodeStart;
    const int32_t lines = ni.Jpeg.JPEGDecodeLines;
    // A strip that starts below the top must say how many lines it wants, and the count must be a
    // multiple of 16, the height of an MCU row with doubled vertical sampling: 32 passes, 40 does
    // not. Start 0 with 0 lines is accepted.
    if ((start != 0 && lines == 0) || lines % 16 != 0) {
        JPG_LOG(1, "[%s:%d] %s Error!!Wrong Jpeg decoding lines: Jpeg.JPEGDecodeLines=0x%d\n", lines);
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
    }
    // A null pDes is allowed here, as it asks for the parameters only; a pDes that already holds a
    // buffer is refused.
    if (!pSrc || jfifSize == 0 || (pDes && *pDes)) {
        JPG_LOG(1, "[%s:%d] %s Error!!Parameters: pSrc=%p, pulJpegSize=%p\n", static_cast<const void*>(pSrc),
                static_cast<void*>(pulJpegSize));
        return Fail(pStatus, JPG_ERR_ILLEGAL_BUFFER, JPG_STATUS_ILLEGAL_INPUT);
    }
    int32_t bits = 0, width = 0, height = 0, bytesPerLine = 0, xres = 0, yres = 0;
    int32_t status = JPG_STATUS_NONE;
    int32_t result;
    if (!pDes) {
        result = jpgGetJFIFImageInfo(jfifSize, pSrc, &bits, &width, &height, &xres, &yres, nullptr, nullptr, nullptr,
                                     &status);
        // No lines are produced on this path, so the row length is computed for packed rows: 24
        // bits by 101 pixels gives 2431 / 8 = 303 bytes.
        bytesPerLine = static_cast<int32_t>((int64_t{bits} * width + 7) / 8);
    } else {
        const int32_t seq = OutputSequence(ni.OutImage.OutMode);
        result = JPG_ERR_IJL_EXCEPTION;
        const bool platform = jpgIsRunIntelJpeg();
        if (platform) {
            result = jpgDecoderIJL(jfifSize, &ni.LWJPGImageId, pSrc, pDes, 0, start, lines, seq, &bits, &width,
                                   &height, &bytesPerLine, &xres, &yres, &status);
            if (result == JPG_ERR_IJL_EXCEPTION) {
                // Off for the rest of the process, whichever strip met it; a page the platform began is not
                // continued by the own codec.
                jpgDoRunIntelJpeg();
                JPG_LOG(1, "[%s:%d] %s Intel Jpeg Lib throws exception. Turn to use TLJpeg. Msg=%d, Status=%d\n",
                        result, status);
            }
        }
        if (!platform || (result == JPG_ERR_IJL_EXCEPTION && start == 0)) {
            result = jpgDecoder(pSrc, &ni.LWJPGImageId, pDes, jfifSize, start, lines, seq, &bits, &width, &height,
                                &bytesPerLine, &xres, &yres, &status);
        }
    }
    // The descriptor changes only on a result that is not negative, so a failed decode leaves the
    // caller's input description as it was.
    if (result >= 0) {
        ni.InImage.BytesPerLine = bytesPerLine;
        ni.InImage.Pixel = width;
        ni.OutImage.ImageWidth = width;
        ni.InImage.BitsPerPixel = static_cast<uint8_t>(bits);
        ni.InImage.Line = height;
        ni.OutImage.ImageHeight = height;
        // A resolution that is zero or negative leaves the descriptor's value in place. Larger
        // ones are capped to fit the 16-bit field: 70000 is stored as 65535, where a plain cast
        // would give 4464.
        if (xres > 0) {
            ni.InImage.XRes = static_cast<uint16_t>(std::min(xres, 65535));
        }
        if (yres > 0) {
            ni.InImage.YRes = static_cast<uint16_t>(std::min(yres, 65535));
        }
        // Kept aside because the mode is rebuilt below from the decoded depth, and the mark for
        // JPEG input must survive that.
        const uint8_t jpegBit = ni.InImage.ScanMode & JPG_MODE_JPEG;
        if (bits == 8) {
            ni.InImage.SamplePerPixel = 1;
            ni.InImage.ScanMode = static_cast<uint8_t>(jpegBit | JPG_MODE_GRAY);
        } else if (bits == 24) {
            ni.InImage.SamplePerPixel = 3;
            ni.InImage.ScanMode = static_cast<uint8_t>(jpegBit | JPG_MODE_COLOR24);
        } else if (bits == 32) {
            ni.InImage.SamplePerPixel = 4;
            // A depth of 32 does not tell RGBA from ARGB, so the order is taken from the layout
            // the caller asked for.
            ni.InImage.ScanMode = static_cast<uint8_t>(jpegBit | (ni.OutImage.OutMode & JPG_MODE_MASK));
        }
    }
    JPG_LOG(2, "[%s:%d] %s Out: pNi->InImage.BitsPerPixel=%d, pNi->InImage.Pixel=%d, pNi->InImage.Line=%d\n",
            ni.InImage.BitsPerPixel, ni.InImage.Pixel, ni.InImage.Line);
    if (pDes) {
        JPG_LOG(2, "[%s:%d] %s Out: *pDes=%p\n", static_cast<void*>(*pDes));
    }
    Fail(pStatus, result, status);
    JPG_LOG(2, "[%s:%d] %s Out: Msg=%d, Status=%d\n", result, status);
    return result;
}

// One call may feed a strip, take a strip, or do both. A page whose very first call brings source
// and destination together is converted at once; otherwise strips pass through jpgLWSetInput and
// come out of jpgLWJpegCropStrip. The page's state lives in the crop context between calls.
int32_t JpegCropEx(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulDesJFIFSize, int32_t* pStatus,
                   uint32_t ulSrcJFIFSize, int32_t* plDesStripHeight)
{
    // Cleared before any check, so a caller that ignores an error finds sizes of zero and not
    // those of the previous strip.
    if (pulDesJFIFSize) {
        *pulDesJFIFSize = 0;
    }
    if (plDesStripHeight) {
        *plDesStripHeight = 0;
    }
    if (!pNi) {
        JPG_LOG(2, "[%s:%d] %s Reset both side.\n");
        // Without a descriptor there is no context id, so a call with all three null succeeds
        // without touching any context.
        return pSrc || pDes ? Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER)
                            : Fail(pStatus, JPG_OK, JPG_STATUS_NONE);
    }
    Ni& ni = *pNi;
    // Every conversion here is a pure change of format: cropping, deskew and edge clean-up are off.
    const uint8_t cropMode = ni.OutImage.CropMode;
    const uint8_t deskewMode = ni.OutImage.DeskewMode;
    const uint8_t edgeCleanup = ni.OutImage.EdgeCleanup;
    // The caller's values are put back at the end of the function. There is no return between here
    // and there, and a new one would leave the descriptor with these zeros.
    ni.OutImage.CropMode = 0;
    ni.OutImage.DeskewMode = 0;
    ni.OutImage.EdgeCleanup = 0;
    JPG_LOG(2, "[%s:%d] %s In: pSrc=%p, pDes=%p, pNi=%p, pulDesJFIFSize=%p, plDesStripHeight=%p\n",
            static_cast<const void*>(pSrc), static_cast<void*>(pDes), static_cast<void*>(pNi),
            static_cast<void*>(pulDesJFIFSize), static_cast<void*>(plDesStripHeight));
    JPG_LOG(3, "[%s:%d] %s In: pNi->InImage.ScanType=%d, pNi->InImage.ScanMode=%d\n", ni.InImage.ScanType,
            ni.InImage.ScanMode);
    JPG_LOG(3, "[%s:%d] %s In: pNi->InImage.CurPages=%d\n", ni.InImage.CurPages);
    JPG_LOG(3, "[%s:%d] %s In: pNi->OutImage.OutMode=%d\n", ni.OutImage.OutMode);

    // Chooses which side of the context the strip belongs to. Scan type 3 is side 1; with type 2
    // the page number decides, so page 3 goes to side 0 and page 4 to side 1. Other types use side
    // 0.
    int32_t side = 0;
    if (ni.InImage.ScanType == 3) {
        side = 1;
    } else if (ni.InImage.ScanType == 2) {
        side = ni.InImage.CurPages % 2 == 0 ? 1 : 0;
    }
    const bool jpegIn = (ni.InImage.ScanMode & JPG_MODE_JPEG) != 0;
    const int32_t compact = (ni.OutImage.OutMode & JPG_OUTMODE_COMPACT) ? 1 : 0;
    const int32_t bits = ni.InImage.BitsPerPixel;
    // Stays false for depths other than 8, 24 and 32, so those ask for raw output.
    bool jpegOut = false;
    uint8_t quality = 0;
    if (bits == 8) {
        jpegOut = ni.OutImage.Gray.Compression == JPG_COMPRESSION_JPEG;
        quality = ni.OutImage.Gray.JPEGQuality;
    } else if (bits == 24 || bits == 32) {
        jpegOut = ni.OutImage.Color.Compression == JPG_COMPRESSION_JPEG;
        quality = ni.OutImage.Color.JPEGQuality;
    }

    int32_t result = JPG_OK;
    int32_t status = JPG_STATUS_NONE;
    if (!pSrc && !pDes) {
        ResetCrop(ni);
    } else {
        // A descriptor without a usable id gets one here. It is stored in the descriptor, which is
        // how the next strip finds the same context.
        if (ni.LWJPGImageId == 0 || ni.LWJPGImageId > kJPGMaxCropId) {
            result = jpgLWAssignedImageId(&ni.LWJPGImageId, &status);
            JPG_LOG(2, "[%s:%d] %s LWJPGImageId, ptr=%p, Id=%d\n", static_cast<void*>(&ni.LWJPGImageId),
                    ni.LWJPGImageId);
        }
        const uint8_t* start = pSrc;
        // Raw input starts at the selected window. A JPEG stream has no fixed byte position for a
        // pixel, so it is passed from its first byte.
        if (pSrc && !jpegIn) {
            start = pSrc + int64_t{ni.InImage.Top} * ni.InImage.BytesPerLine + (int64_t{ni.InImage.Left} * bits + 7) / 8;
        }
        // Remains 0 when the call brings no source, which sends a call that only collects output
        // to the strip branch below.
        int32_t calls = 0;
        if (result == JPG_OK && pSrc) {
            // fetch_add returns the old count, so adding 1 makes the first source call of a page
            // see 1.
            calls = g_sourceCalls[ni.LWJPGImageId].fetch_add(1, std::memory_order_relaxed) + 1;
            // A first call that also wants output holds the whole page, so it skips the context's
            // input and goes straight to jpgLWJpegCrop below.
            if (!(calls == 1 && pDes)) {
                // Colour from a JPEG is taken as RGB whatever the scan mode says; only raw pixels
                // can have another channel order.
                const int32_t seq = bits == 8 ? 0 : (jpegIn ? 1 : SequenceOfMode(static_cast<uint8_t>(bits), ni.InImage.ScanMode));
                const uint8_t before = ni.LWJPGImageId;
                result = jpgLWSetInput(&ni.LWJPGImageId, side, jpegIn ? 1 : 0, 0, compact, jpegOut ? 1 : 0, quality,
                                       start, ulSrcJFIFSize, bits, seq, ni.InImage.Pixel, ni.InImage.Line,
                                       ni.InImage.BytesPerLine, ni.InImage.XRes, ni.InImage.YRes, &status);
                // jpgLWSetInput gets the id by address. If it moved the page to another context,
                // the count moves along, or the next strip would look like the first of a page.
                if (result == JPG_OK && ni.LWJPGImageId != before) {
                    ClearSourceCalls(before);
                    g_sourceCalls[ni.LWJPGImageId].store(calls, std::memory_order_relaxed);
                }
            }
        }
        if (result == JPG_OK && pDes) {
            if (ni.LWJPGImageId >= 1 && ni.LWJPGImageId <= kJPGMaxCropId) {
                result = jpgLWFinishInput(&ni.LWJPGImageId, side, jpegOut ? 1 : 0, quality, &status);
            }
            if (result == JPG_OK && calls == 1 && pSrc) {
                // Direct conversion is asked for only when JPEG goes in, JPEG comes out and the
                // compact flag is set.
                const int32_t direct = jpegIn && jpegOut && compact ? 1 : 0;
                result = jpgLWJpegCrop(pulDesJFIFSize, direct, start, ulSrcJFIFSize, pDes, &ni, &status);
                if (result == JPG_OK && plDesStripHeight) {
                    *plDesStripHeight = ni.OutImage.ImageHeight;
                }
                if (result == JPG_OK) {
                    ResetCrop(ni);
                }
            } else if (result == JPG_OK) {
                result = jpgLWJpegCropStrip(&status, plDesStripHeight, pulDesJFIFSize, pDes, &ni);
            }
            // Any outcome but "more strips follow" ends the page.
            if (result == JPG_OK && status != JPG_STATUS_MORE_STRIPS && ni.LWJPGImageId != 0) {
                ResetCrop(ni);
            }
        }
        // An error gives up the whole page: its context is reset, so the caller has to feed the
        // page again from its first strip.
        if (result < 0) {
            ResetCrop(ni);
        }
    }
    // Reached on success, failure and reset alike, so the caller never sees the three fields
    // altered.
    ni.OutImage.CropMode = cropMode;
    ni.OutImage.DeskewMode = deskewMode;
    ni.OutImage.EdgeCleanup = edgeCleanup;
    Fail(pStatus, result, status);
    JPG_LOG(2, "[%s:%d] %s Out: Msg=%d, Status=%d\n", result, status);
    return result;
}

// Copies the input size unchanged because the conversions here do not crop. Either pointer may be
// null, and its part is then skipped.
int32_t SetOutImageSize(Ni* pNi, uint8_t* pBlock)
{
    if (pNi) {
        pNi->OutImage.ImageWidth = pNi->InImage.Pixel;
        pNi->OutImage.ImageHeight = pNi->InImage.Line;
    }
    if (pBlock) {
        std::memset(pBlock, 0, kOutSizeBlock);
    }
    return JPG_OK;
}

int32_t jpgGetInitializeCount()
{
    std::lock_guard lock(g_lifeMutex);
    return g_initializeCount;
}

// The release store pairs with the acquire load in InitializeLib, so whatever the test prepared
// before setting the hook is visible when it runs. Null removes the hook.
void jpgSetInitializeFault(JpgInitializeFault hook) { g_initializeFault.store(hook, std::memory_order_release); }
