// The debug log's writer: line formatting, the ring shared with the flush thread, the thread slots.
#include "lld/device/LogWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "lld/device/Log.h"
#include "lld/device/OsWrap.h"
#include "platform/clock/Clock.h"
#include "platform/fs/Fs.h"

namespace {

constexpr auto kFlushPeriod = std::chrono::milliseconds(10);

bool AppendToLogFile(const std::string& path, const char* data, size_t size)
{
    platform::fs::File file = platform::fs::OpenAppend(path);
    return file.IsOpen() && file.WriteAll(data, size);
}

}  // namespace

LogWriter::LogWriter() : append_(AppendToLogFile) {}

LogWriter::LogWriter(FileAppend append) : append_(append ? std::move(append) : FileAppend(AppendToLogFile)) {}

LogWriter::~LogWriter()
{
    while (!Close())
        ;
}

bool LogWriter::Open(const std::string& path, uint32_t mask, uint32_t level, size_t ringSize, uint32_t spaceWaitMs)
{
    path_ = path;
    level_ = level;
    spaceWaitMs_ = spaceWaitMs;
    timeStamp_ = (mask & kTimeStamp) != 0;
    threadIds_ = (mask & kThreadIds) != 0;
    buffered_ = (mask & kBuffered) != 0;
    tickCount_ = (mask & kTickCount) != 0;
    if (level == 0)
        return true;
    slots_[0].store(OsCurrentThreadId(), std::memory_order_relaxed);
    for (int i = 1; i < kThreadSlots; ++i)
        slots_[i].store(0, std::memory_order_relaxed);
    if (buffered_) {
        ringSize_ = std::max(ringSize, kMinRingSize);
        ring_.reset(new (std::nothrow) char[ringSize_]);
        if (!ring_)
            return false;
        readPos_ = writePos_ = 0;
        stop_ = urgent_ = flushEnded_ = false;
        droppedLines_ = 0;
        if (!OsThreadStart(flushThread_, &LogWriter::FlushThreadEntry, this, nullptr)) {
            ring_.reset();
            return false;
        }
        flushRunning_ = true;
    }
    open_ = true;
    return true;
}

size_t LogWriter::FormatLine(char* line, uint32_t threadId, const char* format, va_list args) noexcept
{
    // Room for CR LF and the terminating zero is kept back; whatever does not fit is cut.
    static constexpr size_t kTextMax = kLineSize - 3;
    size_t n = 0;
    auto advance = [&n](int written) {
        if (written > 0)
            n = std::min(n + static_cast<size_t>(written), kTextMax);
    };
    if (threadIds_)
        advance(std::snprintf(line + n, kTextMax + 1 - n, "%x-%x:", OsCurrentProcessId(), threadId));
    if (timeStamp_) {
        double stamp = tickCount_ ? static_cast<double>(platform::clock::TickMs()) : GetTimeMs();
        advance(std::snprintf(line + n, kTextMax + 1 - n, "%.3f : ", stamp));
    }
    size_t slot = 0;
    for (int i = 0; i < kThreadSlots; ++i) {
        if (slots_[i].load(std::memory_order_relaxed) == threadId) {
            slot = static_cast<size_t>(i);
            break;
        }
    }
    size_t indent = std::min(4 * slot, kTextMax - n);
    std::memset(line + n, ' ', indent);
    n += indent;
    line[n] = '\0';
    advance(std::vsnprintf(line + n, kTextMax + 1 - n, format, args));
    line[n++] = '\r';
    line[n++] = '\n';
    line[n] = '\0';
    return n;
}

size_t LogWriter::FormatNotice(uint32_t threadId, const char* format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    const size_t length = FormatLine(notice_, threadId, format, args);
    va_end(args);
    return length;
}

int LogWriter::WriteLine(uint32_t threadId, uint32_t level, const char* format, va_list args) noexcept
{
    if (!open_ || level > level_)
        return 0;
    std::lock_guard line(lineLock_);
    const size_t length = FormatLine(line_, threadId, format, args);
    if (!buffered_) {
        platform::fs::AppendToFile(path_, line_, length);
        return static_cast<int>(length);
    }
    if (droppedLines_ != 0) {
        // The ring was full for a whole wait: until the flush thread frees space again, lines are
        // dropped without waiting, so that a hung file stalls each logging thread at most once. The
        // notice goes in only together with the line that follows it.
        const size_t notice = FormatNotice(threadId, "log lines dropped: %llu",
                                           static_cast<unsigned long long>(droppedLines_));
        const Space space = WaitForSpace(notice + length, 0);
        if (space == Space::Full)
            ++droppedLines_;
        if (space != Space::Room)
            return 0;
        CommitLine(notice_, notice);
        droppedLines_ = 0;
    } else {
        const Space space = WaitForSpace(length, spaceWaitMs_);
        if (space == Space::Full)
            ++droppedLines_;
        if (space != Space::Room)
            return 0;
    }
    CommitLine(line_, length);
    return static_cast<int>(length);
}

