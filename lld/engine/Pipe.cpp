// The pipe between two threads of a scan job: ring growth, disk mode, flow control and abort.
#include "lld/engine/Pipe.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "include/TLDrv.h"
#include "lld/device/Log.h"
#include "lld/device/OsWrap.h"
#include "lld/device/SystemInfo.h"

// The pipe mutex through the OS wrappers; the copies run with it released.
class Pipe::Lock {
public:
    explicit Lock(uint32_t mutex) : mutex_(mutex) { Relock(); }
    ~Lock()
    {
        if (held_)
            OsMutexRelease(mutex_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void Unlock()
    {
        OsMutexRelease(mutex_);
        held_ = false;
    }
    void Relock()
    {
        OsMutexWait(mutex_);
        held_ = true;
    }

private:
    uint32_t mutex_;
    bool held_ = false;
};

Pipe::Handle::~Handle()
{
    if (word != 0)
        OsMutexClose(word);
}

namespace {

long long Ll(uint64_t value) { return static_cast<long long>(value); }

// A failed file transfer: lack of space is reported as memory exhaustion, like a failed reservation.
int32_t FileErrorStatus(int error)
{
    return (error == ENOSPC || error == EDQUOT || error == EFBIG) ? TL_ERR_NO_MEMORY : TL_ERR_SYSTEM;
}

}  // namespace

std::string DefaultPipeTempFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && tmp[0] == '/')
        return tmp;
    return "/tmp";
}

uint64_t Pipe::RoundAllocateSize(uint64_t size)
{
    return (std::min(size, kSizeCeiling) / kBlockSize + 1) * kBlockSize;
}

uint64_t Pipe::ComputeMemoryLimit(uint64_t available, uint32_t divider, uint64_t hardLimit)
{
    return std::min(available / std::max<uint32_t>(divider, 1), hardLimit);
}

Pipe::Pipe(const PipeLimits& limits, uint64_t minimum, uint64_t maximum) : limits_(limits)
{
    if (limits_.tempFolder.empty())
        limits_.tempFolder = DefaultPipeTempFolder();
    if (!limits_.createTempFile)
        limits_.createTempFile = platform::fs::CreateTempFile;
    uint64_t available = limits_.availableMemory != 0 ? limits_.availableMemory : QueryMemoryStatus().availPhys;
    memoryLimit_ = ComputeMemoryLimit(available, limits_.PipeMemoryUsageDivider, limits_.PipeDiskModeHardLimit);
    enlargeLimit_ = available;
    if (!OsMutexCreate(mutex_.word) || !OsEventCreate(readReady_.word) || !OsEventCreate(writeReady_.word))
        throw PipeAllocError("Can not create pipe events");
    SetAllocateSize(minimum, maximum);
}

Pipe::~Pipe() { FreeBlocks(); }

unsigned Pipe::Id() const { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)); }

void Pipe::SetAllocateSize(uint64_t minimum, uint64_t maximum)
{
    {
        Lock lock(mutex_.word);
        MaximumAllocateSize = RoundAllocateSize(maximum);
        MinimizeAllocateSize = RoundAllocateSize(minimum);
        MaximumAllocateSize = std::max(MaximumAllocateSize, MinimizeAllocateSize);
        LogPrintf(2, "Pipe=%x Allocate size = %lld ~ %lld", Id(), Ll(MinimizeAllocateSize), Ll(MaximumAllocateSize));
    }
    Reset();
}

