// Facts about the running system from uname, /proc, sysinfo and the processor's identification.
#include "lld/device/SystemInfo.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "lld/device/OsWrap.h"
#include "platform/fs/Fs.h"

namespace {

// Reads a run of decimal digits (at most nine, so it cannot overflow); false when there is none.
bool ReadNumber(std::string_view text, size_t& pos, int& value)
{
    size_t start = pos;
    int v = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // Digits after the ninth are skipped but still consumed: "1234567890" gives 123456789 and
        // leaves pos after the last digit.
        if (pos - start < 9)
            v = v * 10 + (text[pos] - '0');
        ++pos;
    }
    // On failure neither pos nor value has changed, which lets ParseKernelRelease keep its
    // defaults.
    if (pos == start)
        return false;
    value = v;
    return true;
}

// One "Name:   value kB" figure of /proc/meminfo, in bytes.
bool MeminfoValue(const std::string& text, const char* name, uint64_t& bytes)
{
    size_t nameLength = std::strlen(name);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        // The length test keeps the colon's index inside the line, and the colon itself stops a
        // name from matching a longer one that begins the same way.
        if (end - pos > nameLength && text.compare(pos, nameLength, name) == 0 && text[pos + nameLength] == ':') {
            unsigned long long kb = 0;
            // The conversion skips the padding and stops before the unit. A matching line without
            // a number ends the search and leaves bytes untouched.
            if (std::sscanf(text.c_str() + pos + nameLength + 1, "%llu", &kb) == 1) {
                bytes = static_cast<uint64_t>(kb) * 1024u;
                return true;
            }
            return false;
        }
        pos = end + 1;
    }
    return false;
}

}  // namespace

// Each part is read only if the one before it was found, and the unread rest becomes servicePack:
// "6.8.0-45-generic" gives 6, 8, 0 and "-45-generic".
KernelVersion ParseKernelRelease(std::string_view release)
{
    KernelVersion v;
    size_t pos = 0;
    if (ReadNumber(release, pos, v.major) && pos < release.size() && release[pos] == '.') {
        // The dot's position is kept so that a dot with no number after it goes back to the rest:
        // "6.x" gives major 6 and servicePack ".x".
        size_t dot = pos++;
        if (!ReadNumber(release, pos, v.minor))
            pos = dot;
        else if (pos < release.size() && release[pos] == '.') {
            dot = pos++;
            if (!ReadNumber(release, pos, v.build))
                pos = dot;
        }
    }
    v.servicePack.assign(release.substr(pos));
    return v;
}

KernelVersion QueryKernelVersion()
{
    utsname names{};
    if (::uname(&names) != 0)
        return {};
    // The length is bounded by the array, so the view stays inside it even without a terminator.
    return ParseKernelRelease(std::string_view(names.release, ::strnlen(names.release, sizeof names.release)));
}

