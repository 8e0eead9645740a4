// The byte stream of image packets between two threads of a scan job: a growing ring of 2 MiB memory
// blocks, or one self-deleting temporary file when memory is short, with flow control and an abort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/fs/Fs.h"

// Where a pipe may keep its bytes; the job start fills it from the device context.
struct PipeLimits {
    // Share of the available physical memory that one pipe may use (0 counts as 1).
    uint32_t PipeMemoryUsageDivider = 2;
    // The most a pipe keeps in memory; a pipe whose minimum needs more goes to disk.
    uint64_t PipeDiskModeHardLimit = 0x8000000;
    // Folder of the disk-mode file; empty: DefaultPipeTempFolder().
    std::string tempFolder;
    // Available physical memory in bytes; 0: measured at construction.
    uint64_t availableMemory = 0;
    // Makes the disk-mode file; empty: platform::fs::CreateTempFile. Tests hand in failing files.
    std::function<platform::fs::File(const std::string& folder)> createTempFile;
};

// $TMPDIR when it is an absolute path, else "/tmp".
std::string DefaultPipeTempFolder();

// Out of memory (or of disk space for a disk-mode pipe), with a text that the job start logs and
// tests for the prefix "DISK_FULL".
class PipeAllocError : public std::bad_alloc {
public:
    explicit PipeAllocError(const char* text) noexcept : text_(text) {}
    const char* what() const noexcept override { return text_; }

private:
    const char* text_;
};

// Exactly one thread writes a pipe (Write, the waits, Enlarge, IncreasePageCount) and exactly one
// thread reads it (Read, DecreasePageCount, SetNoWait). Any thread may call Abort and the observers.
// Every wait ends when its condition holds, when the pipe fails, or on Abort.
class Pipe {
public:
    static constexpr uint64_t kBlockSize = 0x200000;
    // Requested sizes are capped here so that rounding and file offsets cannot overflow.
    static constexpr uint64_t kSizeCeiling = uint64_t{1} << 62;

    // Throws PipeAllocError when neither memory nor the temporary file can be had.
    Pipe(const PipeLimits& limits, uint64_t minimum, uint64_t maximum);
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // Rounds both sizes up to whole blocks (a multiple gains one more block) and resets.
    // Only while no other thread uses the pipe.
    void SetAllocateSize(uint64_t minimum, uint64_t maximum);
    // Chooses memory or disk mode for good, allocates and empties the stream; clears an abort.
    // Only while no other thread uses the pipe. Throws PipeAllocError.
    bool Reset();

    // Appends size bytes (a null source advances without copying), growing the ring or waiting for
    // room. False when the bytes were dropped: the pipe was aborted or its file failed.
    bool Write(uint32_t size, const void* source);
    // Takes size bytes from the front (a null destination discards them), waiting for them. False when
    // the pipe was aborted or failed, or at once and without consuming in no-wait mode.
    bool Read(uint32_t size, void* destination);

    // Writer-side flow control. A wait also ends while the reader waits for data, since then the
    // pipe is as empty as the reader can make it. False when the pipe was aborted or failed.
    bool WaitFree(uint64_t size);
    // Waits only while both too little is free and more than pageLimit pages are buffered, until both
    // enough is free and the page count has fallen to the limit.
    bool WaitFreeAndPageCount(uint64_t size, uint32_t pageLimit);
    bool WaitLowUsage();
    bool IsHighUsage();
    bool IsBufferFull(uint64_t size);
    // Grows the ring by one block past its maximum. False in disk mode, when the block cannot be
    // had, or when the ring already holds all the available physical memory.
    bool Enlarge();

    void SetMaximumPageCount(uint32_t count);
    void IncreasePageCount();
    void DecreasePageCount();
    void SetNoWait(bool noWait);

    // Ends the pipe's use for good: every waiter wakes, reads fail and writes are dropped. For a job
    // that cannot end normally.
    void Abort();
    // 0 while the pipe works; TL_ERR_ABORTED after Abort; TL_ERR_NO_MEMORY or TL_ERR_SYSTEM after a
    // failed file transfer. The first failure stays.
    int32_t Status();

    uint64_t GetTotalBufferSize();
    uint64_t GetFree();
    uint64_t GetData();
    uint64_t GetMaximumAllocateSize();
    uint64_t GetMinimizeAllocateSize();
    uint64_t GetBlockSize();
    uint64_t GetMemoryLimit();
    uint32_t GetPageCount();
    size_t GetBlockCount();
    bool IsDiskMode();
    // Whether the reader waits for data, the writer for room (or for the reader to finish a copy).
    bool IsReaderWaiting();
    bool IsWriterWaiting();

    // (floor(size / 2 MiB) + 1) x 2 MiB, for sizes capped at kSizeCeiling.
    static uint64_t RoundAllocateSize(uint64_t size);
    // available / divider, capped at hardLimit.
    static uint64_t ComputeMemoryLimit(uint64_t available, uint32_t divider, uint64_t hardLimit);

private:
    struct Node {
        Node* next = nullptr;
        std::unique_ptr<uint8_t[]> data;
    };
    struct Position {
        Node* block = nullptr;  // null in disk mode
        uint64_t offset = 0;    // may equal the block size: the next byte is in the next block
    };
    enum class WriterWait { None, Write, Free, FreeAndPages, ReaderIdle };

    class Lock;
    // Owns an OS handle word (mutex or event).
    class Handle {
    public:
        Handle() = default;
        ~Handle();
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        uint32_t word = 0;
    };

    Node* NewNode();
    bool LinkBlockAfterWrite();
    bool SplitWrappedBlock();
    void GrowForWrite(uint64_t size);
    bool Wrapped() const;
    bool WriterReady() const;
    bool ReaderReady() const;
    void WakeWriter();
    void WakeReader();
    void Fail(int32_t status);
    bool WaitWriter(WriterWait kind, uint64_t size, uint32_t pageLimit);
    int32_t Transfer(Position& position, uint64_t size, const uint8_t* source, uint8_t* destination);
    void FreeBlocks();
    void CreateTempFile(uint64_t size);
    unsigned Id() const;

    // Set at construction or reset, while no other thread uses the pipe.
    PipeLimits limits_;
    uint64_t memoryLimit_ = 0;
    uint64_t enlargeLimit_ = 0;
    Handle mutex_;
    Handle readReady_;   // set for the reader when ReaderReady() may have become true
    Handle writeReady_;  // set for the writer when WriterReady() may have become true
    uint64_t blockSize_ = kBlockSize;
    bool diskMode_ = false;
    platform::fs::File file_;
    std::vector<std::unique_ptr<Node>> nodes_;  // owns the ring; changed by the writer under mutex_

    // Guarded by mutex_.
    Node* head_ = nullptr;
    uint64_t TotalBufferSize = 0;
    uint64_t Free = 0;
    uint64_t Data = 0;
    uint64_t MaximumAllocateSize = 0;
    uint64_t MinimizeAllocateSize = 0;
    Position read_;
    Position write_;
    uint64_t readWaitSize_ = 0;
    uint64_t writeWaitSize_ = 0;
    bool readerWaiting_ = false;
    bool readerCopying_ = false;
    WriterWait writerWait_ = WriterWait::None;
    uint32_t MaximumPageCount = 0;
    uint32_t pageCount_ = 0;
    uint32_t pageDebt_ = 0;  // decreases that found no page counted yet
    uint32_t pageWaitLimit_ = 0;
    bool noWait_ = false;
    int32_t status_ = 0;
};
