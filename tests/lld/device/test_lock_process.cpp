// The device lock between processes: a second process (lock_holder, started with posix_spawn) that
// holds the lock keeps us out, frees it when it lets go or when it is killed, and is kept out by us.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lld/device/DeviceList.h"
#include "SimTransport.h"
#include "tests/support/TempRoot.h"

extern char** environ;

namespace {

using devtest::SimRecord;
using devtest::SimTransport;
using namespace std::chrono_literals;

const char kPath[] = "\\\\?\\usb#vid_1a2b&pid_3c4d#PROC1#{x}";

std::string HelperPath()
{
    if (const char* dir = std::getenv("SCANDRV_TEST_BIN"); dir && *dir)
        return std::string(dir) + "/lock_holder";
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lock_holder").string();
}

// The helper process with its stdin (which holds it) and stdout (what it says).
class Holder {
public:
    Holder(const std::string& root, const std::string& lockName, uint32_t waitMs)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string helper = HelperPath();
        const std::string wait = std::to_string(waitMs);
        std::vector<char*> argv = {const_cast<char*>(helper.c_str()), const_cast<char*>(root.c_str()),
                                   const_cast<char*>(lockName.c_str()), const_cast<char*>(wait.c_str()), nullptr};
        if (posix_spawn(&pid_, helper.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Holder()
    {
        Let();
        if (stdout_ >= 0)
            ::close(stdout_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
    }

    bool Started() const { return pid_ > 0; }

    // The helper's next line, or "" when none comes within the deadline.
    std::string Line(std::chrono::milliseconds deadline = 10s)
    {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "";
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char c;
            if (::read(stdout_, &c, 1) != 1)
                return line;
            if (c == '\n')
                return line;
            line += c;
        }
    }

    // Closing stdin lets the helper free the lock and end.
    void Let()
    {
        if (stdin_ >= 0)
            ::close(stdin_);
        stdin_ = -1;
    }

    void Kill() { ::kill(pid_, SIGKILL); }

    // Reaps the helper within a deadline; its exit status, or -1.
    int Wait(std::chrono::milliseconds deadline = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

class LockProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetIoLockTimeoutMs(150);
        io_ = std::make_unique<SimTransport>(sim_);
        DeviceRecord record = SimRecord(kPath, 0x1A2B, 0x3C4D, "PROC1");
        lockName_ = record.szLockName;
        ASSERT_TRUE(io_->InitializeDevice(record));
    }
    void TearDown() override
    {
        io_.reset();
        SetIoLockTimeoutMs(kDefaultIoLockTimeoutMs);
    }

    testsupport::TempRoot root_;
    scansim::ScanSim sim_;
    std::unique_ptr<SimTransport> io_;
    std::string lockName_;
};

TEST_F(LockProcess, AnotherProcessHoldingKeepsUsOutUntilItLetsGo)
{
    Holder holder(root_.Path(), lockName_, 5000);
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ(holder.Line(), "held");

    IoLockHold refused = io_->IoLockStart();
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.Status(), -2000) << "time-out while another process holds the device";

    holder.Let();
    ASSERT_EQ(holder.Line(), "released");
    SetIoLockTimeoutMs(10000);
    IoLockHold taken = io_->IoLockStart();
    EXPECT_TRUE(taken) << "free at once after the other process's release";
    EXPECT_EQ(holder.Wait(), 0);
}

TEST_F(LockProcess, AKilledHolderFreesTheLock)
{
    Holder holder(root_.Path(), lockName_, 5000);
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ(holder.Line(), "held");
    EXPECT_FALSE(io_->IoLockStart());
    holder.Kill();
    EXPECT_NE(holder.Wait(), -1);
    SetIoLockTimeoutMs(10000);
    EXPECT_TRUE(io_->IoLockStart()) << "the kernel dropped the dead holder's lock";
}

TEST_F(LockProcess, OurHoldKeepsTheOtherProcessOut)
{
    IoLockHold hold = io_->IoLockStart();
    ASSERT_TRUE(hold);
    {
        Holder holder(root_.Path(), lockName_, 100);
        ASSERT_TRUE(holder.Started());
        EXPECT_EQ(holder.Line(), "busy");
        EXPECT_EQ(WEXITSTATUS(holder.Wait()), 1);
    }
    hold.Release();
    Holder holder(root_.Path(), lockName_, 5000);
    EXPECT_EQ(holder.Line(), "held") << "free for the other process after our release";
}

}  // namespace
