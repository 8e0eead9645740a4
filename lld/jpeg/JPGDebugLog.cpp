// The codec library's own debug log "LWJPGDebugLog.Log": settings, level filter and line writer.
#include "lld/jpeg/JPGDebugLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/Clock.h"

namespace {

// A message passes the mask filter without a lock, then one mutex covers finding its file name,
// opening the file, writing and closing. The name table remembers which files this process has
// already used, so the first message to each gets a start line and a size check. Changing the
// folder empties the table. Failures are silent: a line that cannot be written is dropped and the
// codec goes on.
constexpr const char* kDefaultLogName = "LWJPGDebugLog.Log";
constexpr size_t kMaxNameLength = 50;
constexpr size_t kMaxNames = 51;
constexpr int kOpenRetries = 1024;
constexpr off_t kMaxLogSize = 0x10000000;  // 256 MiB, checked once per file and process

// Relaxed order is enough because the mask stands alone: folder and names are read under the
// mutex.
std::atomic<uint32_t> g_mask{0};

// The engine's JPEG threads log at the same time: the folder, the name table and each line's
// open-write-close run under one lock, which also keeps lines whole.
std::mutex g_logMutex;
std::string g_folder;                  // guarded by g_logMutex
std::vector<std::string> g_names;      // guarded by g_logMutex
size_t g_current = 0;                  // guarded by g_logMutex; index into g_names
// True from the moment a new name enters the table until its start line is due. If opening fails
// it stays true, so the next message to the same name tries again.
bool g_firstUse = false;               // guarded by g_logMutex

// Owns one descriptor and closes it on every way out, including the early returns. It may hold a
// negative value, which is not closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same number twice, and by then the number might belong to a file
    // another thread had opened.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Errors that can pass by themselves: an interrupted call, or descriptors and memory that are
// short for the moment. Others, such as a missing permission, end the attempt at once.
bool Transient(int err)
{
    return err == EINTR || err == EAGAIN || err == EMFILE || err == ENFILE || err == ENOMEM;
}

// Keeps the log inside its folder: a name such as "../x.log" contains a slash and is refused, as
// are the two directory names.
bool SafeName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// write may take only part of the text, so the loop goes on with the rest. An interrupted call is
// repeated; any other error drops what is left.
void WriteAll(int fd, const std::string& text)
{
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string Format(const char* format, va_list args)
{
    va_list copy;
    // vsnprintf uses up the list it is given. The first try works on a copy so that the second
    // pass can still read args.
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) {
        return {};
    }
    // n does not count the terminator, so 511 characters fit the 512-byte array, while 512 take
    // the second pass with a buffer of exactly the needed size.
    if (static_cast<size_t>(n) < sizeof small) {
        return std::string(small, static_cast<size_t>(n));
    }
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = Format(format, args);
    va_end(args);
    return text;
}

// The 24-character local date and time of the start line, with its line break.
std::string StartTimeText(const platform::clock::LocalTime& t)
{
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The double remainder keeps the index within 0..6 even for a negative day: -1 gives (-1 + 7)
    // % 7 = 6.
    const char* day = kDays[(t.dayOfWeek % 7 + 7) % 7];
    const char* month = kMonths[t.month >= 1 && t.month <= 12 ? t.month - 1 : 0];
    return Printf("%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", day, month, t.day, t.hour, t.minute, t.second, t.year);
}

// Opens the log for appending inside the folder, never following a link at the name and never in a
// folder that anyone may write to.
int OpenLog(const std::string& folder, const std::string& name)
{
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return -1;
    }
    Fd dirFd(dir);
    struct stat st{};
    // The check uses the open directory, and openat below uses the same descriptor, so renaming or
    // replacing the path in between cannot lead to a different folder.
    if (::fstat(dir, &st) != 0 || (st.st_mode & S_IWOTH) != 0) {
        return -1;
    }
    for (int attempt = 0; attempt <= kOpenRetries; ++attempt) {
        // O_APPEND puts every write at the current end, so several processes can share the file. A
        // link at the name makes the call fail with an error that is not retried.
        int fd = ::openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            return fd;
        }
        if (!Transient(errno)) {
            return -1;
        }
    }
    return -1;
}

}  // namespace

void jpgSetDefaultDebugInfo() { g_mask.store(0, std::memory_order_relaxed); }

