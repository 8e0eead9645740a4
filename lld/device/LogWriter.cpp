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

}  // namespace

LogWriter::~LogWriter() { Close(); }

bool LogWriter::Open(const std::string& path, uint32_t mask, uint32_t level, size_t ringSize)
{
    path_ = path;
    level_ = level;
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
        stop_ = urgent_ = false;
        if (!OsThreadStart(flushThread_, &LogWriter::FlushThreadEntry, this, nullptr)) {
            ring_.reset();
            return false;
        }
    }
    open_ = true;
    return true;
}

size_t LogWriter::FormatLine(uint32_t threadId, const char* format, va_list args) noexcept
{
    // Room for CR LF and the terminating zero is kept back; whatever does not fit is cut.
    static constexpr size_t kTextMax = kLineSize - 3;
    size_t n = 0;
    auto advance = [&n](int written) {
        if (written > 0)
            n = std::min(n + static_cast<size_t>(written), kTextMax);
    };
    if (threadIds_)
        advance(std::snprintf(line_ + n, kTextMax + 1 - n, "%x-%x:", OsCurrentProcessId(), threadId));
    if (timeStamp_) {
        double stamp = tickCount_ ? static_cast<double>(platform::clock::TickMs()) : GetTimeMs();
        advance(std::snprintf(line_ + n, kTextMax + 1 - n, "%.3f : ", stamp));
    }
    size_t slot = 0;
    for (int i = 0; i < kThreadSlots; ++i) {
        if (slots_[i].load(std::memory_order_relaxed) == threadId) {
            slot = static_cast<size_t>(i);
            break;
        }
    }
    size_t indent = std::min(4 * slot, kTextMax - n);
    std::memset(line_ + n, ' ', indent);
    n += indent;
    line_[n] = '\0';
    advance(std::vsnprintf(line_ + n, kTextMax + 1 - n, format, args));
    line_[n++] = '\r';
    line_[n++] = '\n';
    line_[n] = '\0';
    return n;
}

int LogWriter::WriteLine(uint32_t threadId, uint32_t level, const char* format, va_list args) noexcept
{
    if (!open_ || level > level_)
        return 0;
    std::lock_guard line(lineLock_);
    size_t length = FormatLine(threadId, format, args);
    if (buffered_) {
        if (!WaitForSpace(length))
            return 0;
        CommitLine(length);
    } else {
        platform::fs::AppendToFile(path_, line_, length);
    }
    return static_cast<int>(length);
}

bool LogWriter::WaitForSpace(size_t length)
{
    std::unique_lock ring(ringLock_);
    while (!stop_ && ringSize_ - (writePos_ - readPos_) < length) {
        urgent_ = true;
        flushWanted_.notify_one();
        spaceFreed_.wait(ring);
    }
    return !stop_;
}

void LogWriter::CommitLine(size_t length)
{
    uint64_t pos;
    {
        std::lock_guard ring(ringLock_);
        pos = writePos_;
    }
    // The bytes from writePos_ on are free and only the holder of the line lock writes them.
    size_t offset = static_cast<size_t>(pos % ringSize_);
    size_t first = std::min(length, ringSize_ - offset);
    std::memcpy(ring_.get() + offset, line_, first);
    std::memcpy(ring_.get(), line_ + first, length - first);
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
            platform::fs::File file = platform::fs::OpenAppend(path_);
            if (file.IsOpen() && file.WriteAll(ring_.get() + offset, first) && pending > first)
                file.WriteAll(ring_.get(), pending - first);
        }
        ring.lock();
        readPos_ = to;
        spaceFreed_.notify_all();
        if (stopping)
            return;
    }
}

void LogWriter::Close() noexcept
{
    if (!open_)
        return;
    if (buffered_) {
        {
            std::lock_guard ring(ringLock_);
            stop_ = true;
        }
        flushWanted_.notify_one();
        spaceFreed_.notify_all();
        OsThreadWait(flushThread_);
        OsMutexClose(flushThread_);
    }
    ring_.reset();
    open_ = false;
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
