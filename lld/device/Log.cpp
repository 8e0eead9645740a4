// The debug log: settings from the registry, start-up with expiry and header, the shared writer that
// threads reach safely while the log closes, the plain append without a writer, and the dump helpers.
#include "lld/device/Log.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "lld/device/LogWriter.h"
#include "lld/device/OsWrap.h"
#include "lld/device/SystemInfo.h"
#include "platform/clock/Clock.h"
#include "platform/fs/Fs.h"
#include "platform/registry/Registry.h"
#include "platform/root/Root.h"

namespace {

constexpr const char* kSettingsKey = "Software\\QuorData\\TWAIN";
constexpr const char* kLogFileName = "TLDrv.txt";
constexpr size_t kMaxFolderText = 255;   // the registry value's buffer holds 256 bytes with the zero
constexpr size_t kMaxDumpPathText = 511;
constexpr uint32_t kDefaultCalibrationMs = 10;
constexpr uint32_t kDefaultTermWaitMs = 2000;
constexpr uint32_t kMaxSpaceWaitMs = 60000;

struct LogState {
    std::mutex lifecycle;    // serialises InitDebugLog and TermDebugLog
    bool started = false;    // guarded by lifecycle

    // Held over each plain append, so that a start-up never changes the path under one.
    std::mutex settings;
    std::string folder;      // guarded by settings: the registry's text, ending in "\"
    std::string folderPath;  // guarded by settings: folder mapped to a POSIX path
    std::string logPath;     // guarded by settings: empty before the first start-up
};

// Not a static object: at process exit static destructors run before the library's unload hook,
// which still closes the log. LogReleaseState frees it at the unload.
std::mutex g_stateMutex;
std::atomic<LogState*> g_state{nullptr};

LogState& State()
{
    LogState* state = g_state.load(std::memory_order_acquire);
    if (state)
        return *state;
    std::lock_guard lock(g_stateMutex);
    state = g_state.load(std::memory_order_relaxed);
    if (!state) {
        state = new LogState;
        g_state.store(state, std::memory_order_release);
    }
    return *state;
}

std::atomic<uint32_t> g_level{0};
std::atomic<uint32_t> g_calibrationMs{kDefaultCalibrationMs};
std::atomic<size_t> g_ringSize{LogWriter::kRingSize};
std::atomic<uint32_t> g_termWaitMs{kDefaultTermWaitMs};

// The writer and the number of threads inside it. A thread counts itself before it loads the pointer,
// so once TermDebugLog has swapped the pointer out and seen the count at 0, nobody can reach the writer.
std::atomic<LogWriter*> g_writer{nullptr};
std::atomic<uint32_t> g_inWriter{0};

class WriterRef {
public:
    WriterRef()
    {
        g_inWriter.fetch_add(1, std::memory_order_seq_cst);
        writer_ = g_writer.load(std::memory_order_seq_cst);
        if (!writer_)
            g_inWriter.fetch_sub(1, std::memory_order_release);
    }
    ~WriterRef()
    {
        if (writer_)
            g_inWriter.fetch_sub(1, std::memory_order_release);
    }
    WriterRef(const WriterRef&) = delete;
    WriterRef& operator=(const WriterRef&) = delete;