MemoryStatus QueryMemoryStatus()
{
    MemoryStatus m;
    struct sysinfo si{};
    uint64_t swapTotal = 0, swapFree = 0;
    if (::sysinfo(&si) == 0) {
        // The counts are in units of mem_unit bytes; a unit of 0 is taken as 1 so that the figures
        // do not vanish.
        uint64_t unit = si.mem_unit ? si.mem_unit : 1;
        m.totalPhys = static_cast<uint64_t>(si.totalram) * unit;
        m.availPhys = (static_cast<uint64_t>(si.freeram) + static_cast<uint64_t>(si.bufferram)) * unit;
        swapTotal = static_cast<uint64_t>(si.totalswap) * unit;
        swapFree = static_cast<uint64_t>(si.freeswap) * unit;
    }
    // MemAvailable counts the page cache that can be dropped, as Windows counts its standby list.
    if (auto meminfo = platform::fs::ReadFile("/proc/meminfo", 1u << 20)) {
        uint64_t v = 0;
        // Each figure found here replaces the one from sysinfo; one that is absent leaves the
        // earlier value in place.
        if (MeminfoValue(*meminfo, "MemTotal", v))
            m.totalPhys = v;
        if (MeminfoValue(*meminfo, "MemAvailable", v))
            m.availPhys = v;
        if (MeminfoValue(*meminfo, "SwapTotal", v))
            swapTotal = v;
        if (MeminfoValue(*meminfo, "SwapFree", v))
            swapFree = v;
    }
    // The two figures can come from different sources, and without this limit the subtraction
    // below could wrap around.
    m.availPhys = std::min(m.availPhys, m.totalPhys);
    if (m.totalPhys > 0)
        m.memoryLoad = static_cast<uint32_t>((m.totalPhys - m.availPhys) * 100u / m.totalPhys);
    // "Page file" here means physical memory plus swap, so both sums must follow the corrections
    // above.
    m.totalPageFile = m.totalPhys + swapTotal;
    m.availPageFile = m.availPhys + std::min(swapFree, swapTotal);

    // The user address space of x86-64 unless the process is limited to less.
    m.totalVirtual = uint64_t{1} << 47;
    // A lower address-space limit replaces the 47-bit default; if the query fails or there is no
    // limit, the default stays.
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        m.totalVirtual = std::min<uint64_t>(m.totalVirtual, limit.rlim_cur);
    uint64_t used = 0;
    if (auto statm = platform::fs::ReadFile("/proc/self/statm", 4096)) {
        unsigned long long pages = 0;
        // The first field of statm is the process's total virtual size in pages, hence the
        // page-size factor.
        if (std::sscanf(statm->c_str(), "%llu", &pages) == 1)
            used = static_cast<uint64_t>(pages) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    }
    // The test avoids an unsigned wrap when the usage already exceeds the limit.
    m.availVirtual = m.totalVirtual > used ? m.totalVirtual - used : 0;
    return m;
}

std::string CpuBrandString()
{
    uint32_t regs[4];
    CpuId(0x80000000u, regs);
    // Leaf 0x80000000 reports the highest extended leaf, which must be known before the brand
    // leaves are read.
    if (regs[0] <= 0x80000001u)
        return {};
    // Three leaves of 16 bytes fill 48; the zeroed 49th byte ends the string even when the text
    // uses them all.
    char brand[49] = {};
    for (uint32_t i = 0; i < 3; ++i) {
        CpuId(0x80000002u + i, regs);
        std::memcpy(brand + 16 * i, regs, 16);
    }
    return brand;
}

// Only the base fields of EAX are taken, without the extended family and model bits: 0x000906EA
// gives family 6, model 14, stepping 10.
void CpuSignature(int& family, int& model, int& stepping)
{
    uint32_t regs[4];
    CpuId(1, regs);
    family = static_cast<int>((regs[0] >> 8) & 0xF);
    model = static_cast<int>((regs[0] >> 4) & 0xF);
    stepping = static_cast<int>(regs[0] & 0xF);
}

int CpuCountOfFirstFour() { return std::clamp(::get_nprocs(), 0, 4); }

// Averages nine back-to-back samples in MHz and blocks for at least nine intervals. At 3 GHz, 10
// ms is 30,000,000 cycles, so 30.0 x 100 = 3000.
double CalibrateCpuClock(uint32_t intervalMs)
{
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(intervalMs);
    constexpr double kCounterFrequency = 1e9;  // the monotonic clock counts nanoseconds
    auto previous = Clock::now();
    uint64_t previousStamp = ReadTimeStamp();
    double sum = 0;
    int samples = 0;
    for (int i = 0; i < 9; ++i) {
        auto now = Clock::now();
        // The clock is read again after each sleep and any remainder is slept too; a late wake-up
        // does no harm, because the real elapsed time is used below.
        while (now - previous < interval) {
            std::this_thread::sleep_for(interval - (now - previous));
            now = Clock::now();
        }
        uint64_t stamp = ReadTimeStamp();
        auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - previous).count();
        // With an interval of 0 the clock may not have advanced; such a sample is left out to
        // avoid dividing by zero.
        if (elapsed > 0) {
            double megaCycles = static_cast<double>((stamp - previousStamp) / 1000) / 1000.0;
            sum += megaCycles * (kCounterFrequency / static_cast<double>(elapsed));
            ++samples;
        }
        // The next sample starts from the readings that ended this one, so clock and counter keep
        // covering the same span.
        previous = now;
        previousStamp = stamp;
    }
    return samples ? sum / samples : 0.0;
}
