// Files and folders over POSIX: owned descriptors, appends, self-deleting temp files,
// creation dates, and the reduction of outside text to one safe name component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace platform::fs {

// A move-only owner of a file descriptor.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    ~File();
    File(File&& other) noexcept : fd_(other.Release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    int Release();
    // Writes all bytes (retrying short writes); false on error.
    bool WriteAll(const void* data, size_t size);
    // Reads up to size bytes at the offset; -1 on error.
    int64_t ReadAt(void* data, size_t size, uint64_t offset) const;
    bool WriteAt(const void* data, size_t size, uint64_t offset);

private:
    int fd_ = -1;
};

// Opens for reading (O_NOFOLLOW when noFollow).
File OpenRead(const std::string& path, bool noFollow = false);

// Opens or creates for appending; *created says whether the file was made by this call.
// The final component is never followed when it is a symbolic link.
File OpenAppend(const std::string& path, bool* created = nullptr);

// Appends bytes to a file, creating it (and recording its creation date) when missing.
// A failed open drops the data; the result says whether everything was written.
bool AppendToFile(const std::string& path, const void* data, size_t size);

// A temporary file in the folder that disappears when closed (O_TMPFILE, or unlink after open).
File CreateTempFile(const std::string& folder);

// Reads a whole file (bounded by maxBytes); empty on error.
std::optional<std::string> ReadFile(const std::string& path, size_t maxBytes = 64u << 20);

// Replaces a file's content atomically (temp file in the same folder, fsync, rename).
bool WriteFileAtomic(const std::string& path, std::string_view content);

bool RemoveFile(const std::string& path);
bool FileExists(const std::string& path);
// Creates the folder and its parents (mode 0755 unless given).
bool MakeDirs(const std::string& path, unsigned mode = 0755);

// The file's creation time (UTC seconds): the birth time where the file system keeps it,
// else the date recorded when this layer created the file, else the last change time.
std::optional<std::time_t> CreationTime(const std::string& path);

// Reduces outside text (serial numbers, model names) to one safe file-name component:
// only letters, digits, '-', '_' and '.' survive (others become '_'), never "." or "..",
// never empty (becomes "_"), at most maxLength bytes.
std::string SafeComponent(std::string_view text, size_t maxLength = 64);

// Joins a folder and a name with one '/'.
std::string Join(std::string_view folder, std::string_view name);

}  // namespace platform::fs
