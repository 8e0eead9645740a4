// The background reference: read with data type 9Bh before the pages of a feeder job, split into
// the sides, run through the scanner's background plans into the caller's width and layout, and
// the page background colour of each side taken from it or from the gamma tables.
#include "lld/engine/Background.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "include/TLDrv.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/Log.h"
#include "lld/device/ProcessPlans.h"
#include "lld/engine/ImageProcessPipeline.h"
#include "lld/engine/ImageProcessStageTable.h"

namespace {

constexpr uint32_t kScanMethodDuplex = 4;
constexpr uint32_t kScanMethodRearOnly = 5;
constexpr uint32_t kFrontPlanSide = 2;
constexpr uint32_t kRearPlanSide = 3;
constexpr uint32_t kCapabilityInvertedBilevel = 59;
// One side of the background is a few lines of one scan line's width; a size beyond this comes from
// parameters no device delivers and is refused before it allocates.
constexpr uint64_t kMaxBackgroundSideBytes = uint64_t{64} << 20;
// The gamma input level whose output stands for white paper behind the page.
constexpr uint32_t kGammaWhiteLevel8 = 220;
constexpr uint32_t kGammaWhiteLevel16 = 440;
// Equal to 220, the index used for small tables, so a missing table behaves like one that maps
// that level to itself.
constexpr uint8_t kNoGammaLevel = 0xDC;

// These index the two-element side arrays, and Deinterleave switches sides with an exclusive-or of
// 1, so the values must stay 0 and 1.
enum : int { kFront = 0, kRear = 1 };

// Compares the whole mode value, including the top byte. Bilevel modes take their background
// colour from the gamma tables and need no background read.
bool IsBilevel(uint32_t scanMode)
{
    return scanMode == TL_SCANMODE_LINEART || scanMode == TL_SCANMODE_HALFTONE ||
           scanMode == TL_SCANMODE_LINEART_DYNAMIC || scanMode == TL_SCANMODE_ERROR_DIFFUSION;
}

void DumpText(const char* name, int a, int b)
{
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%d x %d", a, b);
    DeleteDumpFile(name);
    // A negative snprintf result is raised to 0, since it would otherwise convert to a huge size.
    // Deleting the file first leaves only the latest text in it.
    AppendDumpFile(name, text, static_cast<size_t>(std::max(length, 0)));
}

void DumpData(const char* name, const uint8_t* data, uint64_t size)
{
    DeleteDumpFile(name);
    AppendDumpFile(name, data, size);
}

// Splits blocks that alternate front and rear (front first, the last block cut short) into two
// halves of `side` bytes each.
void Deinterleave(const uint8_t* data, uint64_t size, uint64_t block, uint64_t side, uint8_t* front, uint8_t* rear)
{
    uint64_t filled[2] = {0, 0};
    uint8_t* out[2] = {front, rear};
    int which = kFront;
    for (uint64_t pos = 0; pos < size;) {
        const uint64_t n = std::min(block, size - pos);
        // Limits the copy to the room left in the current half, so a block size that does not
        // divide the side evenly cannot write past it. With 16 bytes, blocks of 4 and sides of 8,
        // bytes 0-3 and 8-11 go to the front, 4-7 and 12-15 to the rear.
        const uint64_t take = std::min(n, side - filled[which]);
        std::memcpy(out[which] + filled[which], data + pos, take);
        filled[which] += take;
        pos += n;
        which ^= 1;
    }
}

// The background pipeline of one plan side, built; null without stages. False when it cannot be built.
bool BuildPipeline(const CScanner& scanner, uint32_t side, const char* logFormat, uint64_t maxBlock,
                   std::unique_ptr<ImageProcessPipeline>& pipeline)
{
    uint32_t count = 0;
    const ProcessPlanEntry* list = nullptr;
    scanner.GetImageProcessList(side, &count, &list);
    LogPrintf(1, logFormat, static_cast<int>(count));
    DumpImageProcessStages(1, count, list);
    if (count == 0)
        return true;
    // Allocation failure, a false result from Build, a thrown int32_t status and bad_alloc all end
    // as false, so the caller has one failure path. Any pipeline left in the pointer is released
    // by its owner.
    pipeline.reset(new (std::nothrow) ImageProcessPipeline);
    if (!pipeline)
        return false;
    try {
        return pipeline->Build(count, list, static_cast<uint32_t>(maxBlock));
    } catch (int32_t) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Runs one side's data into its part; without a pipeline the data is used as read. At most the
// part's size is copied; a shorter result leaves the rest of the part as it was.
bool ProcessSide(ImageProcessPipeline* pipeline, const uint8_t* data, uint64_t size, uint8_t* part, uint64_t partSize)
{
    // Starts out pointing at the input, so the final copy serves both cases. With a pipeline,
    // Start must succeed before Run, and Run redirects the pointer and size to its result.
    const uint8_t* out = data;
    uint32_t outSize = static_cast<uint32_t>(size);
    if (pipeline != nullptr && (!pipeline->Start() || !pipeline->Run(data, static_cast<uint32_t>(size), &out, &outSize)))
        return false;
    std::memcpy(part, out, std::min<uint64_t>(outSize, partSize));
    return true;
}

// What one read of the background found, for step-by-step failure handling.
enum class ReadResult { Done, Failed, NoMemory };

// Validates the sizes, works out how the sides arrive, builds the pipelines, then reads, splits
// and processes the data into the context's parts. ReadBackground must already have set the
// buffer, the rear pointer and the side size. The pipelines are built before the first read, so a
// plan that cannot be built fails without taking data from the device.
ReadResult ReadAndProcess(DeviceContext& context, uint64_t lines, uint64_t deviceLineBytes, uint32_t readWidth)
{
    CScanner& scanner = *context.pScanner;
    IoObject& io = *context.pIoObject;
    const ScanParameter& caller = scanner.APScanParameter();
    const ScanParameter& device = scanner.IOScanParameter();
    const bool deviceDuplex = device.ScanMethod == kScanMethodDuplex;
    const bool callerDuplex = caller.ScanMethod == kScanMethodDuplex;
    // This is one side in the device's format; the part size used further down is one side in the
    // caller's format, and the two can differ. The limit also keeps the 32-bit casts below
    // lossless, as even both sides together stay within 128 MiB.
    const uint64_t sideBytes = lines * deviceLineBytes;
    if (sideBytes == 0 || sideBytes > kMaxBackgroundSideBytes)
        return ReadResult::Failed;

    // How the sides arrive: one read holding both in alternating blocks, or one read per side.
    bool interleaved = false;
    // A block of one whole side is the default, so modes 2, 3 and 5 split into a first half for
    // the front and a second half for the rear. Only mode 1 asks the scanner for a smaller block,
    // which must be valid and nonzero or the splitting loop would not advance.
    uint64_t block = sideBytes;
    if (deviceDuplex) {
        switch (scanner.GetDuplexTransferMode()) {
        case 1: {
            bool valid = false;
            uint32_t blockLines = 0;
            scanner.GetDuplexBlockSize(&valid, &blockLines);
            block = uint64_t{blockLines} * deviceLineBytes;
            if (!valid || block == 0)
                return ReadResult::Failed;
            interleaved = true;
            break;
        }
        case 2:
        case 3:
        case 5:
            interleaved = true;
            break;
        // In the remaining duplex modes the sides are not mixed, and each is fetched with its own
        // read.
        default:
            break;
        }
    }

    std::unique_ptr<ImageProcessPipeline> frontPipeline;
    std::unique_ptr<ImageProcessPipeline> rearPipeline;
    if (!BuildPipeline(scanner, kFrontPlanSide, "Background Front Page Image Process Count = %i", sideBytes,
                       frontPipeline))
        return ReadResult::Failed;
    // The rear plan is needed only when the caller wants both sides. A caller that wants the rear
    // alone has it run through the front pipeline.
    if (callerDuplex &&
        !BuildPipeline(scanner, kRearPlanSide, "Background Rear Page Image Process Count = %i", sideBytes, rearPipeline))
        return ReadResult::Failed;

    // Raw data first, then the de-interleaved halves behind it.
    const uint64_t rawBytes = deviceDuplex ? 2 * sideBytes : sideBytes;
    // For an interleaved duplex read with 30000 bytes a side, the raw data takes 60000 bytes, the
    // front half starts at 60000, the rear half at 90000, and the buffer is 120000 bytes long.
    const uint64_t readBytes = rawBytes + (interleaved ? 2 * sideBytes : 0);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[readBytes]());
    if (!buffer)
        return ReadResult::NoMemory;
    // Without a duplex device there is no rear data, and the null pointer makes the rear step
    // below skip itself.
    const uint8_t* side[2] = {buffer.get(), deviceDuplex ? buffer.get() + sideBytes : nullptr};
    const bool dumps = GetDebugLevel() > 2;
    // One read covers everything here: a single side, or both sides of an interleaved duplex
    // transfer.
    if (interleaved || !deviceDuplex) {
        if (!io.ReadData(buffer.get(), static_cast<uint32_t>(rawBytes), kDataBackground))
            return ReadResult::Failed;
        if (dumps)
            DumpData("ReadBackground_Front.raw", buffer.get(), rawBytes);
    } else {
        // Both reads use the same data type, so only their order tells the sides apart: the front
        // comes first and the rear goes directly behind it, where the rear pointer already points.
        if (!io.ReadData(buffer.get(), static_cast<uint32_t>(sideBytes), kDataBackground))
            return ReadResult::Failed;
        if (dumps)
            DumpData("ReadBackground_Front.raw", buffer.get(), sideBytes);
        if (!io.ReadData(buffer.get() + sideBytes, static_cast<uint32_t>(sideBytes), kDataBackground))
            return ReadResult::Failed;
        if (dumps)
            DumpData("ReadBackground_Rear.raw", buffer.get() + sideBytes, sideBytes);
    }
    if (dumps)
        DumpText("ReadBackground.txt", static_cast<int>(readWidth), static_cast<int>(lines));
    if (interleaved) {
        uint8_t* front = buffer.get() + rawBytes;
        uint8_t* rear = front + sideBytes;
        Deinterleave(buffer.get(), rawBytes, block, sideBytes, front, rear);
        // From here on the processing uses the separated halves, not the raw mix.
        side[kFront] = front;
        side[kRear] = rear;
        if (dumps) {
            DumpData("ReadBackgroundDe_Front.raw", front, sideBytes);
            DumpData("ReadBackgroundDe_Rear.raw", rear, sideBytes);
        }
    }

    uint8_t* frontPart = context.pBackgroundBuffer.get();
    const uint64_t partSize = context.qwBackgroundSideSize;
    // The caller has only one part, so the rear data of a duplex read goes into the front part.
    // GetBackgroundColor relies on this when it copies the front colour to the rear.
    if (deviceDuplex && caller.ScanMethod == kScanMethodRearOnly) {
        if (!ProcessSide(frontPipeline.get(), side[kRear], sideBytes, frontPart, partSize))
            return ReadResult::Failed;
    } else {
        if (!ProcessSide(frontPipeline.get(), side[kFront], sideBytes, frontPart, partSize))
            return ReadResult::Failed;
        // When a duplex caller meets a device that delivers one side, this is skipped and the rear
        // part keeps the zeros it was allocated with.
        if (context.pBackgroundRear != nullptr && side[kRear] != nullptr &&
            !ProcessSide(rearPipeline.get(), side[kRear], sideBytes, context.pBackgroundRear, partSize))
            return ReadResult::Failed;
    }
    if (dumps) {
        DumpData("ReadBackgroundOut_Front.raw", frontPart, partSize);
        if (context.pBackgroundRear != nullptr)
            DumpData("ReadBackgroundOut_Rear.raw", context.pBackgroundRear, partSize);
        DumpText("ReadBackgroundOut.txt", static_cast<int>(caller.PixelNum), static_cast<int>(lines));
    }
    return ReadResult::Done;
}

// Stores the values SameAsLastRead compares next time and clears the change flags. The line width
// is not stored here; ReadBackground sets it together with the buffer it describes.
void Remember(DeviceContext& context, const ScanParameter& caller)
{
    context.alBackgroundValue[0] = caller.XRes;
    context.alBackgroundValue[1] = static_cast<int32_t>(caller.ScanMode);
    context.alBackgroundValue[2] = caller.ScanMethod;
    context.alBackgroundValue[3] = caller.byBackgroundLines;
    context.blBackgroundChanged = false;
    context.blGammaChanged = false;
}

// Reuse needs an existing buffer, identical settings, no pending change and a last read that did
// not fail, so a failed or unallocated background is tried again on the next call.
bool SameAsLastRead(const DeviceContext& context, const ScanParameter& caller)
{
    return context.pBackgroundBuffer && context.alBackgroundValue[0] == caller.XRes &&
           context.alBackgroundValue[1] == static_cast<int32_t>(caller.ScanMode) &&
           context.alBackgroundValue[2] == caller.ScanMethod &&
           context.alBackgroundValue[3] == caller.byBackgroundLines && context.dwBackgroundLineWidth == caller.PixelNum &&
           !context.blBackgroundChanged && !context.blGammaChanged && !context.blBackgroundReadFailed;
}

// The rear pointer points into the same allocation, so it must be cleared along with the buffer,
// and the size with it.
void FreeBuffer(DeviceContext& context)
{
    context.pBackgroundBuffer.reset();
    context.pBackgroundRear = nullptr;
    context.qwBackgroundSideSize = 0;
}

// The mean of the middle half of one line of a side's part, kept inside the part.
uint8_t MiddleMean(const uint8_t* part, uint64_t partSize, uint64_t lineWidth, uint64_t line)
{
    const uint64_t start = std::min(line * lineWidth + lineWidth / 4, partSize);
    const uint64_t end = std::min(line * lineWidth + lineWidth * 3 / 4, partSize);
    if (end <= start)
        return 0;
    uint64_t sum = 0;
    for (uint64_t i = start; i < end; ++i)
        sum += part[i];
    return static_cast<uint8_t>(sum / (end - start));
}

// The white level of a front gamma table (filter 0 all, 1 red, 2 green, 3 blue), or the default
// background level when the table is missing.
uint8_t GammaAt(const DeviceContext& context, uint32_t filter)
{
    const uint8_t* table = context.GammaTable(1, filter);
    const uint32_t size = context.GammaTableSize();
    // The index follows the table size: 220 for up to 256 entries, 440 for larger tables. The
    // check below also covers tables too short for their index; one with 200 entries yields the
    // default.
    const uint32_t level = size <= 256 ? kGammaWhiteLevel8 : kGammaWhiteLevel16;
    return table != nullptr && level < size ? table[level] : kNoGammaLevel;
}

// Derives the colour from the gamma tables alone, for modes and situations without a usable
// background buffer. Modes not matched below leave all three bytes at 0.
void ColorFromGamma(DeviceContext& context, const ScanParameter& caller)
{
    const uint32_t mode = caller.ScanMode;
    // A selected colour filter uses its own table; otherwise red, green and blue are weighted
    // 1:3:2. Levels of 200, 210 and 220 give (200 + 630 + 440) / 6 = 211.
    const uint32_t d = caller.ColorFilter != 0
                           ? GammaAt(context, caller.ColorFilter)
                           : (GammaAt(context, 1) + 3u * GammaAt(context, 2) + 2u * GammaAt(context, 3)) / 6;
    uint8_t* front = context.abyFrontBackgroundColor;
    std::memset(front, 0, 3);
    if (IsBilevel(mode)) {
        // Bilevel output has only two values, so the level is cut at 128: 211 gives 0x00, or 0xFF
        // when the scanner has the inverted capability.
        uint8_t value = d <= 128 ? 0xFF : 0x00;
        if (context.pScanner->HasCapability(kCapabilityInvertedBilevel))
            value = static_cast<uint8_t>(~value);
        front[0] = front[1] = front[2] = value;
    } else if (mode == TL_SCANMODE_GRAY) {
        front[0] = static_cast<uint8_t>(d);
    } else if (mode == TL_SCANMODE_COLOR) {
        front[0] = GammaAt(context, 1);
        front[1] = GammaAt(context, 2);
        front[2] = GammaAt(context, 3);
    } else if (mode == TL_SCANMODE_IR) {
        front[0] = static_cast<uint8_t>(d);
        front[1] = front[2] = 128;
    }
    // The levels come from the front tables only, so the rear gets the same colour.
    std::memcpy(context.abyRearBackgroundColor, front, 3);
}

}  // namespace

