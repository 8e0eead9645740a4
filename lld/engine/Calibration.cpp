// Shading calibration: the device's format record and white lines in, one 16-bit gain per pixel and
// channel out (4000h is a gain of 1), with the calibration dumps of the debug levels.
#include "lld/engine/Calibration.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "include/TLDrv.h"
#include "lld/device/ByteOrder.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/Log.h"
#include "lld/engine/JobHelpers.h"

namespace {

// Computes the shading gains in one pass and sends them to the device. Calibrate does the work:
// the format record gives the sizes of all later buffers, the white lines are reduced to one
// trimmed mean per column, each mean becomes a gain against the record's target, and the gains go
// out in one block or in three. Each step needs the result of the one before, so their order is
// fixed. The helpers above it share no state; they parse the record, pack little-endian numbers
// and write dumps, and the dumps depend on the debug level and do not change the gains.
constexpr uint32_t kCapabilityColorCalibrationUnfiltered = 26;
constexpr uint32_t kCapabilityColorCalibrationAllowed = 25;
constexpr uint8_t kFlagColorPlanes = 0x01;
constexpr uint8_t kFlagColorAllowed = 0x08;
constexpr uint64_t kGainOne = 0x4000;
constexpr uint64_t kGainMax = 0xFFFF;
// The buffers keep this many spare entries behind their data.
constexpr uint64_t kSpareEntries = 100;
constexpr size_t kDumpHeaderSize = 44;

// Keeps only the low 16 bits of v, which PutLE32 and FillDumpHeader rely on when they pass wider
// values.
void PutLE16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLE32(uint8_t* p, uint32_t v)
{
    PutLE16(p, v);
    PutLE16(p + 2, v >> 16);
}

// What the format record asks for.
struct CalibrationFormat {
    uint32_t width = 0;
    uint32_t bytesPerPixel = 0;
    uint32_t lines = 0;
    uint8_t method = 0;
    uint8_t flags = 0;
    uint32_t target[3] = {};  // red, green, blue
};

// The record is big-endian, unlike the samples and the gains. The three targets are 16-bit values
// at bytes 13, 15 and 17.
CalibrationFormat ParseFormat(const uint8_t (&record)[kCalibrationFormatSize])
{
    CalibrationFormat f;
    f.width = LoadBE16(record + 4);
    f.bytesPerPixel = record[6];
    f.lines = record[7];
    f.method = record[8];
    f.flags = record[9];
    for (int c = 0; c < 3; ++c)
        f.target[c] = LoadBE16(record + 13 + 2 * c);
    return f;
}

struct DumpHeader {
    uint32_t channels, bits, lines, width, channelsTimesWidth, bytesPerLine, dataBytes, flags;
};

void FillDumpHeader(uint8_t (&out)[kDumpHeaderSize], const DumpHeader& h)
{
    std::memset(out, 0, sizeof out);
    std::memcpy(out, "CALI", 4);
    PutLE16(out + 4, h.channels);
    PutLE16(out + 6, h.bits);
    PutLE16(out + 8, h.lines);
    PutLE16(out + 10, h.width);
    PutLE16(out + 12, h.channelsTimesWidth);
    PutLE16(out + 14, h.bytesPerLine);
    PutLE32(out + 16, h.dataBytes);
    PutLE32(out + 20, h.flags);
    // Offset 12 takes only the low half of this number, so the high half goes here. For three
    // channels of 30000 pixels, 90000 is 15F90h: 5F90h goes to offset 12 and 1 to offset 33.
    PutLE16(out + 33, h.channelsTimesWidth >> 16);
}

// Deletes first because the write appends; otherwise a second calibration would add to the dump of
// the first.
void WriteDump(const char* name, const void* data, size_t size)
{
    DeleteDumpFile(name);
    AppendDumpFile(name, data, size);
}

void DumpWhiteData(const CalibrationFormat& f, bool colour, uint32_t linesPerChannel, const uint8_t* data,
                   uint64_t dataBytes)
{
    char text[160];
    const int length = std::snprintf(text, sizeof text, "CaliRaw\nbyte per pixel = %i\nWidth = %i\nLength = %i\n",
                                     static_cast<int>(f.bytesPerPixel), static_cast<int>(f.width),
                                     static_cast<int>(f.lines));
    WriteDump("CaliRaw.txt", text, static_cast<size_t>(length > 0 ? length : 0));
    WriteDump("Cali.Raw", data, dataBytes);

    const uint32_t bits = f.bytesPerPixel == 2 ? 16 : 8;
    DumpHeader h{colour ? 3u : 1u, bits, linesPerChannel, f.width, (colour ? 3u : 1u) * f.width, bits / 8 * f.width,
                 static_cast<uint32_t>(dataBytes), 0};
    if (!colour) {
        // A monochrome dump is written as three equal channels, so that viewers show it as colour.
        h.channels = 3;
        h.channelsTimesWidth *= 3;
        h.dataBytes *= 3;
        h.flags = 1;
    }
    uint8_t header[kDumpHeaderSize];
    FillDumpHeader(header, h);
    DeleteDumpFile("CaliH.Raw");
    AppendDumpFile("CaliH.Raw", header, sizeof header);
    if (colour) {
        AppendDumpFile("CaliH.Raw", data, dataBytes);
        return;
    }
    // Each source byte is written three times, so the buffer takes up to 4096 source bytes per
    // round and the dump needs no heap memory.
    uint8_t triple[3 * 4096];
    for (uint64_t done = 0; done < dataBytes;) {
        const uint64_t part = std::min<uint64_t>(dataBytes - done, sizeof triple / 3);
        for (uint64_t i = 0; i < part; ++i)
            std::memset(triple + 3 * i, data[done + i], 3);
        AppendDumpFile("CaliH.Raw", triple, part * 3);
        done += part;
    }
}

// Sends the block's gains with the given length; the head says the whole block's length.
bool SendGains(IoObject& io, uint8_t* block, uint32_t blockBytes, uint32_t sendBytes)
{
    // Clears bytes 0 to 5 of the head; byte 6 is set next. The block comes from a plain new and
    // holds undefined bytes until then.
    std::memset(block, 0, kShadingGainHeadSize - 1);
    block[6] = static_cast<uint8_t>(blockBytes >> 8);
    return io.SendData(block, sendBytes, kDataShadingGain);
}

void PutGains(uint8_t* out, const uint16_t* gains, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        PutLE16(out + 2 * uint64_t{i}, gains[i]);
}

int32_t Calibrate(DeviceContext& context)
{
    IoObject& io = *context.pIoObject;
    CScanner& scanner = *context.pScanner;
    // Falls back to TL_ERR_DEVICE when the failed exchange left no code, so that a failure cannot
    // be returned as 0, which means success.
    auto commandError = [&io] { return io.lLastError != 0 ? io.lLastError : TL_ERR_DEVICE; };
    auto noMemory = [&context] {
        context.lLastIoError = TL_ERR_NO_MEMORY;
        return TL_ERR_NO_MEMORY;
    };

    uint8_t record[kCalibrationFormatSize] = {};
    if (!io.ReadData(record, kCalibrationFormatSize, kDataCalibrationFormat))
        return commandError();
    const ScanParameter device = scanner.IOScanParameter();
    const CalibrationFormat f = ParseFormat(record);
    // Tested before the other fields, so a record with this method succeeds whatever sample size
    // it gives.
    if (f.method == kCalibrationMethodNone) {
        LogPrintf(1, "=>There is no need to do calibration.");
        return TL_OK;
    }
    // Only one- and two-byte samples have a defined order; any other size cannot be read.
    if (f.bytesPerPixel != 1 && f.bytesPerPixel != 2) {
        LogPrintf(1, "Calibration: byte per pixel %u not supported", f.bytesPerPixel);
        return TL_ERR_INVALID;
    }

    // A colour scan is calibrated in colour. Another scan is too when no colour filter is set and
    // the device has the first capability; the second capability counts only without the first,
    // and then also needs the record's flag.
    bool colour = device.ScanMode == TL_SCANMODE_COLOR;
    if (!colour && scanner.HasCapability(kCapabilityColorCalibrationUnfiltered))
        colour = device.ColorFilter == 0;
    else if (!colour && scanner.HasCapability(kCapabilityColorCalibrationAllowed))
        colour = device.ColorFilter == 0 && (f.flags & kFlagColorAllowed) != 0;
    const uint32_t columns = colour ? 3 * f.width : f.width;
    // In colour the record's line count covers all three channels. With width 100, 24 lines and 2
    // bytes per sample, the data is 4800 bytes: 8 rows of 300 interleaved samples, 600 bytes each.
    const uint32_t linesPerChannel = colour ? f.lines / 3 : f.lines;
    const uint64_t dataBytes = uint64_t{f.bytesPerPixel} * f.width * f.lines;
    const uint64_t bytesPerSampleRow = uint64_t{columns} * f.bytesPerPixel;

    std::unique_ptr<uint8_t[]> white(new (std::nothrow) uint8_t[dataBytes + kCalibrationWhiteHeadSize]);
    std::unique_ptr<uint16_t[]> samples(new (std::nothrow) uint16_t[linesPerChannel + kSpareEntries]);
    std::unique_ptr<uint16_t[]> means(new (std::nothrow) uint16_t[columns + kSpareEntries]);
    std::unique_ptr<uint16_t[]> gains(new (std::nothrow) uint16_t[columns + kSpareEntries]);
    if (!white || !samples || !means || !gains)
        return noMemory();
    LogPrintf(1, "Calibration data");
    if (!io.ReadData(white.get(), static_cast<uint32_t>(dataBytes + kCalibrationWhiteHeadSize),
                     colour ? kDataCalibrationColor : kDataCalibrationMono))
        return commandError();
    const uint8_t* data = white.get() + kCalibrationWhiteHeadSize;
    if (GetDebugLevel() >= 2)
        DumpWhiteData(f, colour, linesPerChannel, data, dataBytes);

    // Walks down one column at a time; in colour, neighbouring columns are the red, green and blue
    // of one pixel.
    for (uint32_t c = 0; c < columns; ++c) {
        for (uint32_t line = 0; line < linesPerChannel; ++line) {
            const uint8_t* s = data + uint64_t{c} * f.bytesPerPixel + line * bytesPerSampleRow;
            // Brings both sample sizes to a 16-bit scale: a single byte becomes the high byte (80h
            // gives 8000h), two bytes are read low byte first.
            samples[line] = f.bytesPerPixel == 1 ? static_cast<uint16_t>(s[0] << 8) : static_cast<uint16_t>(s[0] | s[1] << 8);
        }
        const uint16_t mean = TrimmedMean(samples.get(), linesPerChannel);
        // A black column would have mean 0 and make gainOf divide by zero; 1 leads to a very high
        // gain instead, which the clamp limits.
        means[c] = mean == 0 ? 1 : mean;
    }
    // The factor 256 lifts the target to the scale of the means. Target 200 with mean 25600 gives
    // 8000h, a gain of 2. Results stay between 4000h and FFFFh, so a column is never darkened, and
    // a target of 0 gives 4000h. The 64-bit product cannot overflow.
    auto gainOf = [](uint32_t target, uint16_t mean) {
        const uint64_t gain = kGainOne * target * 256 / mean;
        return static_cast<uint16_t>(gain < kGainOne ? kGainOne : gain > kGainMax ? kGainMax : gain);
    };
    if (colour) {
        // Without a red target the device gets gains of 1 rather than whatever the buffer held.
        for (uint32_t c = 0; c < columns; ++c) {
            const uint32_t channel = c % 3;
            // Turns interleaved columns into one plane per channel: with width 100, column 7 is
            // the green of pixel 2 and lands at index 102.
            gains[uint64_t{channel} * f.width + c / 3] =
                f.target[0] != 0 ? gainOf(f.target[channel], means[c]) : static_cast<uint16_t>(kGainOne);
        }
    } else {
        // One channel needs one target: red for filter 1, blue for filter 3, and green for any
        // other value, including no filter.
        const uint32_t target = device.ColorFilter == 1 ? f.target[0] : device.ColorFilter == 3 ? f.target[2] : f.target[1];
        for (uint32_t c = 0; c < columns; ++c)
            gains[c] = gainOf(target, means[c]);
    }

    LogPrintf(1, "Calibration send");
    const uint32_t n = 2 * f.width;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[n + kShadingGainHeadSize]);
    if (!block)
        return noMemory();
    uint8_t* payload = block.get() + kShadingGainHeadSize;
    const bool planes = colour && (f.flags & kFlagColorPlanes) != 0;
    bool sent = true;
    // Without the planes flag one block is sent, holding the first width gains; a failed send ends
    // the loop before the next plane.
    for (uint32_t plane = 0; plane < (planes ? 3u : 1u) && sent; ++plane) {
        PutGains(payload, gains.get() + uint64_t{plane} * f.width, f.width);
        // The green and blue planes go out with the plane's length, as the device takes them.
        sent = SendGains(io, block.get(), n + kShadingGainHeadSize, plane == 0 ? n + kShadingGainHeadSize : n);
        if (sent && GetDebugLevel() >= 1) {
            static const char* const kPlaneNames[3] = {"CaliR.Raw", "CaliG.Raw", "CaliB.Raw"};
            WriteDump(kPlaneNames[plane], payload, n);
        }
    }
    if (!sent)
        return commandError();

