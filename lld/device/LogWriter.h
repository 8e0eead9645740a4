// The debug log's writer: formats lines with their prefix and hands them to the file, through a ring
// and a flush thread when buffered so that logging threads never wait for the disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class LogWriter {
public:
    // Bits of the open mask.
    static constexpr uint32_t kTimeStamp = 1;
    static constexpr uint32_t kThreadIds = 2;
    static constexpr uint32_t kBuffered = 4;
    static constexpr uint32_t kTickCount = 8;

    // A whole line (prefix, indentation, text, CR LF and the terminating zero) fits in this.
    static constexpr size_t kLineSize = 256;
    static constexpr size_t kRingSize = 512 * 1024;
    static constexpr size_t kMinRingSize = 2 * kLineSize;
    static constexpr int kThreadSlots = 8;

    LogWriter() = default;
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // path is the file's POSIX path. False when the buffer or the flush thread cannot be had.
    bool Open(const std::string& path, uint32_t mask, uint32_t level, size_t ringSize = kRingSize);
    // Writes one line for the thread; the line's length, or 0 when the level does not pass.
    int WriteLine(uint32_t threadId, uint32_t level, const char* format, va_list args) noexcept
        __attribute__((format(printf, 4, 0)));
    // Flushes every committed line and stops the flush thread. No WriteLine may run during or after it.
    void Close() noexcept;
    bool AddThread(uint32_t id) noexcept;
    bool RemoveThread(uint32_t id) noexcept;

private:
    // Waits until the ring has room for length bytes; false once the writer is closing.
    bool WaitForSpace(size_t length);
    // Copies the line into the ring (wrapping at its end) and makes it visible to the flush thread.
    void CommitLine(size_t length);
    static unsigned FlushThreadEntry(void* self);
    void FlushThread();
    size_t FormatLine(uint32_t threadId, const char* format, va_list args) noexcept
        __attribute__((format(printf, 3, 0)));

    uint32_t level_ = 0;
    bool timeStamp_ = false;
    bool threadIds_ = false;
    bool buffered_ = false;
    bool tickCount_ = false;
    bool open_ = false;
    std::string path_;

    std::mutex lineLock_;                  // taken before ringLock_
    char line_[kLineSize] = {};            // guarded by lineLock_

    // Positions count bytes since the open and never wrap, so a full ring and an empty one differ.
    std::mutex ringLock_;
    std::condition_variable spaceFreed_;   // the flush thread moved readPos_
    std::condition_variable flushWanted_;  // a writer waits for space, or the writer closes
    std::unique_ptr<char[]> ring_;
    size_t ringSize_ = 0;
    uint64_t readPos_ = 0;                 // guarded by ringLock_
    uint64_t writePos_ = 0;                // guarded by ringLock_; written only under lineLock_ too
    bool urgent_ = false;                  // guarded by ringLock_
    bool stop_ = false;                    // guarded by ringLock_

    uint32_t flushThread_ = 0;

    // Read without a lock by every logging thread; claimed by compare-and-swap.
    std::atomic<uint32_t> slots_[kThreadSlots] = {};
};