// Drops the buffer and makes the next ReadBackground miss its cached settings. An XRes or line
// count of -1 cannot match a real one, and the change flag alone also forces a new read.
void ResetBackground(DeviceContext& context)
{
    FreeBuffer(context);
    for (int32_t& value : context.alBackgroundValue)
        value = -1;
    context.blBackgroundChanged = true;
}

int32_t ScanBackground(DeviceContext&) { return TL_OK; }

// Reads the background again only when the settings or state have changed, and always returns
// TL_OK. Failure shows in the context instead: the failed flag with a zeroed buffer, or no buffer
// at all. GetBackgroundColor works from what is left here, so it should run afterwards.
int32_t ReadBackground(DeviceContext& context)
{
    CScanner& scanner = *context.pScanner;
    // These are copies, so the settings remembered at the end are the ones compared at the start,
    // whatever happens to the scanner's parameters during the read.
    const ScanParameter caller = scanner.APScanParameter();
    const ScanParameter device = scanner.IOScanParameter();
    const uint64_t lines = device.byBackgroundLines;
    const uint32_t readWidth = BackgroundDeviceWidth(scanner);
    // One side in the caller's format: 8 lines of 2550 pixels at 24 bits are 8 * 7650 = 61200
    // bytes. The number of lines comes from the device parameters, while the width and depth are
    // the caller's.
    const uint64_t sideSize = lines * (uint64_t{caller.PixelNum} * caller.BitsPerPixel / 8);
    const uint64_t deviceLineBytes = uint64_t{readWidth} * device.BitsPerPixel / 8;

    if (!SameAsLastRead(context, caller) && sideSize != 0 && !IsBilevel(caller.ScanMode)) {
        FreeBuffer(context);
        const uint64_t parts = caller.ScanMethod == kScanMethodDuplex ? 2 : 1;
        // A side over the limit is not allocated, so the buffer stays null and the device is not
        // asked for any data.
        if (sideSize <= kMaxBackgroundSideBytes)
            context.pBackgroundBuffer.reset(new (std::nothrow) uint8_t[sideSize * parts]());
        if (context.pBackgroundBuffer) {
            // Set before ReadAndProcess, which takes the destination pointers and the side size
            // from the context.
            context.qwBackgroundSideSize = sideSize;
            context.pBackgroundRear = parts == 2 ? context.pBackgroundBuffer.get() + sideSize : nullptr;
            context.dwBackgroundLineWidth = caller.PixelNum;
            switch (ReadAndProcess(context, lines, deviceLineBytes, readWidth)) {
            case ReadResult::Done:
                context.blBackgroundReadFailed = false;
                break;
            case ReadResult::Failed:
                // The front part may already be filled when the rear fails, so both are cleared
                // and no half-finished result stays. The buffer itself is kept, and the flag makes
                // the next call read again.
                std::memset(context.pBackgroundBuffer.get(), 0, sideSize * parts);
                context.blBackgroundReadFailed = true;
                break;
            case ReadResult::NoMemory:
                // Without working memory the buffer goes too, which sends GetBackgroundColor to
                // the gamma tables and prevents reuse on the next call.
                FreeBuffer(context);
                break;
            }
        }
    }
    // Runs even when the read was skipped or failed, so the change flags are cleared in every
    // case; a retry then depends on the failed flag or the missing buffer.
    Remember(context, caller);
    return TL_OK;
}

