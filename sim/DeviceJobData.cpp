// The job's data types on the device side: job status, duplex information, calibration format and
// white data, JPEG tables, the status read after a failed job, the background raster, and every block
// the host sends for a job (kept for tests).
#include <algorithm>
#include <cstring>

#include "sim/Bytes.h"
#include "sim/Device.h"

namespace scansim::detail {

namespace {

// Builds the replies to the host's job data reads and takes in the blocks it sends for a job.
// readJobData and sendJobData return false for a type they do not handle; true means the request
// was dealt with, even if that was a refusal in ex_.check. A send is checked for type and length
// in sendJobData and finished in completeJobSend, which logs it and acts on job status and JPEG
// tables. The job's window and last image measures, set by the scan code, feed the background and
// error status replies.
constexpr std::size_t kJobStatusSize = 5;
constexpr std::size_t kDuplexInfoSize = 7;
constexpr std::size_t kCalibrationFormatSize = 36;
constexpr std::size_t kJpegTableSize = 132;
constexpr std::size_t kErrorStatusSize = 36;
constexpr std::size_t kWhiteHeadSize = 5;
constexpr std::size_t kKeptSendBytes = 64 * 1024;
constexpr uint64_t kMaxGeneratedRead = 64ull << 20;  // white data and background rasters
constexpr uint64_t kMaxJobSend = 512ull << 20;

// Sends of a fixed size: the size; 0 for variable-length blocks.
struct SendType {
    // The type is matched exactly; sends of types outside the table below are declined with false.
    uint16_t type;
    uint64_t size;
};

constexpr SendType kJobSends[] = {
    {datatype::kJobStatus, 5},      {datatype::kHardwareProcess, 68}, {datatype::kCalibrationFormat, 8},
    {datatype::kShadingGains, 0},   {datatype::kColorMatrix, 18},     {datatype::kGamma, 0},
    {datatype::kTuneBottomRight, 10}, {datatype::kTuneTopLeft, 10},   {datatype::kJpegTables, 132},
    {datatype::kRawImage, 0},       {datatype::kImage, 0},
};

}  // namespace

bool Device::readJobData(uint16_t dataType, const Framing& framing)
{
    const JobSettings& s = jobSettings_;
    switch (dataType) {
    case datatype::kJobStatus: {
        const std::array<uint8_t, kJobStatusSize> a{0, 0, 1, kJobStatusSize, s.jobStatus};
        answerCopy(a, framing.length);
        return true;
    }
    case datatype::kDuplexInfo: {
        std::array<uint8_t, kDuplexInfoSize> a{0, 0, 1, kDuplexInfoSize, s.duplexMode, 0, 0};
        putBe16(&a[5], s.duplexBlockLines);
        answerCopy(a, framing.length);
        return true;
    }
    case datatype::kCalibrationFormat: {
        std::array<uint8_t, kCalibrationFormatSize> a{};
        a[2] = 1;
        a[3] = kCalibrationFormatSize;
        putBe16(&a[4], s.calibration.width);
        a[6] = s.calibration.bytesPerPixel;
        a[7] = s.calibration.lines;
        a[8] = s.calibration.method;
        a[9] = s.calibration.flags;
        // The same three targets are written twice, at bytes 13-18 and again at bytes 19-24.
        for (std::size_t i = 0; i < 3; ++i) {
            putBe16(&a[13 + 2 * i], s.calibration.targets[i]);
            putBe16(&a[19 + 2 * i], s.calibration.targets[i]);
        }
        answerCopy(a, framing.length);
        return true;
    }
    case datatype::kWhiteMono:
    case datatype::kWhiteColor: {
        // Any sample size other than 2 is treated as one byte. Widening the width first keeps the
        // product in 64 bits: 2592 wide with 16 lines at two bytes gives 5 + 82944 = 82949 bytes.
        const uint64_t bpp = s.calibration.bytesPerPixel == 2 ? 2 : 1;
        const uint64_t samples = uint64_t{s.calibration.width} * s.calibration.lines;
        const uint64_t size = kWhiteHeadSize + bpp * samples;
        // The limit applies to the full block, which is built whole even when the host asks for
        // only part of it.
        if (size > kMaxGeneratedRead) {
            ex_.check = sense::lengthError();
            return true;
        }
        auto white = std::make_shared<std::vector<uint8_t>>(static_cast<std::size_t>(size), 0);
        (*white)[2] = 1;
        uint8_t* p = white->data() + kWhiteHeadSize;
        // A white level of 0xFF80 is written as 80 FF in two-byte samples and as FF, the high
        // byte, in one-byte samples.
        for (uint64_t i = 0; i < samples; ++i) {
            if (bpp == 2) {
                *p++ = static_cast<uint8_t>(s.whiteLevel);  // little-endian two-byte samples
                *p++ = static_cast<uint8_t>(s.whiteLevel >> 8);
            } else {
                *p++ = static_cast<uint8_t>(s.whiteLevel >> 8);
            }
        }
        // The reply has the length the host asked for: a shorter request cuts the data, a longer
        // one is filled with zeros.
        const uint64_t n = std::min<uint64_t>(size, framing.length);
        dataIn_.keepAlive(white);
        dataIn_.addBytes(white->data(), n);
        dataIn_.addZeros(framing.length - n);
        return true;
    }
    case datatype::kJpegTables: {
        std::array<uint8_t, kJpegTableSize> a{};
        a[2] = 1;
        a[3] = kJpegTableSize;
        std::copy(s.jpegTables.begin(), s.jpegTables.end(), a.begin() + 4);
        answerCopy(a, framing.length);
        return true;
    }
    case datatype::kErrorStatus: {
        // Before any image has ended there is nothing to report, so the measures read as zero.
        const SenseImage image = job_.lastImage.value_or(SenseImage{});
        std::array<uint8_t, kErrorStatusSize> a{};
        a[2] = 1;
        a[3] = kErrorStatusSize;
        putBe32(&a[4], image.width);
        putBe32(&a[8], image.height);
        putBe32(&a[12], image.size);
        putBe16(&a[16], image.jpegRestartInterval);
        putBe32(&a[18], image.bytesPerLine);
        putBe32(&a[22], image.scanMode);
        answerCopy(a, framing.length);
        return true;
    }
    case datatype::kBackground: {
        if (!job_.window) {
            ex_.check = sense::sequenceError();
            return true;
        }
        // The raster is made as long as the request, so here the request itself is limited.
        if (framing.length > kMaxGeneratedRead) {
            ex_.check = sense::lengthError();
            return true;
        }
        // Reads after a window alternate front and rear background when the scan is duplex.
        const bool rear = job_.window->scanMethod == 5 || (job_.window->scanMethod == 4 && job_.backgroundReads % 2 == 1);
        // Counted after the side is chosen, so the first duplex read after a window gives the
        // front and the second the rear.
        ++job_.backgroundReads;
        const Rgb c = background_[rear ? 1 : 0];
        const bool color = job_.window->imageType() == 4;
        auto raster = std::make_shared<std::vector<uint8_t>>(static_cast<std::size_t>(framing.length));
        // Image type 4 repeats r, g, b from the start of each read, so five bytes are r g b r g;
        // other types use the r value throughout.
        for (std::size_t i = 0; i < raster->size(); ++i)
            (*raster)[i] = !color ? c.r : i % 3 == 0 ? c.r : i % 3 == 1 ? c.g : c.b;
        dataIn_.keepAlive(raster);
        dataIn_.addBytes(raster->data(), raster->size());
        return true;
    }
    default:
        return false;
    }
}

bool Device::sendJobData(uint16_t dataType, const Framing& framing)
{
    const SendType* kind = nullptr;
    for (const SendType& t : kJobSends)
        if (t.type == dataType)
            kind = &t;
    if (kind == nullptr)
        return false;
    // A fixed-size block of another length cannot carry its own length byte right: an invalid field.
    if (kind->size != 0 && framing.length != kind->size) {
        ex_.check = sense::invalidField();
        return true;
    }
    // Variable-length blocks have no size check above, so this limit is what bounds them.
    if (framing.length > kMaxJobSend) {
        ex_.check = sense::lengthError();
        return true;
    }
    ex_.outAction = OutAction::JobSend;
    // Only the reservation is capped at 64 KiB; a longer block still grows the buffer as its data
    // comes in.
    outData_.reserve(static_cast<std::size_t>(std::min<uint64_t>(framing.length, kKeptSendBytes)));
    // A page set-up send before the sheet's first read may meet the sheet's event; the block still lands.
    if (auto event = takeEvent(EventCommand::Send, true, false)) {
        // The second flag is needed because a check is now set although the block is to be taken.
        // The event comes from the front sheet in the feeder, not from one being scanned.
        ex_.check = *event;
        ex_.actDespiteCheck = true;
    }
    return true;
}

void Device::completeJobSend()
{
    const uint16_t type = getBe16(&ex_.block[3]);
    SentBlock sent;
    sent.dataType = type;
    // The log notes the full length but keeps only the first 64 KiB: a send of 100000 bytes is
    // logged with that length and 65536 bytes.
    sent.length = outData_.size();
    sent.bytes.assign(outData_.begin(),
                      outData_.begin() + static_cast<std::ptrdiff_t>(std::min(outData_.size(), kKeptSendBytes)));
    // Other values are logged but do not change the status.
    if (type == datatype::kJobStatus && outData_.size() >= kJobStatusSize && outData_[4] == 1)
        jobSettings_.jobStatus = 1;  // the host's request readies the device for the next job
    if (type == datatype::kJpegTables && outData_.size() >= kJpegTableSize) {
        // The tables are bytes 4-131 of the block. They go to the job and not into jobSettings_:
        // imagesFor prefers them, while a read of the tables still returns those in the settings.
        std::array<uint8_t, 128> tables{};
        std::copy_n(outData_.begin() + 4, tables.size(), tables.begin());
        job_.hostJpegTables = tables;
    }
    trimLog(job_.log.sends);
    job_.log.sends.push_back(std::move(sent));
}

}  // namespace scansim::detail
