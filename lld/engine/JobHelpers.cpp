// The job's small device operations: job status, trimmed mean, colour matrix, gamma tables, the host
// test of the gray invert setting, and Gcd and Lcm.
#include "lld/engine/JobHelpers.h"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "include/TLDrv.h"
#include "lld/device/ByteOrder.h"
#include "lld/device/DeviceContext.h"
#include "lld/device/Log.h"
#include "platform/root/Root.h"

namespace {

// Inquiry byte 88 bit 5: the device takes a job request when it reports no job.
constexpr size_t kInquiryJobOptions = 88;
constexpr unsigned kInquiryBitJobRequest = 5;
constexpr uint8_t kJobStatusReady = 1;
constexpr uint8_t kJobStatusNoJob = 0;

// Capabilities of the gamma sends.
constexpr uint32_t kCapabilityYccGammaRear = 6;
constexpr uint32_t kCapabilityGammaFilterAllChannels = 27;
constexpr uint32_t kCapabilityGammaInverted = 33;
constexpr uint32_t kCapabilityGammaRearOnly = 43;

// The failed command's code; never 0, even when the transport left none.
int32_t CommandError(const IoObject& io) { return io.lLastError != 0 ? io.lLastError : TL_ERR_DEVICE; }

bool IsYcc(uint32_t scanMode) { return ScanModeForm(scanMode) == 1 || ScanModeForm(scanMode) == 2; }

// Modes in this set get a table for each of the three channels, whatever the colour filter says.
bool InColorSet(uint32_t scanMode)
{
    return scanMode == TL_SCANMODE_COLOR || IsYcc(scanMode) || scanMode == 0x03000004u || scanMode == 0x04000004u ||
           scanMode == 0x05000004u;
}

// One gamma send: the stored table (0-3 front, 4-7 rear) and the channel byte.
struct GammaSend {
    uint32_t table;
    uint8_t channel;
};

// The sends of the device's mode and filter, in order; at most three.
uint32_t ChooseGammaSends(const CScanner& scanner, const ScanParameter& device, GammaSend (&sends)[3])
{
    const uint32_t mode = device.ScanMode;
    const uint8_t filter = device.ColorFilter;
    const bool colour = InColorSet(mode);
    // Fills one entry for each of channels 0, 1 and 2. With sameChannel they all use one table;
    // without it the tables follow each other, so a start of 1 gives 1, 2 and 3.
    auto three = [&](uint32_t table, bool sameChannel) {
        for (uint8_t c = 0; c < 3; ++c)
            sends[c] = GammaSend{sameChannel ? table : table + c, c};
        return 3u;
    };
    if (IsYcc(mode) && scanner.HasCapability(kCapabilityYccGammaRear))
        return three(4, true);
    if (scanner.HasCapability(kCapabilityGammaRearOnly)) {
        if (colour || filter == 0)
            return three(4, true);
        // Filters count from 1 and channels from 0, so filter 2 goes to channel 1.
        sends[0] = GammaSend{4, static_cast<uint8_t>(filter - 1)};
        return 1;
    }
    if (colour || filter == 0)
        return three(1, false);
    // With this capability filter 2 sends table 2 to all three channels; without it, table 2 goes
    // to channel 1 alone.
    if (scanner.HasCapability(kCapabilityGammaFilterAllChannels))
        return three(filter, true);
    sends[0] = GammaSend{filter, static_cast<uint8_t>(filter - 1)};
    return 1;
}

std::string Lower(std::string text)
{
    // The inner cast to unsigned char is needed because tolower is undefined for negative values,
    // which bytes above 127 can be in a plain char.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string CurrentFolder()
{
    // The error-code overload doesn't throw on a file system error; a failure gives an empty
    // string, which IsPlainHost treats as no match.
    std::error_code ec;
    const auto path = std::filesystem::current_path(ec);
    return ec ? std::string() : path.string();
}

// The system folder as the file system names it, so that a root reached through a link compares
// equal to the current folder inside it.
std::string SystemFolder()
{
    const std::filesystem::path folder = platform::root::WindowsDirectory() + "/System32";
    std::error_code ec;
    // weakly_canonical accepts a path whose last parts don't exist; if it fails all the same, the
    // folder is used as composed.
    const auto canonical = std::filesystem::weakly_canonical(folder, ec);
    return ec ? folder.string() : canonical.string();
}

std::string RunningExecutable()
{
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

}  // namespace

// Byte 4 of the status decides: 1 is ready, 0 is no job, and anything else is not ready. Each
// failure is also stored in lLastIoError, while success leaves that field as it was.
int32_t CheckJobStatus(DeviceContext& context)
{
    IoObject& io = *context.pIoObject;
    uint8_t status[kJobStatusSize] = {};
    if (!io.ReadData(status, kJobStatusSize, kDataJobStatus)) {
        const int32_t error = CommandError(io);
        context.lLastIoError = error;
        return error;
    }
    if (status[4] == kJobStatusReady)
        return TL_OK;
    if (status[4] != kJobStatusNoJob) {
        context.lLastIoError = TL_ERR_NOT_READY;
        return TL_ERR_NOT_READY;
    }
    // The request doesn't change this call's result: it still ends in TL_ERR_NO_JOB, and only a
    // later call can see the job as ready.
    if (context.pScanner->InquiryBit(kInquiryJobOptions, kInquiryBitJobRequest)) {
        uint8_t request[kJobStatusSize] = {0, 0, 1, kJobStatusSize, 1};
        if (!io.SendData(request, kJobStatusSize, kDataJobStatus)) {
            const int32_t error = CommandError(io);
            context.lLastIoError = error;
            return error;
        }
    }
    context.lLastIoError = TL_ERR_NO_JOB;
    return TL_ERR_NO_JOB;
}

// Moves the extremes to the front of the caller's array, which is reordered, and averages the
// rest. For 10 samples trimmed is 3 and low is 1: the smallest goes first, the two largest follow,
// and the other 7 are averaged. Up to 3 samples give a plain mean.
uint16_t TrimmedMean(uint16_t* samples, uint32_t count)
{
    if (count == 0 || samples == nullptr)
        return 0;
    const uint32_t trimmed = (count - 1) / 3;
    const uint32_t low = trimmed / 2;
    // The last sample never takes part in the comparisons: it is always averaged.
    for (uint32_t a = 0; a < low; ++a)
        for (uint32_t b = a + 1; b + 1 < count; ++b)
            if (samples[a] > samples[b])
                std::swap(samples[a], samples[b]);
    for (uint32_t a = low; a < trimmed; ++a)
        for (uint32_t b = a + 1; b + 1 < count; ++b)
            if (samples[a] < samples[b])
                std::swap(samples[a], samples[b]);
    // A 64-bit sum can't overflow, as fewer than 2^32 samples of 16 bits stay below 2^48. The
    // divisor is at least 1, because trimmed is less than count.
    uint64_t sum = 0;
    for (uint32_t i = trimmed; i < count; ++i)
        sum += samples[i];
    return static_cast<uint16_t>(sum / (count - trimmed));
}

// Packs the sign into bit 12, the integer part into bits 10 and 11 and the thousandths into the
// low ten bits. Before the swap, 1.5 is 1024 + 500 = 0x05F4 and -0.25 is 0x10FA.
uint16_t EncodeMatrixCoefficient(double x)
{
    const bool negative = x < 0;
    const double magnitude = std::fabs(x);
    // NaN and the infinities are sent as zero, with the sign bit kept for negative infinity;
    // converting them to an integer would be undefined.
    if (!std::isfinite(magnitude))
        return Swap16(static_cast<uint16_t>(negative ? 0x1000u : 0u));
    const double whole = std::floor(magnitude);
    // The cast cuts and doesn't round: 0.2999 gives 299.
    const auto thousandths = static_cast<uint32_t>((magnitude - whole) * 1000.0);
    // fmod comes before the cast because a double too large for 32 bits can't be converted. It
    // leaves 0 to 3, so 5 becomes 1.
    const auto integer = static_cast<uint32_t>(std::fmod(whole, 4.0));
    const auto code = static_cast<uint16_t>((thousandths & 0x3FFu) | (integer & 3u) << 10 | (negative ? 1u : 0u) << 12);
    return Swap16(code);
}

int32_t SendColorMatrix(DeviceContext& context)
{
    const ScanParameter& device = context.pScanner->IOScanParameter();
    const double kr = context.adGrayWeight[0];
    const double kg = context.adGrayWeight[1];
    const double kb = context.adGrayWeight[2];
    double rows[9];
    if (IsYcc(device.ScanMode)) {
        // The first row is the weighted brightness Y, the second (R - Y) / 1.402 and the third (B
        // - Y) / 1.772. With a red weight of 0.299 the red term of the second row is 0.701 / 1.402
        // = 0.5.
        const double m[9] = {kr, kg, kb, (1 - kr) / 1.402, -kg / 1.402, -kb / 1.402, -kr / 1.772, -kg / 1.772,
                             (1 - kb) / 1.772};
        std::memcpy(rows, m, sizeof rows);
    } else if (device.ScanMode == TL_SCANMODE_COLOR || device.ColorFilter != 0) {
        const double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        std::memcpy(rows, m, sizeof rows);
    } else {
        // Three equal rows put the same weighted gray on every output channel.
        const double m[9] = {kr, kg, kb, kr, kg, kb, kr, kg, kb};
        std::memcpy(rows, m, sizeof rows);
    }
    uint8_t block[kColorMatrixSize];
    for (int i = 0; i < 9; ++i) {
        const uint16_t wire = EncodeMatrixCoefficient(rows[i]);
        std::memcpy(block + 2 * i, &wire, 2);
    }
    IoObject& io = *context.pIoObject;
    if (!io.SendData(block, kColorMatrixSize, kDataColorMatrix))
        return CommandError(io);
    return TL_OK;
}

// True only when the process runs from the system folder and its executable path lacks the name
// searched for below. A path that can't be read is empty, so it counts as lacking it.
bool IsPlainHost(DeviceContext&)
{
    const std::string current = CurrentFolder();
    const std::string system = SystemFolder();
    LogPrintf(1, "------------------ GetCurrentDirectory = %s", current.c_str());
    LogPrintf(1, "------------------ GetSystemDirectory = %s", system.c_str());
    if (current.empty() || Lower(current) != Lower(system)) {
        LogPrintf(1, " *** LeafdeskScan? = %d", 0);
        return false;
    }
    const std::string module = RunningExecutable();
    LogPrintf(1, "------------------ GetModuleFileName = %s", module.c_str());
    const bool leafdesk = Lower(module).find("leafdesk") != std::string::npos;
    LogPrintf(1, " *** LeafdeskScan? = %d", leafdesk ? 1 : 0);
    return !leafdesk;
}

// Sends the chosen tables one after another from a single block. A failure partway returns at
// once, with the earlier channels already sent.
int32_t SendGammaTables(DeviceContext& context)
{
    CScanner& scanner = *context.pScanner;
    const ScanParameter& device = scanner.IOScanParameter();
    GammaSend sends[3];
    const uint32_t count = ChooseGammaSends(scanner, device, sends);

    const uint32_t tableSize = context.GammaTableSize();
    std::vector<uint8_t> block;
    try {
        // Added in 64 bits so that a very large table size can't wrap to a small block.
        block.resize(uint64_t{tableSize} + kGammaBlockHeadSize);
    } catch (const std::bad_alloc&) {
        context.lLastIoError = TL_ERR_NO_MEMORY;
        return TL_ERR_NO_MEMORY;
    }
    const uint32_t blockSize = tableSize + kGammaBlockHeadSize;
    block[2] = 1;
    StoreBE16(block.data() + 3, static_cast<uint16_t>(blockSize));
    block[7] = 8;
    IoObject& io = *context.pIoObject;
    for (uint32_t i = 0; i < count; ++i) {
        // The quotient plus 1 names the side and the remainder the filter; with four tables a
        // side, index 6 gives side 2, filter 2.
        const uint8_t* table = context.GammaTable(1 + sends[i].table / kGammaFilterCount, sends[i].table % kGammaFilterCount);
        // A filter beyond the stored tables, or tables never made: nothing valid to send.
        if (table == nullptr || tableSize == 0)
            return TL_ERR_INVALID;
        // Only the channel byte and the table change from send to send; the rest of the head stays
        // as set above.
        block[6] = sends[i].channel;
        uint8_t* out = block.data() + kGammaBlockHeadSize;
        std::memcpy(out, table, tableSize);
        // The inversion works on the copy in the block, so the stored table stays intact; 0x10
        // goes out as 0xEF.
        if (scanner.HasCapability(kCapabilityGammaInverted))
            for (uint32_t b = 0; b < tableSize; ++b)
                out[b] = static_cast<uint8_t>(~out[b]);
        if (!io.SendData(block.data(), blockSize, kDataGammaTable))
            return CommandError(io);
    }
    return TL_OK;
}

// Euclid's method; a smaller first argument just costs one more round: (12, 18), (18, 12), (12,
// 6), (6, 0) gives 6. With one zero the other value comes back, and the result is 0 only when both
// are 0.
uint32_t Gcd(uint32_t a, uint32_t b)
{
    while (b != 0) {
        const uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

uint32_t Lcm(uint32_t a, uint32_t b)
{
    const uint32_t divisor = Gcd(a, b);
    // Reached only with both arguments 0, where the division below would fail.
    if (divisor == 0)
        return 0;
    // Dividing first keeps the intermediate value no larger than the arguments: for 12 and 18 it
    // is 18 * (12 / 6) = 36.
    return b * (a / divisor);
}
