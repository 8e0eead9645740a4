// The debug log's writer: formats lines with their prefix and hands them to the file, through a ring
// and a flush thread when buffered so that logging threads never wait for the disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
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

    // How long a logging thread waits for ring space, and Close for the flush thread, by default.
    static constexpr uint32_t kDefaultWaitMs = 2000;

    // Appends bytes to the file at the path; the flush thread's only contact with the file system.
    using FileAppend = std::function<bool(const std::string& path, const char* data, size_t size)>;

    LogWriter();
    explicit LogWriter(FileAppend append);
    // A writer whose flush thread still runs (a Close that gave up) waits for it here; an owner that
    // cannot wait leaks the writer instead.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // path is the file's POSIX path. A buffered writer's logging thread waits at most spaceWaitMs for
    // ring space. False when the buffer or the flush thread cannot be had.
    bool Open(const std::string& path, uint32_t mask, uint32_t level, size_t ringSize = kRingSize,
              uint32_t spaceWaitMs = kDefaultWaitMs);
    // Writes one line for the thread; the line's length, or 0 when the level does not pass or the
    // line was dropped. A line that finds no ring space within the wait is dropped and counted (later
    // lines then drop at once while the ring stays full); the next line that finds room is preceded
    // by one line "log lines dropped: N".
    int WriteLine(uint32_t threadId, uint32_t level, const char* format, va_list args) noexcept
        __attribute__((format(printf, 4, 0)));
    // Flushes every committed line and stops the flush thread, waiting for it at most waitMs. False
    // when the flush thread has not ended by then (a file write that hangs): the thread is left to end
    // on its own and the writer must not be freed until a later Close returns true. No WriteLine may
    // run during or after it.
    bool Close(uint32_t waitMs = kDefaultWaitMs) noexcept;
    bool AddThread(uint32_t id) noexcept;
    bool RemoveThread(uint32_t id) noexcept;

private:
    enum class Space { Room, Full, Closing };
    // Waits until the ring has room for length bytes, at most waitMs.
    Space WaitForSpace(size_t length, uint32_t waitMs);
    size_t FormatNotice(uint32_t threadId, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));
    // Copies the line into the ring (wrapping at its end) and makes it visible to the flush thread.
    void CommitLine(const char* line, size_t length);
    static unsigned FlushThreadEntry(void* self);
    void FlushThread();
    // Formats into line, which holds kLineSize bytes.
    size_t FormatLine(char* line, uint32_t threadId, const char* format, va_list args) noexcept
        __attribute__((format(printf, 4, 0)));

    uint32_t level_ = 0;
    bool timeStamp_ = false;
    bool threadIds_ = false;
    bool buffered_ = false;
    bool tickCount_ = false;
    bool open_ = false;
    std::string path_;
    uint32_t spaceWaitMs_ = kDefaultWaitMs;
    FileAppend append_;

    std::mutex lineLock_;                  // taken before ringLock_
    char line_[kLineSize] = {};            // guarded by lineLock_
    char notice_[kLineSize] = {};          // guarded by lineLock_: the dropped-lines line
    uint64_t droppedLines_ = 0;            // guarded by lineLock_: dropped since the last notice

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
    bool flushEnded_ = false;              // guarded by ringLock_: the flush thread touches nothing more
    std::condition_variable flushEndedCv_; // flushEnded_ became true

    uint32_t flushThread_ = 0;             // 0 once joined or left to end on its own
    bool flushRunning_ = false;            // a flush thread was started and has not been seen to end

    // Read without a lock by every logging thread; claimed by compare-and-swap.
    std::atomic<uint32_t> slots_[kThreadSlots] = {};
};