    if (GetDebugLevel() >= 1) {
        uint8_t header[kDumpHeaderSize];
        // The dump has three channels in either case: three different planes once, or the single
        // plane three times.
        const uint32_t copies = planes ? 1 : 3;
        const uint32_t gainCount = planes ? columns : f.width;
        FillDumpHeader(header, DumpHeader{3, 16, 1, f.width, planes ? 3 * f.width : 6 * f.width, 2 * f.width,
                                          2 * gainCount * copies, 0});
        DeleteDumpFile("CaliF.Raw");
        AppendDumpFile("CaliF.Raw", header, sizeof header);
        std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[2 * uint64_t{gainCount}]);
        // Memory running out here only leaves the dump with its header; the gains have been sent,
        // so the calibration still succeeds.
        if (bytes) {
            PutGains(bytes.get(), gains.get(), gainCount);
            for (uint32_t i = 0; i < copies; ++i)
                AppendDumpFile("CaliF.Raw", bytes.get(), 2 * uint64_t{gainCount});
        }
    }
    return TL_OK;
}

}  // namespace

int32_t DoCalibration(DeviceContext& context)
{
    LogPrintf(1, "=>DoCalibration");
    const int32_t result = Calibrate(context);
    // The log keeps the device convention: 1 for success, 0 for failure.
    LogPrintf(1, "<=DoCalibration ret=%d", result == TL_OK ? 1 : 0);
    return result;
}