void jpgSetDebugMask(uint32_t mask) { g_mask.store(mask, std::memory_order_relaxed); }

uint32_t jpgGetDebugMask() { return g_mask.load(std::memory_order_relaxed); }

void jpgSetLogFolder(const char* folder)
{
    std::string text = folder ? folder : "";
    // A path of this length cannot be opened, so it counts as no folder, which stops the output.
    if (text.size() >= PATH_MAX) {
        text.clear();
    }
    std::lock_guard lock(g_logMutex);
    // Setting the same folder again keeps the table, so its files do not get a second start line.
    if (text != g_folder) {
        g_folder = std::move(text);
        g_names.clear();
        g_current = 0;
        g_firstUse = false;
    }
}

// Only the low 16 bits count, so flags above them do not matter: a low part of 9 gives true, 8
// gives false.
bool jpgDebugCheckBuffers() { return (jpgGetDebugMask() & 0xFFFFu) > 8; }

void jpgDebugPrint(const char* fileName, uint32_t level, const char* prefix, const char* format, ...)
{
    const uint32_t mask = g_mask.load(std::memory_order_relaxed);
    // A zero mask silences everything, even messages marked JPG_DEBUG_ALWAYS, and returns before
    // any string is built or lock taken.
    if (mask == 0) {
        return;
    }
    std::string name = fileName ? fileName : "";
    if (name.size() > kMaxNameLength) {
        return;
    }
    // Lower levels are more important: a mask level of 2 lets 1 and 2 through and stops 3, unless
    // both sides carry the always flag.
    const bool levelPasses = (level & JPG_DEBUG_LEVEL_MASK) <= (mask & JPG_DEBUG_LEVEL_MASK);
    const bool forced = (level & JPG_DEBUG_ALWAYS) && (mask & JPG_DEBUG_ALWAYS);
    if (!levelPasses && !forced) {
        return;
    }
    if (name.empty()) {
        name = kDefaultLogName;
    }
    if (!SafeName(name)) {
        return;
    }

    std::lock_guard lock(g_logMutex);
    // A full table stops the output until a new folder clears it.
    if (g_names.size() >= kMaxNames || g_folder.empty()) {
        return;
    }
    // Consecutive messages mostly go to the same file, so the search runs only when the name
    // differs from the current one.
    if (g_names.empty() || g_names[g_current] != name) {
        size_t found = g_names.size();
        for (size_t i = 0; i < g_names.size(); ++i) {
            if (g_names[i] == name) {
                found = i;
                break;
            }
        }
        if (found == g_names.size()) {
            g_names.push_back(name);
            g_firstUse = true;
        } else {
            g_firstUse = false;
        }
        g_current = found;
    }

    Fd fd(OpenLog(g_folder, name));
    if (fd.get() < 0) {
        return;
    }
    if (g_firstUse) {
        g_firstUse = false;
        struct stat st{};
        // An oversized file is emptied, not renamed. Since the file is open for appending, the
        // next write then lands at its start.
        if (::fstat(fd.get(), &st) == 0 && st.st_size > kMaxLogSize && ::ftruncate(fd.get(), 0) == 0) {
            WriteAll(fd.get(), "Delete the previous log data.\n");
        }
        const platform::clock::LocalTime now = platform::clock::NowLocal();
        WriteAll(fd.get(), Printf("\n%lu=> Start time:\t%s\n", static_cast<unsigned long>(platform::clock::TickMs()),
                                  StartTimeText(now).c_str()));
    }

    std::string line;
    if ((level & JPG_DEBUG_ALWAYS) && format) {
        const platform::clock::LocalTime t = platform::clock::NowLocal();
        line = Printf("%04d-%02d-%02d, %02d:%02d:%02d:%04d, %11lu => ", t.year, t.month, t.day, t.hour, t.minute,
                      t.second, t.millisecond, static_cast<unsigned long>(platform::clock::TickMs()));
    }
    if (prefix) {
        // The prefix is added as it is, so a percent sign in it is not taken as a format.
        line += prefix;
    }
    if (format) {
        va_list args;
        va_start(args, format);
        line += Format(format, args);
        va_end(args);
    }
    // The line is put together first and written in one go, which normally keeps it whole even
    // when another process appends to the same file.
    WriteAll(fd.get(), line);
}