bool Pipe::Reset()
{
    Lock lock(mutex_.word);
    pageCount_ = 0;
    pageDebt_ = 0;
    pageWaitLimit_ = 0;
    FreeBlocks();
    // Without storage the pipe refuses every transfer until a reset succeeds.
    status_ = TL_ERR_NO_MEMORY;
    TotalBufferSize = Free = Data = 0;
    uint64_t total;
    if (memoryLimit_ >= MinimizeAllocateSize) {
        diskMode_ = false;
        MaximumAllocateSize = std::min(MaximumAllocateSize, memoryLimit_);
        blockSize_ = kBlockSize;
        Node* first = NewNode();
        Node* last = first ? NewNode() : nullptr;
        if (!last) {
            FreeBlocks();
            throw PipeAllocError("Can not allocate pipe memory");
        }
        first->next = last;
        last->next = first;
        total = 2 * blockSize_;
        while (total < MinimizeAllocateSize) {
            Node* node = NewNode();
            if (!node) {
                FreeBlocks();
                throw PipeAllocError("Can not allocate pipe memory");
            }
            node->next = first;
            last->next = node;
            last = node;
            total += blockSize_;
        }
        head_ = first;
    } else {
        diskMode_ = true;
        MinimizeAllocateSize = MaximumAllocateSize;
        blockSize_ = MaximumAllocateSize;
        CreateTempFile(blockSize_);
        total = blockSize_;
    }
    TotalBufferSize = Free = total;
    Data = 0;
    read_ = write_ = Position{head_, 0};
    readWaitSize_ = writeWaitSize_ = 0;
    readerWaiting_ = readerCopying_ = false;
    writerWait_ = WriterWait::None;
    status_ = 0;
    LogPrintf(2, "Pipe=%x Reset Total=%lld Free=%lld Data=%lld", Id(), Ll(TotalBufferSize), Ll(Free), Ll(Data));
    return true;
}

void Pipe::FreeBlocks()
{
    nodes_.clear();
    head_ = nullptr;
    read_ = write_ = Position{};
    file_ = platform::fs::File();
}

void Pipe::CreateTempFile(uint64_t size)
{
    const std::string& folder = limits_.tempFolder;
    if (folder.empty() || folder[0] != '/')
        throw PipeAllocError("Can not get temp path");
    platform::fs::File file = limits_.createTempFile(folder);
    if (!file.IsOpen())
        throw PipeAllocError("Can not create temp file");
    // The whole size is reserved now, so that a full disk fails the job start and not a page.
    int rc;
    do {
        rc = ::posix_fallocate(file.Fd(), 0, static_cast<off_t>(size));
    } while (rc == EINTR);
    if (rc != 0) {
        LogPrintf(2, "Pipe=%x Reserve temp file size=%lld error=%d", Id(), Ll(size), rc);
        throw PipeAllocError("DISK_FULL:Set End of File Error");
    }
    file_ = std::move(file);
}