    explicit operator bool() const { return writer_ != nullptr; }
    LogWriter* operator->() const { return writer_; }

private:
    LogWriter* writer_;
};

struct Settings {
    std::string folder;
    uint32_t level = 0;
    bool buffered = true;
    uint32_t deleteLogDays = 0;
    uint32_t spaceWaitMs = LogWriter::kDefaultWaitMs;
};

Settings ReadSettings()
{
    using platform::registry::Hive;
    using platform::registry::Key;
    Settings s;
    std::optional<Key> key = Key::Open(Hive::LocalMachine, kSettingsKey);
    if (!key)
        return s;
    std::optional<std::string> savePath = key->GetString("SAVEPATH");
    s.folder = savePath && savePath->size() <= kMaxFolderText ? *savePath : "C:\\";
    s.level = std::max(key->GetDword("DEBUGLEVEL").value_or(0), key->GetDword("DRIVERLEVEL").value_or(0));
    s.buffered = key->GetDword("BUFFERED_LOG").value_or(1) != 0;
    s.deleteLogDays = key->GetDword("DELETELOG").value_or(0);
    // Milliseconds a logging thread waits for the buffered log's flush; past it the line is dropped.
    s.spaceWaitMs = std::min(key->GetDword("BUFFERED_LOG_WAIT").value_or(LogWriter::kDefaultWaitMs), kMaxSpaceWaitMs);
    return s;
}

// A folder text rooted at "\" names the current drive on Windows; it stays under the machine root's C
// drive here instead of becoming the file system's root.
std::string MapFolder(const std::string& text)
{
    if (!text.empty() && text[0] == '\\')
        return platform::root::MapPath("C:" + text);
    return platform::root::MapPath(text);
}

int64_t DayNumber(std::time_t t)
{
    int64_t s = static_cast<int64_t>(t);
    return s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
}

// Deletes the log file when it was created at least days calendar days (UTC) ago.
void ExpireLog(const std::string& path, uint32_t days)
{
    std::optional<std::time_t> created = platform::fs::CreationTime(path);
    if (!created)
        return;
    int64_t age = DayNumber(platform::clock::WallTime()) - DayNumber(*created);
    if (age >= static_cast<int64_t>(days))
        platform::fs::RemoveFile(path);
}

void WriteLogHeader(double cpuMhz)
{
    LogPrintf(1, "============Debug Start============");
    platform::clock::LocalTime now = platform::clock::NowLocal();
    LogPrintf(1, "Date: %d/%d/%d %02d:%02d:%02d", now.year, now.month, now.day, now.hour, now.minute, now.second);
    LogPrintf(1, "Process ID: %x", OsCurrentProcessId());
    KernelVersion version = QueryKernelVersion();
    LogPrintf(1, "Windows: Version %d.%d build %d %s", version.major, version.minor, version.build,
              version.servicePack.c_str());
    MemoryStatus memory = QueryMemoryStatus();
    LogPrintf(1, "MemoryStatus.dwMemoryLoad : %u", memory.memoryLoad);
    LogPrintf(1, "MemoryStatus.ullTotalPhys : %" PRIu64, memory.totalPhys);
    LogPrintf(1, "MemoryStatus.ullAvailPhys : %" PRIu64, memory.availPhys);
    LogPrintf(1, "MemoryStatus.ullTotalPageFile : %" PRIu64, memory.totalPageFile);
    LogPrintf(1, "MemoryStatus.ullAvailPageFile : %" PRIu64, memory.availPageFile);
    LogPrintf(1, "MemoryStatus.ullTotalVirtual : %" PRIu64, memory.totalVirtual);
    LogPrintf(1, "MemoryStatus.ullAvailVirtual : %" PRIu64, memory.availVirtual);
    LogPrintf(1, "MemoryStatus.ullAvailExtendedVirtual : %" PRIu64, memory.availExtendedVirtual);
    std::string brand = CpuBrandString();
    if (!brand.empty())
        LogPrintf(1, "CPU Name String : %s", brand.c_str());
    int family = 0, model = 0, stepping = 0;
    CpuSignature(family, model, stepping);
    LogPrintf(1, "CPU Family %d Model %d Stepping %d", family, model, stepping);
    LogPrintf(1, "CPU count : %d", CpuCountOfFirstFour());
    LogPrintf(1, "CPU frequency : %.3f Mhz", cpuMhz);
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&InitDebugLog), &info) && info.dli_fname && info.dli_fname[0])
        LogPrintf(1, "Driver dll (%s) version = %d.%d.%d.%d", info.dli_fname, K410_VERSION_MAJOR, K410_VERSION_MINOR,
                  K410_VERSION_PATCH, K410_VERSION_BUILD);
}

// Without a writer: the bare text and a line end, each line feed written as CR LF as a text-mode
// append does.
int PlainAppend(const char* format, va_list args) noexcept __attribute__((format(printf, 1, 0)));

int PlainAppend(const char* format, va_list args) noexcept
{
    constexpr size_t kTextMax = LogWriter::kLineSize - 3;
    char text[LogWriter::kLineSize];
    int written = std::vsnprintf(text, kTextMax + 1, format, args);
    size_t length = written > 0 ? std::min(static_cast<size_t>(written), kTextMax) : 0;
    char out[2 * LogWriter::kLineSize];
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\n')
            out[n++] = '\r';
        out[n++] = text[i];
    }
    out[n++] = '\r';
    out[n++] = '\n';
    LogState& state = State();
    std::lock_guard lock(state.settings);
    if (state.logPath.empty())
        return 0;
    platform::fs::AppendToFile(state.logPath, out, n);
    return static_cast<int>(n);
}

// The dump file's path, or nothing for a name that is not one plain component or a path too long.
std::optional<std::string> DumpPath(const char* name)
{
    if (!name)
        return std::nullopt;
    std::string_view n(name);
    if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\") != std::string_view::npos)
        return std::nullopt;
    LogState& state = State();
    std::lock_guard lock(state.settings);
    if (state.folderPath.empty() || state.folder.size() + n.size() > kMaxDumpPathText)
        return std::nullopt;
    return state.folderPath + std::string(n);
}

}  // namespace