LogWriter::Space LogWriter::WaitForSpace(size_t length, uint32_t waitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::unique_lock ring(ringLock_);
    while (!stop_ && ringSize_ - (writePos_ - readPos_) < length) {
        urgent_ = true;
        flushWanted_.notify_one();
        if (std::chrono::steady_clock::now() >= deadline)
            return Space::Full;
        spaceFreed_.wait_until(ring, deadline);
    }
    return stop_ ? Space::Closing : Space::Room;
}

void LogWriter::CommitLine(const char* line, size_t length)
{
    uint64_t pos;
    {
        std::lock_guard ring(ringLock_);
        pos = writePos_;
    }
    // The bytes from writePos_ on are free and only the holder of the line lock writes them.
    size_t offset = static_cast<size_t>(pos % ringSize_);
    size_t first = std::min(length, ringSize_ - offset);
    std::memcpy(ring_.get() + offset, line, first);
    std::memcpy(ring_.get(), line + first, length - first);
    std::lock_guard ring(ringLock_);
    writePos_ = pos + length;
}

unsigned LogWriter::FlushThreadEntry(void* self)
{
    static_cast<LogWriter*>(self)->FlushThread();
    return 0;
}

void LogWriter::FlushThread()
{
    std::unique_lock ring(ringLock_);
    for (;;) {
        flushWanted_.wait_for(ring, kFlushPeriod, [this] { return stop_ || urgent_; });
        urgent_ = false;
        // Close sets the stop flag only when no line is being written, so this pass takes the last one.
        bool stopping = stop_;
        uint64_t from = readPos_;
        uint64_t to = writePos_;
        ring.unlock();
        if (to != from) {
            // The bytes between the two positions belong to this thread until readPos_ moves.
            size_t offset = static_cast<size_t>(from % ringSize_);
            size_t pending = static_cast<size_t>(to - from);
            size_t first = std::min(pending, ringSize_ - offset);
            if (append_(path_, ring_.get() + offset, first) && pending > first)
                append_(path_, ring_.get(), pending - first);
        }
        ring.lock();
        readPos_ = to;
        spaceFreed_.notify_all();
        if (stopping) {
            // Notified under the lock: once Close sees the flag it may free the writer.
            flushEnded_ = true;
            flushEndedCv_.notify_all();
            return;
        }
    }
}

bool LogWriter::Close(uint32_t waitMs) noexcept
{
    if (!open_)
        return true;
    if (buffered_ && flushRunning_) {
        bool ended;
        {
            std::unique_lock ring(ringLock_);
            stop_ = true;
            flushWanted_.notify_one();
            spaceFreed_.notify_all();
            ended = flushEndedCv_.wait_for(ring, std::chrono::milliseconds(waitMs), [this] { return flushEnded_; });
        }
        if (!ended) {
            // The flush thread hangs in a file write: it is left to end on its own (closing its
            // handle lets it go) rather than waited for.
            if (flushThread_ != 0) {
                OsMutexClose(flushThread_);
                flushThread_ = 0;
            }
            return false;
        }
        if (flushThread_ != 0) {
            OsThreadWait(flushThread_);
            OsMutexClose(flushThread_);
            flushThread_ = 0;
        }
        flushRunning_ = false;
    }
    ring_.reset();
    open_ = false;
    return true;
}

bool LogWriter::AddThread(uint32_t id) noexcept
{
    if (!open_ || id == 0)
        return false;
    for (auto& slot : slots_) {
        uint32_t expected = 0;
        if (slot.compare_exchange_strong(expected, id, std::memory_order_relaxed))
            return true;
    }
    return false;
}

bool LogWriter::RemoveThread(uint32_t id) noexcept
{
    if (!open_ || id == 0)
        return false;
    for (auto& slot : slots_) {
        uint32_t expected = id;
        if (slot.compare_exchange_strong(expected, 0, std::memory_order_relaxed))
            return true;
    }
    return false;
}