Pipe::Node* Pipe::NewNode()
{
    try {
        auto node = std::make_unique<Node>();
        node->data.reset(new (std::nothrow) uint8_t[blockSize_]);
        if (!node->data)
            return nullptr;
        nodes_.push_back(std::move(node));
        return nodes_.back().get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The read and write positions share a block and the unread data runs from the read position around
// the whole ring to the write position: a block linked after the write block would land inside it.
bool Pipe::Wrapped() const
{
    return write_.block == read_.block &&
           (read_.offset > write_.offset || (read_.offset == write_.offset && Data != 0));
}

// The reader never follows the write block's link while the ring is not wrapped, so the link can
// change under a running read.
bool Pipe::LinkBlockAfterWrite()
{
    Node* node = NewNode();
    if (!node)
        return false;
    node->next = write_.block->next;
    write_.block->next = node;
    TotalBufferSize += blockSize_;
    Free += blockSize_;
    return true;
}

// Wrapped ring, reader not copying: the oldest unread bytes of the shared block move to the same
// offsets of a new block linked after it, and the reader continues there; the writer gains the rest
// of the shared block and the head of the new one.
bool Pipe::SplitWrappedBlock()
{
    Node* node = NewNode();
    if (!node)
        return false;
    Node* shared = write_.block;
    std::memcpy(node->data.get() + read_.offset, shared->data.get() + read_.offset, blockSize_ - read_.offset);
    node->next = shared->next;
    shared->next = node;
    read_.block = node;
    TotalBufferSize += blockSize_;
    Free += blockSize_;
    return true;
}

void Pipe::GrowForWrite(uint64_t size)
{
    while (!diskMode_ && TotalBufferSize < MaximumAllocateSize) {
        if (Wrapped()) {
            if (Free < size)
                LogPrintf(2, "graw size skipped (Need wait), write & read in same block and may overran existed data");
            return;
        }
        if (write_.block->next == read_.block) {
            if (blockSize_ - write_.offset > size)
                return;
        } else if (Free >= size) {
            return;
        }
        if (!LinkBlockAfterWrite())
            return;
        LogPrintf(2, "Pipe=%x Write graw size Total=%lld Free=%lld Data=%lld", Id(), Ll(TotalBufferSize), Ll(Free),
                  Ll(Data));
    }
}

// A writer blocked in Write and a reader blocked in Read could each wait for room or data that only
// the other can make (a call larger than the pipe, or two calls that together are); then either side
// moves what it can, so the pipe never deadlocks.
bool Pipe::WriterReady() const
{
    if (status_ != 0)
        return true;
    switch (writerWait_) {
    case WriterWait::Write:
        return Free >= writeWaitSize_ || (readerWaiting_ && Free > 0);
    case WriterWait::Free:
        return Free >= writeWaitSize_ || readerWaiting_;
    case WriterWait::FreeAndPages:
        return (Free >= writeWaitSize_ && (pageWaitLimit_ == 0 || pageCount_ <= pageWaitLimit_)) || readerWaiting_;
    case WriterWait::ReaderIdle:
        return !readerCopying_;
    case WriterWait::None:
        break;
    }
    return true;
}

bool Pipe::ReaderReady() const
{
    return status_ != 0 || Data >= readWaitSize_ || (writerWait_ == WriterWait::Write && Data > 0);
}

void Pipe::WakeWriter()
{
    if (writerWait_ != WriterWait::None && WriterReady())
        OsEventSet(writeReady_.word);
}

void Pipe::WakeReader()
{
    if (readerWaiting_ && ReaderReady())
        OsEventSet(readReady_.word);
}

void Pipe::Fail(int32_t status)
{
    if (status_ == 0) {
        status_ = status;
        LogPrintf(2, "Pipe=%x Failed status=%d", Id(), status);
    }
    OsEventSetAll(readReady_.word);
    OsEventSetAll(writeReady_.word);
}

bool Pipe::WaitWriter(WriterWait kind, uint64_t size, uint32_t pageLimit)
{
    writerWait_ = kind;
    writeWaitSize_ = size;
    pageWaitLimit_ = pageLimit;
    WakeReader();
    uint32_t rc = OsEventWaitUnlocked(writeReady_.word, mutex_.word, [this] { return WriterReady(); });
    writerWait_ = WriterWait::None;
    writeWaitSize_ = 0;
    pageWaitLimit_ = 0;
    if (rc != kOsWaitSuccess)
        Fail(TL_ERR_SYSTEM);
    return status_ == 0;
}

// Positioned reads and writes keep no shared file offset, so the reader and the writer transfer on
// the one descriptor at the same time without a lock.
int32_t Pipe::Transfer(Position& at, uint64_t size, const uint8_t* source, uint8_t* destination)
{
    while (size > 0) {
        if (at.offset == blockSize_) {
            at.block = at.block ? at.block->next : nullptr;
            at.offset = 0;
        }
        uint64_t chunk = std::min(blockSize_ - at.offset, size);
        if (diskMode_) {
            if (source && !file_.WriteAt(source, chunk, at.offset))
                return FileErrorStatus(errno);
            if (destination && file_.ReadAt(destination, chunk, at.offset) != static_cast<int64_t>(chunk))
                return TL_ERR_SYSTEM;
        } else {
            uint8_t* p = at.block->data.get() + at.offset;
            if (source)
                std::memcpy(p, source, chunk);
            if (destination)
                std::memcpy(destination, p, chunk);
        }
        at.offset += chunk;
        size -= chunk;
        if (source)
            source += chunk;
        if (destination)
            destination += chunk;
    }
    return 0;
}

bool Pipe::Write(uint32_t size, const void* source)
{
    const uint8_t* from = static_cast<const uint8_t*>(source);
    uint64_t left = size;
    Lock lock(mutex_.word);
    while (left > 0) {
        if (status_ != 0)
            return false;
        GrowForWrite(left);
        if (Free < left && !(readerWaiting_ && Free > 0)) {
            LogPrintf(2, "Pipe=%x Need to wait free for size=%lld", Id(), Ll(left));
            if (!WaitWriter(WriterWait::Write, left, 0))
                return false;
            continue;
        }
        uint64_t piece = std::min(left, Free);
        Position at = write_;
        lock.Unlock();
        int32_t rc = Transfer(at, piece, from, nullptr);
        lock.Relock();
        if (rc != 0) {
            LogPrintf(2, "Pipe=%x Write file error=%d", Id(), rc);
            Fail(rc);
            return false;
        }
        write_ = at;
        Data += piece;
        Free -= piece;
        WakeReader();
        left -= piece;
        if (from)
            from += piece;
    }
    return true;
}

bool Pipe::Read(uint32_t size, void* destination)
{
    uint8_t* to = static_cast<uint8_t*>(destination);
    uint64_t left = size;
    Lock lock(mutex_.word);
    if (status_ != 0)
        return false;
    if (noWait_ && Data < left) {
        lock.Unlock();
        LogPrintf(2, "Not enough data for read package header!!");
        return false;
    }
    while (left > 0) {
        if (status_ != 0)
            return false;
        if (Data < left && !(writerWait_ == WriterWait::Write && Data > 0)) {
            readWaitSize_ = left;
            readerWaiting_ = true;
            WakeWriter();
            uint32_t rc = OsEventWaitUnlocked(readReady_.word, mutex_.word, [this] { return ReaderReady(); });
            readerWaiting_ = false;
            readWaitSize_ = 0;
            if (rc != kOsWaitSuccess)
                Fail(TL_ERR_SYSTEM);
            continue;
        }
        uint64_t piece = std::min(left, Data);
        Position at = read_;
        readerCopying_ = true;
        lock.Unlock();
        int32_t rc = Transfer(at, piece, nullptr, to);
        lock.Relock();
        readerCopying_ = false;
        if (rc != 0) {
            LogPrintf(2, "Pipe=%x Read file error=%d", Id(), rc);
            Fail(rc);
            return false;
        }
        read_ = at;
        Free += piece;
        Data -= piece;
        WakeWriter();
        left -= piece;
        if (to)
            to += piece;
    }
    return true;
}

bool Pipe::WaitFree(uint64_t size)
{
    Lock lock(mutex_.word);
    if (status_ != 0)
        return false;
    // More than the ring holds can never be free; the whole ring is the most to wait for.
    uint64_t need = std::min(size, TotalBufferSize);
    if (need <= Free)
        return true;
    return WaitWriter(WriterWait::Free, need, 0);
}

bool Pipe::WaitFreeAndPageCount(uint64_t size, uint32_t pageLimit)
{
    Lock lock(mutex_.word);
    if (status_ != 0)
        return false;
    uint64_t need = std::min(size, TotalBufferSize);
    if (need <= Free || pageCount_ <= pageLimit)
        return true;
    return WaitWriter(WriterWait::FreeAndPages, need, pageLimit);
}

bool Pipe::WaitLowUsage()
{
    uint64_t low;
    bool pageLimitReached;
    {
        Lock lock(mutex_.word);
        low = std::min(std::max(MinimizeAllocateSize, MaximumAllocateSize - MinimizeAllocateSize), TotalBufferSize);
        pageLimitReached = MaximumPageCount != 0 && pageCount_ >= MaximumPageCount;
        LogPrintf(2, "Pipe=%x Low size = %lld ", Id(), Ll(low));
    }
    if (low == 0)
        return true;
    return pageLimitReached ? WaitFreeAndPageCount(low, 1) : WaitFree(low);
}

bool Pipe::IsHighUsage()
{
    Lock lock(mutex_.word);
    // Enlarge can take the ring past its maximum; then growth has no room left, not a negative one.
    uint64_t growth = MaximumAllocateSize > TotalBufferSize ? MaximumAllocateSize - TotalBufferSize : 0;
    return Free + growth < MinimizeAllocateSize || (MaximumPageCount != 0 && pageCount_ >= MaximumPageCount);
}

bool Pipe::IsBufferFull(uint64_t size)
{
    Lock lock(mutex_.word);
    return Free < size;
}

bool Pipe::Enlarge()
{
    Lock lock(mutex_.word);
    LogPrintf(2, "Pipe=%x  ==>Enlarge buffer", Id());
    bool ok = false;
    if (status_ == 0 && !diskMode_ && TotalBufferSize + blockSize_ <= enlargeLimit_) {
        if (Wrapped()) {
            // The split moves bytes that a running read may be copying.
            if (!readerCopying_ || WaitWriter(WriterWait::ReaderIdle, 0, 0))
                ok = Wrapped() ? SplitWrappedBlock() : LinkBlockAfterWrite();
        } else {
            ok = LinkBlockAfterWrite();
        }
    }
    LogPrintf(2, "Pipe=%x Enlarge %s Total=%lld Free=%lld Data=%lld", Id(), ok ? "OK" : "failed", Ll(TotalBufferSize),
              Ll(Free), Ll(Data));
    return ok;
}

void Pipe::SetMaximumPageCount(uint32_t count)
{
    Lock lock(mutex_.word);
    MaximumPageCount = count;
}

void Pipe::IncreasePageCount()
{
    Lock lock(mutex_.word);
    if (pageDebt_ > 0)
        --pageDebt_;
    else if (pageCount_ != UINT32_MAX)
        ++pageCount_;
}

void Pipe::DecreasePageCount()
{
    Lock lock(mutex_.word);
    // The reader can consume a page's end before its writer has counted the page; that decrease is
    // kept and settles the writer's increase, so that no page stays counted for good.
    if (pageCount_ > 0)
        --pageCount_;
    else if (pageDebt_ != UINT32_MAX)
        ++pageDebt_;
    LogPrintf(2, "Pipe=%x DecreasePageCount after=%d", Id(), static_cast<int>(pageCount_));
    WakeWriter();
}

void Pipe::SetNoWait(bool noWait)
{
    Lock lock(mutex_.word);
    noWait_ = noWait;
}

void Pipe::Abort()
{
    Lock lock(mutex_.word);
    LogPrintf(2, "Pipe=%x Abort", Id());
    Fail(TL_ERR_ABORTED);
}

int32_t Pipe::Status()
{
    Lock lock(mutex_.word);
    return status_;
}

uint64_t Pipe::GetTotalBufferSize()
{
    Lock lock(mutex_.word);
    return TotalBufferSize;
}

uint64_t Pipe::GetFree()
{
    Lock lock(mutex_.word);
    return Free;
}

uint64_t Pipe::GetData()
{
    Lock lock(mutex_.word);
    return Data;
}

uint64_t Pipe::GetMaximumAllocateSize()
{
    Lock lock(mutex_.word);
    return MaximumAllocateSize;
}

uint64_t Pipe::GetMinimizeAllocateSize()
{
    Lock lock(mutex_.word);
    return MinimizeAllocateSize;
}

uint64_t Pipe::GetBlockSize()
{
    Lock lock(mutex_.word);
    return blockSize_;
}

uint64_t Pipe::GetMemoryLimit() { return memoryLimit_; }

uint32_t Pipe::GetPageCount()
{
    Lock lock(mutex_.word);
    return pageCount_;
}

size_t Pipe::GetBlockCount()
{
    Lock lock(mutex_.word);
    return nodes_.size();
}

bool Pipe::IsDiskMode()
{
    Lock lock(mutex_.word);
    return diskMode_;
}

bool Pipe::IsReaderWaiting()
{
    Lock lock(mutex_.word);
    return readerWaiting_;
}

bool Pipe::IsWriterWaiting()
{
    Lock lock(mutex_.word);
    return writerWait_ != WriterWait::None;
}
