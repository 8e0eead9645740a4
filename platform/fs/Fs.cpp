// POSIX files for the platform layer: descriptors, appends, temp files, atomic writes, dates, names.
#include "platform/fs/Fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform::fs {
namespace {

// Extended attribute that records the creation date on file systems without a birth time.
constexpr const char* kCreatedAttr = "user.scandrv.created";

// Wraps POSIX calls so that an open descriptor has one owner, File, and failures come back as a
// closed File, false, -1 or an empty optional. The open functions hand a File to the caller, and
// the transfer loops go on after interrupted calls. When OpenAppend makes a file, the current time
// is stored on it in an extended attribute, which CreationTime reads where the file system reports
// no birth time. A failed attribute write is ignored, since CreationTime has one more fallback.
void RecordCreation(int fd)
{
    char text[32];
    int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(std::time(nullptr)));
    if (n > 0)
        ::fsetxattr(fd, kCreatedAttr, text, static_cast<size_t>(n), 0);
}

}  // namespace

File::~File()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Closes the descriptor held so far before taking the other's. The self check keeps a self-move
// from closing its own descriptor.
File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

// The caller now has to close the descriptor; the -1 left behind makes the destructor skip it.
int File::Release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool File::WriteAll(const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A short write is no error: after 4 of 10 bytes, p moves on by 4 and the next round
        // writes the other 6.
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Uses pread, so the descriptor's own position does not move. A result below size means the file
// ended: 100 bytes asked at offset 950 of a 1000-byte file return 50.
int64_t File::ReadAt(void* data, size_t size, uint64_t offset) const
{
    size_t done = 0;
    char* p = static_cast<char*>(data);
    while (done < size) {
        ssize_t n = ::pread(fd_, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

bool File::WriteAt(const void* data, size_t size, uint64_t offset)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

File OpenRead(const std::string& path, bool noFollow)
{
    return File(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0)));
}

File OpenAppend(const std::string& path, bool* created)
{
    if (created)
        *created = false;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL lets only one opener create the file, so *created is true just for the call that
        // made it.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            RecordCreation(fd);
            if (created)
                *created = true;
        } else if (errno == EEXIST) {
            // Someone else made the file between the two opens, so it is opened as an existing one
            // and *created stays false.
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        }
    }
    return File(fd);
}

bool AppendToFile(const std::string& path, const void* data, size_t size)
{
    File f = OpenAppend(path);
    return f.IsOpen() && f.WriteAll(data, size);
}

File CreateTempFile(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return File(fd);
    std::string name = Join(folder, "scandrvXXXXXX");
    // Fallback where O_TMPFILE fails. mkostemp writes the chosen name into the string, which
    // unlink then needs; the open descriptor keeps the data alive.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        ::unlink(name.c_str());
    return File(fd);
}

std::optional<std::string> ReadFile(const std::string& path, size_t maxBytes)
{
    File f = OpenRead(path);
    if (!f.IsOpen())
        return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.Fd(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        // Too large a file is refused, not cut short; exactly maxBytes still passes.
        if (out.size() + static_cast<size_t>(n) > maxBytes)
            return std::nullopt;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool WriteFileAtomic(const std::string& path, std::string_view content)
{
    // The temp file sits beside the target because rename cannot cross file systems.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    File f(fd);
    ::fchmod(fd, 0644);
    // fsync comes before rename, so the final name never points at content that failed to reach
    // the disk. Until the rename succeeds, the old file is untouched.
    bool ok = f.WriteAll(content.data(), content.size()) && ::fsync(fd) == 0;
    if (ok)
        ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool FileExists(const std::string& path)
{
    // lstat looks at the link itself, so a dangling symbolic link counts as existing.
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

bool MakeDirs(const std::string& path, unsigned mode)
{
    if (path.empty())
        return false;
    std::string partial;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        // For "/a/b" the prefixes are "", which is skipped, then "/a" and "/a/b".
        partial = path.substr(0, slash);
        pos = slash + 1;
        if (partial.empty())
            continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    // EEXIST above also covers a plain file of that name, so the end result is checked to be a
    // folder.
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::time_t> CreationTime(const std::string& path)
{
    struct statx stx{};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &stx) != 0)
        return std::nullopt;
    // The kernel clears this bit when the file system has no birth time, even though it was asked
    // for.
    if (stx.stx_mask & STATX_BTIME)
        return static_cast<std::time_t>(stx.stx_btime.tv_sec);
    char text[32] = {};
    ssize_t n = ::lgetxattr(path.c_str(), kCreatedAttr, text, sizeof text - 1);
    if (n > 0) {
        char* end = nullptr;
        long long v = std::strtoll(text, &end, 10);
        // The whole text must be a number, else the change time is used.
        if (end && *end == '\0')
            return static_cast<std::time_t>(v);
    }
    return static_cast<std::time_t>(stx.stx_ctime.tv_sec);
}

std::string SafeComponent(std::string_view text, size_t maxLength)
{
    std::string out;
    for (char c : text) {
        if (out.size() >= maxLength)
            break;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        out += ok ? c : '_';
    }
    // Tested after the cut, because cutting can produce these names: "..x" with maxLength 2
    // becomes ".." and then "_".
    if (out.empty() || out == "." || out == "..")
        out.assign(1, '_');
    return out;
}

std::string Join(std::string_view folder, std::string_view name)
{
    std::string out(folder);
    if (!out.empty() && out.back() != '/')
        out += '/';
    out += name;
    return out;
}

}  // namespace platform::fs
