// What SCANSIM and SCANSIM_TRANSCRIPT give a fresh process, and the udev rule the build generates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/usb/Usb.h"
#include "tests/platform/usb/UsbTestUtil.h"

namespace usb = platform::usb;

namespace {

// Starts the probe program as a fresh process with a chosen environment and compares its exit
// code, stdout and stderr with exact text, since the settings under test are taken from a
// process's environment. RunProbe gathers the three results in a ProbeRun, whose exit code stays
// -1 when the probe did not start or did not exit normally. The last test starts no process and
// checks the text of the generated udev rule instead.
struct ProbeRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Looks beside the running test binary, so the result does not depend on the working directory;
// both programs must be built into the same folder.
std::string ProbePath()
{
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "platform_usb_env_probe").string();
}

// Runs the probe with only the given environment; kills it when it outlives the watchdog.
ProbeRun RunProbe(const std::string& mode, const std::vector<std::string>& environment)
{
    ProbeRun run;
    int out[2];
    // Close-on-exec keeps the two pipe ends out of the probe, which gets just the copy that dup2
    // puts on its stdout.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return run;
    // Stderr goes to a file, so there is one pipe to drain and the probe cannot block on a second
    // one that nobody reads.
    usbtest::TempDir errDir;
    const std::string errFile = errDir / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string probe = ProbePath();
    std::vector<char*> argv{const_cast<char*>(probe.c_str()), const_cast<char*>(mode.c_str()), nullptr};
    std::vector<char*> envp;
    // These are pointers into the caller's strings, which must stay alive until the spawn below.
    for (const std::string& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    // posix_spawn finds the end of the list by this null, as it does for argv.
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent's write end is closed right after this; while it stayed open, the read loop would
    // never see the end of the pipe.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ADD_FAILURE() << "cannot start " << probe;
        return run;
    }
    // The pipe ends when the probe exits; a probe that hangs is killed at the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        // Worked out anew in each round, so a probe that keeps printing small pieces does not push
        // the deadline back.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        // The time left is tested before the call because poll takes a negative time-out as wait
        // without limit. A result of 0 means the time ran out.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "the probe hung";
            break;
        }
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        // 0 is the end of the pipe; a read error also ends the loop, keeping what arrived so far.
        if (n <= 0)
            break;
        run.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A probe killed by a signal, the watchdog's included, did not exit normally and gives -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read after waitpid, when the probe has written all it will, and while errDir still keeps the
    // folder.
    std::ifstream err(errFile);
    std::stringstream text;
    text << err.rdbuf();
    run.err = text.str();
    return run;
}

// The listing of the SCANSIM device with the build's ids and the given instance.
std::string ConfiguredListing(const char* instance)
{
    // Needs at least one configured id.
    const usb::UsbId id = usb::ConfiguredIds()[0];
    char line[256];
    // The ids are printed as four lower-case hex digits, so 0x1A2B becomes 1a2b. The newline
    // belongs to the text because the probe ends each path with one.
    std::snprintf(line, sizeof line, "\\\\?\\usb#vid_%04x&pid_%04x#%s#{6bdd1fc6-810f-11d0-bec7-08002be2092f}\n",
                  id.vendorId, id.productId, instance);
    return line;
}

TEST(Environment, ScanSimGivesEveryProcessOneDevice)
{
    struct Case {
        std::string scansim;
        std::string listed;
        std::string err;
        const char* fault;
    } cases[] = {
        {"SCANSIM=1", ConfiguredListing("SCANSIM0001"), "", "the device takes the build's ids and the default serial"},
        {"SCANSIM=1,vid=1a2b,pid=3c4d,serial=ENV42",
         R"(\\?\usb#vid_1a2b&pid_3c4d#ENV42#{6bdd1fc6-810f-11d0-bec7-08002be2092f})"
         "\n",
         "", "options choose ids and serial"},
        {"SCANSIM=1,sheets=3,multifeed=2", ConfiguredListing("SCANSIM0001"), "", "sheets and events"},
        {"SCANSIM=1,,=,bogus,nvm=9,serial=G", "",
         "SCANSIM: option '=' is not key=value\nSCANSIM: option 'bogus' is not key=value\n"
         "SCANSIM: nvm must be 1 or 2\n",
         "garbage options are reported once each and no device appears"},
        {"SCANSIM=yes", "", "SCANSIM: 'yes' is not 1 or 1,key=value,...\n", "a word is reported"},
        {"SCANSIM=1,foo=bar", "", "SCANSIM: unknown key 'foo'\n", "an unknown key is reported"},
        {"SCANSIM=0", "", "", "0 is off, without a report"},
    };
    for (const Case& c : cases) {
        const ProbeRun run = RunProbe("list", {c.scansim});
        // A rejected setting is no failure of the probe: it lists nothing and still exits with 0.
        EXPECT_EQ(run.exitCode, 0) << c.fault;
        EXPECT_EQ(run.out, c.listed) << c.fault;
        EXPECT_EQ(run.err, c.err) << c.fault;
    }
}

TEST(Environment, TheSettingsErrorsCanBeFetchedForTheLog)
{
    // Two wrong options in one setting, to show that the first error does not hide the second.
    const ProbeRun run = RunProbe("errors", {"SCANSIM=1,nvm=3,speed=480"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "SCANSIM: nvm must be 1 or 2\nSCANSIM: speed must be low, full, high, super or 0 to 3\n");
    EXPECT_EQ(run.err, run.out) << "and they were written once to stderr";
    EXPECT_EQ(RunProbe("errors", {"SCANSIM=1"}).out, "") << "a good setting has none";
}

TEST(Environment, TranscriptLinesAreAppendedByEachProcess)
{
    usbtest::TempDir dir;
    const std::string file = dir / "scansim.txt";
    const std::vector<std::string> environment{"SCANSIM=1,serial=T1", "SCANSIM_TRANSCRIPT=" + file};
    for (int i = 0; i < 2; ++i) {
        const ProbeRun run = RunProbe("reserve", environment);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, "ok ok ok 123400\n");
    }
    // What one run leaves behind. The OUT line has all 12 bytes of the probe's block: the three it
    // sets and nine zeros.
    const std::vector<std::string> once{
        "IN CTRL c0 04 0000 1234 123400",
        "OUT CTRL 40 04 0000 0000 e61234000000000000000000",
        "IN BULK 123400",
    };
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(usbtest::ReadLines(file), twice) << "the second process must append, not replace";
}

TEST(Environment, TheUdevRuleGrantsTheSeatAccessToTheConfiguredIds)
{
    // The path comes from the build as a macro, so the generated file itself is read.
    std::ifstream in(SCANDRV_UDEV_RULE);
    ASSERT_TRUE(in) << SCANDRV_UDEV_RULE;
    std::stringstream text;
    text << in.rdbuf();
    const std::string rule = text.str();
    for (const usb::UsbId& id : usb::ConfiguredIds()) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"%04x\", "
                      "ATTR{idProduct}==\"%04x\", TAG+=\"uaccess\"\n",
                      id.vendorId, id.productId);
        EXPECT_NE(rule.find(line), std::string::npos) << rule;
    }
    EXPECT_EQ(rule.find("MODE"), std::string::npos) << "access goes through the seat ACL, never a file mode";
    EXPECT_EQ(rule.find("0666"), std::string::npos);
}

}  // namespace