// Averages the stored background where it can, and otherwise falls back to the gamma tables, which
// set both sides. In a job for one side the measured path leaves the rear colour alone, except in
// the case handled at the end.
int32_t GetBackgroundColor(DeviceContext& context)
{
    const ScanParameter caller = context.pScanner->APScanParameter();
    const ScanParameter& device = context.pScanner->IOScanParameter();
    const uint32_t mode = caller.ScanMode;
    const bool uncompressed = ScanModeForm(mode) <= 2;
    if (IsBilevel(mode) || !uncompressed || !context.pBackgroundBuffer || context.qwBackgroundSideSize == 0) {
        ColorFromGamma(context, caller);
        return TL_OK;
    }
    // Forms above 2 have already left through the gamma path, so three channels remain only for
    // modes that are neither plain gray nor form 1 or 2.
    const uint32_t channels = mode == TL_SCANMODE_GRAY || ScanModeForm(mode) == 1 || ScanModeForm(mode) == 2 ? 1 : 3;
    const uint64_t width = context.dwBackgroundLineWidth;
    const uint64_t partSize = context.qwBackgroundSideSize;
    uint8_t* colour[2] = {context.abyFrontBackgroundColor, context.abyRearBackgroundColor};
    const uint8_t* part[2] = {context.pBackgroundBuffer.get(), context.pBackgroundRear};
    const int sides = caller.ScanMethod == kScanMethodDuplex && part[kRear] != nullptr ? 2 : 1;
    for (int s = 0; s < sides; ++s) {
        std::memset(colour[s], 0, 3);
        // The channel number is also the line number: with a width of 2400, channel 2 is the mean
        // of bytes 5400 to 6599. Channels beyond the count keep the 0 from the memset.
        for (uint32_t c = 0; c < channels; ++c)
            colour[s][c] = MiddleMean(part[s], partSize, width, c);
    }
    // Here the front part holds rear data, so its colour has to be available under the rear side
    // as well.
    if (device.ScanMethod == kScanMethodDuplex && caller.ScanMethod == kScanMethodRearOnly)
        std::memcpy(context.abyRearBackgroundColor, context.abyFrontBackgroundColor, 3);
    return TL_OK;
}

// Returns a pointer into the context, so it is valid only as long as the context, and a later
// GetBackgroundColor changes the bytes behind it.
const uint8_t* BackgroundColor(const DeviceContext& context, bool rear)
{
    return rear ? context.abyRearBackgroundColor : context.abyFrontBackgroundColor;
}
