// The device lock inside one process: lock names and files, exclusion between objects and threads,
// holds as tokens, the time-out, and finding a lost device again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "lld/device/DeviceList.h"
#include "platform/sync/NamedLock.h"
#include "SimTransport.h"
#include "tests/support/TempRoot.h"

namespace {

using devtest::SimRecord;
using devtest::SimTransport;
using namespace std::chrono_literals;

constexpr uint32_t kShortTimeoutMs = 150;
constexpr uint32_t kLongTimeoutMs = 20000;  // only reached if the lock is never freed

class LockTest : public ::testing::Test {
protected:
    void SetUp() override { SetIoLockTimeoutMs(kShortTimeoutMs); }
    void TearDown() override { SetIoLockTimeoutMs(kDefaultIoLockTimeoutMs); }

    // An initialised device object on the shared simulated device.
    std::unique_ptr<SimTransport> Open(const std::string& path = "\\\\?\\usb#vid_1a2b&pid_3c4d#SN1#{x}")
    {
        auto io = std::make_unique<SimTransport>(sim_);
        DeviceRecord record = SimRecord(path, 0x1A2B, 0x3C4D, "SN1");
        EXPECT_TRUE(io->InitializeDevice(record));
        return io;
    }

    testsupport::TempRoot root_;
    scansim::ScanSim sim_;
};

TEST(LockName, LettersAndDigitsOfThePathInOrder)
{
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"\\\\?\\usb#vid_1a2b&pid_3c4d#5&2A3b_0&0&1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
         "Global\\TLDrv2006ACCESSusbvid1a2bpid3c4d52A3b001"
         "6bdd1fc6810f11d0bec708002be2092f"},
        {"", "Global\\TLDrv2006ACCESS"},
        {"#&_-{}\\?.", "Global\\TLDrv2006ACCESS"},
        {"aZ09", "Global\\TLDrv2006ACCESSaZ09"},
        {"\xC3\xA9t\xE9", "Global\\TLDrv2006ACCESSt"},
    };
    for (const Case& c : cases) {
        char name[512];
        IoObject::GetLockName(c.path, name);
        EXPECT_STREQ(name, c.name) << c.path;
    }
    char name[512];
    const std::string longPath(2000, 'x');
    IoObject::GetLockName(longPath.c_str(), name);
    EXPECT_EQ(std::strlen(name), 511u) << "a long path is cut to the field";
}

TEST_F(LockTest, LockFileInTheLockFolderReadableByEveryUser)
{
    auto io = Open();
    const std::string folder = root_ / "Lock";
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u) << "a lock folder made here is sticky and shared";
    const std::string file = folder + "/Global_TLDrv2006ACCESSusbvid1a2bpid3c4dSN1x";
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "any user can open it to take the lock; only its owner can change it";
    EXPECT_EQ(platform::sync::LockFileName("Global\\a/b\\..c"), "Global_a_b_..c");
    EXPECT_EQ(platform::sync::LockFileName(".."), "_");
}

TEST_F(LockTest, PlantedLinksAndOtherFilesAreRefused)
{
    const std::string folder = root_ / "Lock";
    std::filesystem::create_directories(folder);
    const std::string target = root_ / "victim";
    const std::string name = "Global_TLDrv2006ACCESSusbvid1a2bpid3c4dSN1x";
    ASSERT_EQ(::symlink(target.c_str(), (folder + "/" + name).c_str()), 0);

    auto io = std::make_unique<SimTransport>(sim_);
    DeviceRecord record = SimRecord("\\\\?\\usb#vid_1a2b&pid_3c4d#SN1#{x}", 0x1A2B, 0x3C4D, "SN1");
    EXPECT_FALSE(io->InitializeDevice(record)) << "a link at the lock file is not followed";
    EXPECT_EQ(io->lLastError, -2023);
    EXPECT_FALSE(std::filesystem::exists(target)) << "nothing was made where the link points";

    std::filesystem::remove(folder + "/" + name);
    ASSERT_EQ(::mkfifo((folder + "/" + name).c_str(), 0644), 0);
    EXPECT_FALSE(io->InitializeDevice(record)) << "a FIFO is not a lock file (and the open does not block)";
    EXPECT_EQ(io->lLastError, -2023);
}

TEST_F(LockTest, SecondObjectAndSameObjectWaitThenTimeOut)
{
    auto a = Open();
    auto b = Open();
    IoLockHold held = a->IoLockStart();
    ASSERT_TRUE(held) << held.Status();
    EXPECT_TRUE(a->IoLockHeld());

    IoLockHold other = b->IoLockStart();
    EXPECT_FALSE(other) << "a second object of the same device waits";
    EXPECT_EQ(other.Status(), -2000);

    IoLockHold again = a->IoLockStart();
    EXPECT_FALSE(again) << "not re-entrant, also for the holder";
    EXPECT_EQ(again.Status(), -2000);
    EXPECT_TRUE(held.Held()) << "failed attempts leave the hold in force";

    held.Release();
    EXPECT_FALSE(a->IoLockHeld());
    IoLockHold now = b->IoLockStart();
    EXPECT_TRUE(now) << "free once released";
}