void InitDebugLog() noexcept
{
    try {
        LogState& state = State();
        std::lock_guard lifecycle(state.lifecycle);
        if (state.started)
            return;
        Settings settings = ReadSettings();
        std::string folder = settings.folder;
        if (folder.empty() || folder.back() != '\\')
            folder += '\\';
        std::string folderPath = MapFolder(folder);
        std::string logPath = MapFolder(folder + kLogFileName);
        {
            std::lock_guard lock(state.settings);
            state.folder = folder;
            state.folderPath = folderPath;
            state.logPath = logPath;
        }
        if (settings.deleteLogDays != 0 && settings.level != 0)
            ExpireLog(logPath, settings.deleteLogDays);
        g_level.store(settings.level, std::memory_order_relaxed);
        if (settings.level != 0) {
            double cpuMhz = CalibrateCpuClock(g_calibrationMs.load(std::memory_order_relaxed));
            LogWriter* writer = new (std::nothrow) LogWriter;
            uint32_t mask = settings.buffered ? LogWriter::kTimeStamp | LogWriter::kThreadIds | LogWriter::kBuffered
                                              : LogWriter::kTimeStamp | LogWriter::kThreadIds;
            if (writer && !writer->Open(logPath, mask, settings.level, g_ringSize.load(std::memory_order_relaxed),
                                        settings.spaceWaitMs)) {
                delete writer;
                writer = nullptr;
            }
            g_writer.store(writer, std::memory_order_seq_cst);
            WriteLogHeader(cpuMhz);
        }
        state.started = true;
    } catch (...) {
        // Logging goes on with whatever was set up; the log never fails its caller.
    }
}

void TermDebugLog() noexcept
{
    LogState& state = State();
    std::lock_guard lifecycle(state.lifecycle);
    state.started = false;
    // Plain appends wait until the ring is flushed, so that a thread's lines stay in order across
    // the switch from the writer to the plain append.
    std::lock_guard settings(state.settings);
    LogWriter* writer = g_writer.exchange(nullptr, std::memory_order_seq_cst);
    if (!writer)
        return;
    // A thread inside the writer leaves it within one line, unless it was stopped there; then the
    // writer is left alive rather than freed under that thread.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_termWaitMs.load());
    for (int round = 0; g_inWriter.load(std::memory_order_acquire) != 0; ++round) {
        if (std::chrono::steady_clock::now() >= deadline)
            return;
        if (round < 100)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A flush thread that hangs in a file write (a log folder on a hung file system) keeps the
    // writer: it is left alive rather than waited for.
    if (writer->Close(g_termWaitMs.load()))
        delete writer;
}

int LogPrintf(uint32_t level, const char* format, ...) noexcept
{
    uint32_t configured = g_level.load(std::memory_order_relaxed);
    if (configured == 0 || level > configured || !format)
        return 0;
    va_list args;
    va_start(args, format);
    int result;
    {
        WriterRef writer;
        if (writer) {
            result = writer->WriteLine(OsCurrentThreadId(), level, format, args);
            va_end(args);
            return result;
        }
    }
    result = PlainAppend(format, args);
    va_end(args);
    return result;
}

int LogAddThread(uint32_t threadId) noexcept
{
    WriterRef writer;
    return writer && writer->AddThread(threadId) ? 1 : 0;
}

int LogRemoveThread(uint32_t threadId) noexcept
{
    WriterRef writer;
    return writer && writer->RemoveThread(threadId) ? 1 : 0;
}

void LogHexDump(uint32_t level, const void* data, size_t length) noexcept
{
    uint32_t configured = g_level.load(std::memory_order_relaxed);
    if (configured == 0 || level > configured || !data)
        return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t offset = 0; offset < length; offset += 16) {
        char hex[16 * 3 + 1];
        size_t n = 0;
        for (size_t i = offset; i < length && i < offset + 16; ++i)
            n += static_cast<size_t>(std::snprintf(hex + n, sizeof hex - n, "%02x ", bytes[i]));
        LogPrintf(level, "%04zx : %s", offset, hex);
    }
}

void DeleteDumpFile(const char* name) noexcept
{
    try {
        if (auto path = DumpPath(name))
            platform::fs::RemoveFile(*path);
    } catch (...) {
    }
}

void AppendDumpFile(const char* name, const void* data, size_t size) noexcept
{
    try {
        if (auto path = DumpPath(name); path && (data || size == 0))
            platform::fs::AppendToFile(*path, data, size);
    } catch (...) {
    }
}

double GetTimeMs() noexcept { return platform::clock::MonotonicMs(); }

uint32_t GetDebugLevel() noexcept { return g_level.load(std::memory_order_relaxed); }

std::string GetSaveFolder()
{
    LogState& state = State();
    std::lock_guard lock(state.settings);
    return state.folder;
}

std::string GetSaveFolderPath()
{
    LogState& state = State();
    std::lock_guard lock(state.settings);
    return state.folderPath;
}

void SetCpuClockCalibrationIntervalMs(uint32_t ms) noexcept { g_calibrationMs.store(ms); }

void SetLogRingSize(size_t bytes) noexcept { g_ringSize.store(std::max(bytes, LogWriter::kMinRingSize)); }

void SetLogTermWaitMs(uint32_t ms) noexcept { g_termWaitMs.store(ms); }

void LogReleaseState() noexcept
{
    std::lock_guard lock(g_stateMutex);
    LogState* state = g_state.load(std::memory_order_acquire);
    if (!state)
        return;
    {
        std::lock_guard life(state->lifecycle);
        if (state->started)
            return;
    }
    g_state.store(nullptr, std::memory_order_release);
    delete state;
}
