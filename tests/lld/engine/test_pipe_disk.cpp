// Disk-mode pipes: the reserved self-deleting file, round trips across its end, a mode that never
// changes after reset, and failures of the file reported instead of hidden.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "include/TLDrv.h"
#include "lld/engine/Pipe.h"
#include "tests/lld/engine/test_pipe_support.h"

namespace {

using namespace pipetest;

// Asking for 3 MiB gives a file of 4 MiB, and the three size getters agree on it. The file has no
// directory entry, so its space goes back to the system when the last descriptor closes.
TEST(PipeDisk, RoundTripAcrossTheEndOfTheFile)
{
    TempFolder folder;
    Pipe pipe(DiskLimits(folder.Path()), 0, 3 * kMiB);  // a 4 MiB file
    ASSERT_TRUE(pipe.IsDiskMode());
    EXPECT_EQ(pipe.GetBlockSize(), 4 * kMiB);
    EXPECT_EQ(pipe.GetTotalBufferSize(), 4 * kMiB);
    EXPECT_EQ(pipe.GetMinimizeAllocateSize(), 4 * kMiB);
    EXPECT_EQ(pipe.GetBlockCount(), 0u) << "disk mode keeps no memory blocks";
    EXPECT_EQ(folder.EntryCount(), 0u) << "the file must have no name in the folder";

    uint64_t written = 0, read = 0;
    // Counted along the stream, the second transfer runs from 3 MiB to 5 MiB + 17 and so passes
    // the 4 MiB end; the third ends 12 bytes beyond 8 MiB. Each round empties the pipe, which is
    // why a full 4 MiB fits in the fourth.
    for (uint64_t size : {3 * kMiB, 2 * kMiB + 17, 3 * kMiB - 5, 4 * kMiB, uint64_t{1}}) {
        auto bytes = StreamBytes(written, size);
        ASSERT_TRUE(pipe.Write(static_cast<uint32_t>(size), bytes.data()));
        written += size;
        std::vector<uint8_t> out(size);
        ASSERT_TRUE(pipe.Read(static_cast<uint32_t>(size), out.data()));
        // The expected pattern depends on the position in the stream, so bytes from a wrong file
        // offset are noticed; -1 means none differs.
        EXPECT_EQ(FirstWrongByte(out, read), -1) << "after " << read << " bytes";
        read += size;
    }
    // Skips move through the file as copies would.
    ASSERT_TRUE(pipe.Write(3 * kMiB, nullptr));
    ASSERT_TRUE(pipe.Read(3 * kMiB, nullptr));
    // A null buffer moves no bytes but counts like a copy, so 3 MiB in and 3 MiB out leave the
    // pipe empty.
    EXPECT_EQ(pipe.GetData(), 0u);
    EXPECT_EQ(pipe.Status(), 0);
}

// The file is filled to its last byte, so not even one more fits. Enlarge then has to refuse and
// leave size and mode as they were.
TEST(PipeDisk, ModeIsFixedAtReset)
{
    TempFolder folder;
    Pipe pipe(DiskLimits(folder.Path()), 0, 0);  // a 2 MiB file
    ASSERT_TRUE(pipe.IsDiskMode());
    ASSERT_TRUE(pipe.Write(2 * kMiB, nullptr));
    EXPECT_TRUE(pipe.IsBufferFull(1));
    EXPECT_FALSE(pipe.Enlarge()) << "a file cannot take a memory block";
    EXPECT_EQ(pipe.GetTotalBufferSize(), 2 * kMiB);
    EXPECT_TRUE(pipe.IsDiskMode());
    ASSERT_TRUE(pipe.Read(2 * kMiB, nullptr));

    // A memory pipe stays in memory however far it grows.
    Pipe memory(MemoryLimits(), 0, 8 * kMiB);
    // Five writes without a read put 10 MiB into a pipe made with 8 MiB. It grows in memory blocks
    // and does not turn to a file.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(memory.Write(2 * kMiB, nullptr));
    EXPECT_FALSE(memory.IsDiskMode());
    EXPECT_EQ(memory.GetTotalBufferSize(), 10 * kMiB);
}

TEST(PipeDisk, HighUsageAndLowSizeInDiskMode)
{
    TempFolder folder;
    Pipe pipe(DiskLimits(folder.Path()), 0, 3 * kMiB);
    EXPECT_FALSE(pipe.IsHighUsage());
    ASSERT_TRUE(pipe.Write(1, nullptr));
    EXPECT_TRUE(pipe.IsHighUsage()) << "with minimum = maximum = file size one byte is high usage";
}

// Opens a file of the folder for the pipe and remembers its descriptor, so that a test can swap the
// open file under it.
struct RecordingOpener {
    // Points to a variable of the test, which must outlive the pipe's use of the opener. Only the
    // number is noted; the returned File still owns the descriptor.
    int* fd;
    platform::fs::File operator()(const std::string& folder) const
    {
        platform::fs::File file = platform::fs::CreateTempFile(folder);
        *fd = file.Fd();
        return file;
    }
};

// A full device gives TL_ERR_NO_MEMORY, other failures of the file TL_ERR_SYSTEM, so a caller can
// tell the two apart.
TEST(PipeDisk, FailedTransfersAreReported)
{
    struct Case {
        const char* name;
        const char* replacement;
        int flags;
        bool failWrite;
        int32_t status;
        const char* fault;
    };
    const Case cases[] = {
        {"full device", "/dev/full", O_RDWR, true, TL_ERR_NO_MEMORY, "a full disk reported as success"},
        {"read-only file", nullptr, O_RDONLY, true, TL_ERR_SYSTEM, "a refused write reported as success"},
        {"write-only file", nullptr, O_WRONLY, false, TL_ERR_SYSTEM, "a failed read delivering garbage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        int fd = -1;
        PipeLimits limits = DiskLimits(folder.Path());
        limits.createTempFile = RecordingOpener{&fd};
        Pipe pipe(limits, 0, 0);
        ASSERT_TRUE(pipe.IsDiskMode());
        ASSERT_GE(fd, 0);

        std::vector<uint8_t> bytes = StreamBytes(0, 4096);
        // The read case needs data in the pipe first, and this write must go to the real file
        // before the swap.
        if (!c.failWrite) {
            ASSERT_TRUE(pipe.Write(4096, bytes.data()));
        }
        std::string other = c.replacement ? c.replacement : folder.Path() + "/other";
        int replacement = ::open(other.c_str(), c.flags | (c.replacement ? 0 : O_CREAT), 0600);
        ASSERT_GE(replacement, 0);
        // dup2 puts another open file behind the same number. The pipe keeps using its descriptor
        // and meets the error at its next transfer.
        ASSERT_EQ(::dup2(replacement, fd), fd);
        ::close(replacement);

        if (c.failWrite) {
            EXPECT_FALSE(pipe.Write(4096, bytes.data())) << c.fault;
            EXPECT_EQ(pipe.GetData(), 0u) << "bytes that never reached the file must not count";
        } else {
            std::vector<uint8_t> out(4096);
            EXPECT_FALSE(pipe.Read(4096, out.data())) << c.fault;
        }
        EXPECT_EQ(pipe.Status(), c.status);
        // The failure stays: nothing more goes in or out.
        EXPECT_FALSE(pipe.Write(1, nullptr));
        EXPECT_FALSE(pipe.Read(1, nullptr));
    }
}

// The texts are part of the contract: the DISK_FULL prefix marks space that could not be reserved,
// apart from a bad folder or a missing file.
TEST(PipeDisk, FileThatCannotBeHadThrowsWithItsText)
{
    TempFolder folder;
    std::string plainFile = folder.Path() + "/plain";
    {
        int fd = ::open(plainFile.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    struct Case {
        const char* name;
        std::string folder;
        // When empty, the pipe makes the file in its own way; the other cases hand it a file that
        // is closed or cannot be given a size.
        std::function<platform::fs::File(const std::string&)> opener;
        const char* text;
    };
    const Case cases[] = {
        {"relative folder", "relative/temp", nullptr, "Can not get temp path"},
        {"missing folder", folder.Path() + "/missing", nullptr, "Can not create temp file"},
        {"no file", folder.Path(), [](const std::string&) { return platform::fs::File(); }, "Can not create temp file"},
        // Space that cannot be reserved is reported as a full disk, so the job start can say so.
        {"space not reservable", folder.Path(),
         [plainFile](const std::string&) { return platform::fs::File(::open(plainFile.c_str(), O_RDONLY)); },
         "DISK_FULL:Set End of File Error"},
        {"device without space", folder.Path(),
         [](const std::string&) { return platform::fs::File(::open("/dev/full", O_RDWR)); },
         "DISK_FULL:Set End of File Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipeLimits limits = DiskLimits(c.folder);
        limits.createTempFile = c.opener;
        try {
            Pipe pipe(limits, 0, 0);
            ADD_FAILURE() << "the pipe was made without a file";
        } catch (const std::bad_alloc& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST(PipeDisk, FailedResetLeavesAPipeThatRefusesTransfers)
{
    TempFolder folder;
    int opened = 0;
    PipeLimits limits = DiskLimits(folder.Path());
    // The first call, from the constructor, gets a real file; the second, from Reset, gets a
    // closed one.
    limits.createTempFile = [&opened](const std::string& where) {
        return ++opened == 1 ? platform::fs::CreateTempFile(where) : platform::fs::File();
    };
    Pipe pipe(limits, 0, 0);
    ASSERT_TRUE(pipe.Write(100, nullptr));
    EXPECT_THROW(pipe.Reset(), std::bad_alloc);
    // After the throw the object still exists, so it must be in a defined state: no storage, a
    // lasting error, and the 100 bytes written earlier no longer readable.
    EXPECT_EQ(pipe.Status(), TL_ERR_NO_MEMORY);
    EXPECT_EQ(pipe.GetTotalBufferSize(), 0u);
    EXPECT_FALSE(pipe.Write(1, nullptr)) << "a write into no storage";
    EXPECT_FALSE(pipe.Read(1, nullptr));
    EXPECT_FALSE(pipe.Enlarge());
}

}  // namespace