TEST_F(LockTest, OtherDevicesDoNotShareTheLock)
{
    auto a = Open("\\\\?\\usb#vid_1a2b&pid_3c4d#SN1#{x}");
    auto b = Open("\\\\?\\usb#vid_1a2b&pid_3c4d#SN2#{x}");
    IoLockHold ha = a->IoLockStart();
    IoLockHold hb = b->IoLockStart();
    EXPECT_TRUE(ha);
    EXPECT_TRUE(hb);
}

TEST_F(LockTest, AnotherThreadMayEndTheHold)
{
    auto a = Open();
    auto b = Open();
    IoLockHold hold = a->IoLockStart();
    ASSERT_TRUE(hold);
    SetIoLockTimeoutMs(kLongTimeoutMs);
    auto waiter = std::async(std::launch::async, [&] { return b->IoLockStart(); });
    std::thread releaser([h = std::move(hold)]() mutable { h.Release(); });
    releaser.join();
    ASSERT_EQ(waiter.wait_for(15s), std::future_status::ready) << "the waiter was never woken";
    IoLockHold taken = waiter.get();
    EXPECT_TRUE(taken);
}

TEST_F(LockTest, AReleaseEndsOnlyItsOwnHold)
{
    auto io = Open();
    io->lLastError = -2022;  // what a running job left

    IoLockHold job = io->IoLockStart();
    ASSERT_TRUE(job);
    {
        IoLockHold call = io->IoLockStart();  // e.g. an NVM read during the job
        EXPECT_EQ(call.Status(), -2000);
        call.Release();
        EXPECT_TRUE(io->IoLockEnd(call));
    }
    EXPECT_TRUE(job.Held()) << "the call's failed attempt did not end the job's hold";
    EXPECT_EQ(io->lLastError, -2022) << "taking the lock does not touch the job's last error";
    auto other = Open();
    EXPECT_FALSE(other->IoLockStart()) << "the device is still held";

    // A stale token of an ended hold does not end the next one.
    IoLockHold stale = std::move(job);
    io->TerminateDevice();
    EXPECT_FALSE(stale.Held()) << "the device's end ends its hold";
    DeviceRecord record = io->GetDeviceRecord();
    ASSERT_TRUE(io->InitializeDevice(record));
    IoLockHold next = io->IoLockStart();
    ASSERT_TRUE(next);
    stale.Release();
    EXPECT_TRUE(next.Held());
    EXPECT_TRUE(io->IoLockHeld());
}

TEST_F(LockTest, HoldsEndWhenTheirOwnersGo)
{
    auto a = Open();
    auto b = Open();
    {
        DeviceContext context;
        context.pIoObject = Open();
        context.JobLockHold = context.pIoObject->IoLockStart();
        ASSERT_TRUE(context.JobLockHold);
        EXPECT_FALSE(a->IoLockStart());
    }
    EXPECT_TRUE(a->IoLockStart()) << "a context that goes ends its holds";

    IoLockHold kept = b->IoLockStart();
    ASSERT_TRUE(kept);
    b.reset();
    EXPECT_FALSE(kept.Held()) << "the object's end ended the hold; the token outlives it safely";
    kept.Release();
    EXPECT_TRUE(a->IoLockStart());
}

TEST_F(LockTest, LostDeviceIsFoundAgain)
{
    auto io = Open();
    const int initsBefore = io->initializeCalls;
    sim_.detach();
    IoLockHold lost = io->IoLockStart();
    EXPECT_FALSE(lost);
    EXPECT_EQ(lost.Status(), -2019) << "the failed re-initialisation's code";
    EXPECT_FALSE(io->IoLockHeld());

    sim_.attach();
    IoLockHold back = io->IoLockStart();
    EXPECT_TRUE(back) << "replugged: re-initialised and taken";
    EXPECT_GT(io->initializeCalls, initsBefore + 1);
    back.Release();

    // A device that was never initialised is initialised by the first taking.
    auto fresh = std::make_unique<SimTransport>(sim_);
    EXPECT_TRUE(fresh->IoLockStart()) << "no lock yet: initialise, then take";
}

TEST_F(LockTest, ReinitialisationRunsOnce)
{
    auto io = Open();
    io->checkAlwaysFails = true;
    const int initsBefore = io->initializeCalls;
    IoLockHold hold = io->IoLockStart();
    EXPECT_FALSE(hold);
    EXPECT_EQ(hold.Status(), -2019);
    EXPECT_EQ(io->initializeCalls, initsBefore + 1) << "one re-initialise and retake, no loop";
    EXPECT_FALSE(io->IoLockHeld()) << "the retake's hold was given back";
    io->checkAlwaysFails = false;
    EXPECT_TRUE(io->IoLockStart());
}

TEST_F(LockTest, ManyThreadsTakeTurns)
{
    SetIoLockTimeoutMs(kLongTimeoutMs);
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::vector<std::unique_ptr<SimTransport>> objects;
    for (int i = 0; i < kThreads; ++i)
        objects.push_back(Open());
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::future<void>> workers;
    for (int i = 0; i < kThreads; ++i) {
        workers.push_back(std::async(std::launch::async, [&, i] {
            for (int r = 0; r < kRounds; ++r) {
                IoLockHold hold = objects[i]->IoLockStart();
                if (!hold)
                    continue;
                if (inside.fetch_add(1) != 0)
                    overlap = true;
                std::this_thread::yield();
                inside.fetch_sub(1);
            }
        }));
    }
    for (auto& w : workers)
        ASSERT_EQ(w.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(overlap.load()) << "two holders at once";
}

}  // namespace
