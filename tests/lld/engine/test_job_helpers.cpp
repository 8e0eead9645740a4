// The job helpers: trimmed mean and coefficient code against values worked out by hand, the job
// status, colour matrix and gamma blocks against hand-written bytes on a scripted transport, the
// host test in chosen folders, and Gcd and Lcm.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "include/TLDrv.h"
#include "lld/engine/JobHelpers.h"
#include "tests/lld/device/TestSupport.h"
#include "tests/lld/engine/test_engine_device.h"

namespace {

using enginetest::Bytes;
using enginetest::ExpectTyped;
using enginetest::kReadOp;
using enginetest::kSendOp;
using enginetest::ScriptedDevice;

// The expected values pin integer division as well as the trimming: (4 + 9) / 2 gives 6, and (1 +
// 2 + 100) / 3 gives 34.
TEST(TrimmedMean, CaseTable)
{
    // 30 samples: the first 29 are 1 to 29 in a scrambled order, the last 1000. t = 9, h = 4: the
    // 4 smallest (1-4) and the 5 largest of the first 29 (25-29) go; 5..24 (sum 290) and the last
    // sample stay: (290 + 1000) / 21 = 61.
    std::vector<uint16_t> thirty = {17, 3, 29, 8, 22, 1, 14, 26, 5, 11, 20, 28, 2, 16, 9,
                                    24, 13, 4, 27, 7, 19, 12, 25, 6, 18, 10, 23, 15, 21, 1000};
    struct {
        const char* fault;
        std::vector<uint16_t> samples;
        uint16_t mean;
    } cases[] = {
        {"no samples must give 0, not read before the buffer", {}, 0},
        {"one sample is its own mean", {7}, 7},
        {"two samples trim nothing", {4, 9}, 6},
        {"three samples trim nothing: the last is averaged though largest", {1, 2, 100}, 34},
        {"four samples drop the largest of the first three: (10 + 20 + 30) / 3", {10, 50, 20, 30}, 20},
        {"thirty samples: the last sample is never trimmed", thirty, 61},
        {"full-scale samples do not overflow the sum", std::vector<uint16_t>(255, 0xFFFF), 0xFFFF},
    };
    // The loop variable is not const because TrimmedMean reorders the buffer it is given. Each
    // case owns its vector, so `thirty` itself stays in the order written above.
    for (auto& c : cases)
        EXPECT_EQ(TrimmedMean(c.samples.data(), static_cast<uint32_t>(c.samples.size())), c.mean) << c.fault;
}

TEST(TrimmedMean, MovesTheTrimmedValuesToTheFront)
{
    // Seven samples: t = 2, h = 1: the smallest goes to place 0, the largest of the rest to place 1.
    std::vector<uint16_t> s = {40, 10, 70, 20, 60, 30, 5};
    // The last sample, 5, is the smallest of all seven, yet it stays in the sum because only the
    // first six compete for trimming. The sum is 155 and the mean 31.
    EXPECT_EQ(TrimmedMean(s.data(), 7), (20 + 30 + 40 + 60 + 5) / 5);
    // The reordering is checked, not just the mean: a change that sorted a copy would still return
    // 31 but fail here and on the next line.
    EXPECT_EQ(s[0], 10);
    EXPECT_EQ(s[1], 70);
}

// A code holds thousandths in bits 0-9, the integer part modulo 4 in bits 10-11 and the sign in
// bit 12. So -3.5 is 1000h + C00h + 1F4h = 1DF4h, sent high byte first.
TEST(EncodeMatrixCoefficient, WireBytesCaseTable)
{
    struct {
        const char* fault;
        double x;
        uint8_t wire[2];
    } cases[] = {
        {"-0.5: sign bit 1000h | 500 thousandths = 11F4h", -0.5, {0x11, 0xF4}},
        {"1: integer part in bits 10-11", 1.0, {0x04, 0x00}},
        {"0: all clear", 0.0, {0x00, 0x00}},
        {"0.299: 299 = 12Bh", 0.299, {0x01, 0x2B}},
        {"2.9999: thousandths cut, not rounded: 800h | 999", 2.9999, {0x0B, 0xE7}},
        {"5.25: integer part modulo 4: 400h | 250", 5.25, {0x04, 0xFA}},
        {"-3.5: 1000h | C00h | 500", -3.5, {0x1D, 0xF4}},
    };
    for (const auto& c : cases) {
        // The returned number is already in wire order in memory. On a little-endian host the code
        // 012Bh therefore comes back as the number 2B01h, so the value must not be compared with
        // the code directly.
        const uint16_t code = EncodeMatrixCoefficient(c.x);
        uint8_t bytes[2];
        // Copying the bytes out checks what would go on the wire, whatever the byte order of the
        // host.
        std::memcpy(bytes, &code, 2);
        EXPECT_EQ(bytes[0], c.wire[0]) << c.fault;
        EXPECT_EQ(bytes[1], c.wire[1]) << c.fault;
    }
}

// Zero operands have fixed results: the Gcd with zero is the other number, and the Lcm is 0. The
// last pair guards against overflow: 65536 * 98304 does not fit in 32 bits although the Lcm,
// 196608, does, so the division by the Gcd must come before a 32-bit multiplication.
TEST(GcdLcm, CaseTable)
{
    struct {
        uint32_t a, b, gcd, lcm;
    } cases[] = {
        {12, 18, 6, 36}, {18, 12, 6, 36}, {7, 13, 1, 91}, {0, 5, 5, 0}, {7, 0, 7, 0},
        {0, 0, 0, 0},  // no division by the zero divisor
        {260400, 2, 2, 260400}, {65536, 98304, 32768, 196608},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Gcd(c.a, c.b), c.gcd) << c.a << ", " << c.b;
        EXPECT_EQ(Lcm(c.a, c.b), c.lcm) << c.a << ", " << c.b;
    }
}

// Job status replies, as the device sends them: byte 4 is the status.
Bytes Status(uint8_t status) { return Bytes{0, 0, 0, 5, status}; }

// Status 1 is ready, 0 is no job, and another value such as 2 is not ready. Only status 0 together
// with the request bit leads to a second exchange, and even when that send succeeds the result is
// still TL_ERR_NO_JOB.
TEST(CheckJobStatus, CaseTable)
{
    devtest::InquiryPage withRequest;
    // Bit 20h of inquiry byte 88 is what permits the job request; the default page used by the
    // other cases leaves it clear.
    withRequest.Set(88, 0x20);
    struct {
        const char* fault;
        bool requestBit;
        // The outcomes are handed out in order, one per exchange; an empty outcome stands for a
        // send that succeeds.
        std::vector<devtest::Outcome> script;
        int32_t result;
        size_t exchanges;
        bool requestSent;
    } cases[] = {
        {"ready must succeed after one read", false, {{TL_OK, 0, Status(1)}}, TL_OK, 1, false},
        {"no job without the request bit sends nothing", false, {{TL_OK, 0, Status(0)}}, TL_ERR_NO_JOB, 1, false},
        {"no job with the request bit sends the request", true, {{TL_OK, 0, Status(0)}, {}}, TL_ERR_NO_JOB, 2, true},
        {"a failed request carries its code", true, {{TL_OK, 0, Status(0)}, {TL_ERR_DEVICE_SENSE}},
         TL_ERR_DEVICE_SENSE, 2, true},
        {"any other status is not ready", true, {{TL_OK, 0, Status(2)}}, TL_ERR_NOT_READY, 1, false},
        {"a failed read carries its code", false, {{TL_ERR_NO_DEVICE}}, TL_ERR_NO_DEVICE, 1, false},
    };
    for (const auto& c : cases) {
        ScriptedDevice device({}, c.requestBit ? withRequest : devtest::InquiryPage());
        device.io->script.assign(c.script.begin(), c.script.end());
        EXPECT_EQ(CheckJobStatus(device.context), c.result) << c.fault;
        // The stored last error must follow the result on success and on failure alike, including
        // the no-job and not-ready results, where the transfer itself went well.
        EXPECT_EQ(device.context.lLastIoError.load(), c.result) << c.fault;
        // This has to be an ASSERT: the checks below index the exchange list, which would be read
        // out of range if an exchange were missing.
        ASSERT_EQ(device.io->exchanges.size(), c.exchanges) << c.fault;
        ExpectTyped(device.io->exchanges[0], kReadOp, 0x00A0, 5, c.fault);
        if (c.requestSent) {
            ExpectTyped(device.io->exchanges[1], kSendOp, 0x00A0, 5, c.fault);
            // Byte 3 is the block length, 5. The request differs from a status reply in byte 2,
            // which is 1 here.
            EXPECT_EQ(device.io->exchanges[1].written, (Bytes{0x00, 0x00, 0x01, 0x05, 0x01})) << c.fault;
        }
    }
}

// Builds a 300 dpi page in which only the mode, filter and depth vary. The line length follows the
// depth: 2552 bytes at 8 bits, 7656 at 24.
ScanParameter Mode(uint32_t scanMode, uint8_t colorFilter = 0, uint8_t bits = 8)
{
    // The braces zero the fields not set below, so that no case depends on leftover memory.
    ScanParameter p{};
    p.Version = 200;
    p.XRes = p.YRes = 300;
    p.Width = 2550;
    p.Length = 3300;
    p.PixelNum = 2552;
    p.LineNum = 3300;
    p.BitsPerPixel = bits;
    p.BytesPerLine = 2552 * bits / 8;
    p.ScanMode = scanMode;
    p.ScanMethod = 1;
    p.ColorFilter = colorFilter;
    return p;
}

// The block is a 3 by 3 matrix, row by row, with two bytes per coefficient, hence 18 bytes.
// Fractions are cut to thousandths: -0.4187 becomes 418 = 1A2h, and with the sign bit 11A2h.
TEST(SendColorMatrix, BlocksByHand)
{
    // Codes of the default weights: 0.299 012Bh, 0.587 024Bh, 0.114 0072h; YCC rows 0.701 / 1.402 =
    // 0.5 01F4h, -0.587 / 1.402 = -0.4187 11A2h, -0.114 / 1.402 = -0.0813 1051h, -0.299 / 1.772 =
    // -0.1687 10A8h, -0.587 / 1.772 = -0.3313 114Bh, 0.886 / 1.772 = 0.5 01F4h.
    const Bytes gray = {0x01, 0x2B, 0x02, 0x4B, 0x00, 0x72, 0x01, 0x2B, 0x02, 0x4B,
                        0x00, 0x72, 0x01, 0x2B, 0x02, 0x4B, 0x00, 0x72};
    // 1.0 encodes as 0400h, so the diagonal falls on bytes 0, 8 and 16.
    const Bytes identity = {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00};
    const Bytes ycc = {0x01, 0x2B, 0x02, 0x4B, 0x00, 0x72, 0x01, 0xF4, 0x11,
                       0xA2, 0x10, 0x51, 0x10, 0xA8, 0x11, 0x4B, 0x01, 0xF4};
    struct {
        const char* fault;
        // The filter case shares the gray mode with the first case, which shows that a filter
        // takes precedence over the gray weights.
        ScanParameter parameter;
        Bytes block;
    } cases[] = {
        {"gray: the weights in every row", Mode(TL_SCANMODE_GRAY), gray},
        {"raw colour: identity", Mode(TL_SCANMODE_COLOR, 0, 24), identity},
        {"a colour filter: identity", Mode(TL_SCANMODE_GRAY, 2), identity},
        {"YCC transfer form 01: luma and the two chroma rows", Mode(0x01000004, 0, 24), ycc},
        {"YCC transfer form 02 likewise", Mode(0x02000004, 0, 24), ycc},
    };
    for (const auto& c : cases) {
        // A fresh device for each case makes exchange 0 the send of that case and not of an
        // earlier one.
        ScriptedDevice device;
        device.SetParameters(c.parameter);
        EXPECT_EQ(SendColorMatrix(device.context), TL_OK) << c.fault;
        ASSERT_EQ(device.io->exchanges.size(), 1u) << c.fault;
        ExpectTyped(device.io->exchanges[0], kSendOp, 0x0083, 18, c.fault);
        EXPECT_EQ(device.io->exchanges[0].written, c.block) << c.fault;
    }

    ScriptedDevice failing;
    failing.SetParameters(Mode(TL_SCANMODE_GRAY));
    failing.io->script.push_back({TL_ERR_ABORTED});
    EXPECT_EQ(SendColorMatrix(failing.context), TL_ERR_ABORTED) << "a failed send must carry its code";
}

// Stored table k holds 10h + k in every byte, so that a block names the table it came from.
uint8_t TableMark(uint32_t k, uint32_t) { return static_cast<uint8_t>(0x10 + k); }

// The choice of tables depends on mode, filter and capabilities together. Tables 1 to 3 are the
// channel tables and table 4 the rear one; a single-block send names the channel as filter minus
// 1, so filter 3 goes to channel 2.
TEST(SendGammaTables, SendsCaseTable)
{
    using Sends = std::vector<std::pair<uint32_t, uint8_t>>;  // (stored table, channel byte)
    // The pairs are compared in order, so the channel sequence 0, 1, 2 is part of what is tested.
    const Sends rgb = {{1, 0}, {2, 1}, {3, 2}};
    const Sends rear = {{4, 0}, {4, 1}, {4, 2}};
    struct {
        const char* fault;
        // With capability 43 the rear table serves colour and filtered gray; capability 6 has that
        // effect on the YCC case. Without either, the YCC case falls back to the three channel
        // tables.
        std::initializer_list<uint8_t> capabilities;
        ScanParameter parameter;
        Sends sends;
    } cases[] = {
        {"colour sends the three channel tables", {}, Mode(TL_SCANMODE_COLOR, 0, 24), rgb},
        {"gray without a filter sends the three channel tables", {}, Mode(TL_SCANMODE_GRAY), rgb},
        {"JPEG colour is in the colour set", {}, Mode(0x04000004, 0, 24), rgb},
        {"filter 2 without capability 27: one block, table 2, channel 1", {}, Mode(TL_SCANMODE_GRAY, 2), {{2, 1}}},
        {"filter 3 with capability 27: table 3 to every channel", {27}, Mode(TL_SCANMODE_GRAY, 3),
         {{3, 0}, {3, 1}, {3, 2}}},
        {"YCC with capability 6: the rear all-channel table", {6}, Mode(0x02000004, 0, 24), rear},
        {"YCC without capability 6 is colour", {}, Mode(0x01000004, 0, 24), rgb},
        {"capability 43 and colour: the rear all-channel table", {43}, Mode(TL_SCANMODE_COLOR, 0, 24), rear},
        {"capability 43 and filter 1: one block, channel 0", {43}, Mode(TL_SCANMODE_GRAY, 1), {{4, 0}}},
        {"capability 43 and filter 3: one block, channel 2", {43}, Mode(TL_SCANMODE_GRAY, 3), {{4, 2}}},
    };
    for (const auto& c : cases) {
        ScriptedDevice device(c.capabilities);
        device.SetParameters(c.parameter);
        device.SetGammaTables(kGammaHeadSize8, TableMark);
        EXPECT_EQ(SendGammaTables(device.context), TL_OK) << c.fault;
        // An exact count also catches extra blocks, such as a filtered scan that still sends all
        // three channels.
        ASSERT_EQ(device.io->exchanges.size(), c.sends.size()) << c.fault;
        for (size_t i = 0; i < c.sends.size(); ++i) {
            const auto& e = device.io->exchanges[i];
            ExpectTyped(e, kSendOp, 0x0081, 264, c.fault);
            // The head is 8 bytes. Bytes 3 and 4 give the length of the whole block, head
            // included, high byte first: 0108h = 264. Byte 6 is the channel.
            Bytes expected = {0x00, 0x00, 0x01, 0x01, 0x08, 0x00, c.sends[i].second, 0x08};
            // Fills the 256 table bytes after the head with the mark of the expected table, for
            // example 12h for table 2. A right channel byte with the wrong table therefore still
            // fails.
            expected.resize(264, static_cast<uint8_t>(0x10 + c.sends[i].first));
            EXPECT_EQ(e.written, expected) << c.fault << ", send " << i;
        }
    }
}

TEST(SendGammaTables, BlockFormsAndFailures)
{
    {
        // 16-bit tables: 512 table bytes, length 520 = 0208h; the table is sent as stored.
        ScriptedDevice device;
        // Filter 2 gives a single block, table 2 to channel 1, which keeps the expected bytes
        // short.
        device.SetParameters(Mode(TL_SCANMODE_GRAY, 2));
        // The bytes rise by one within the table, so swapping the two bytes of an entry would
        // show. A constant mark could not reveal that. Values wrap modulo 256: table 2 starts at
        // 32 and reaches 0 at index 224.
        device.SetGammaTables(kGammaHeadSize16, [](uint32_t k, uint32_t i) { return static_cast<uint8_t>(k * 16 + i); });
        EXPECT_EQ(SendGammaTables(device.context), TL_OK);
        ASSERT_EQ(device.io->exchanges.size(), 1u);
        ExpectTyped(device.io->exchanges[0], kSendOp, 0x0081, 520, "16-bit tables");
        Bytes expected = {0x00, 0x00, 0x01, 0x02, 0x08, 0x00, 0x01, 0x08};
        for (uint32_t i = 0; i < 512; ++i)
            expected.push_back(static_cast<uint8_t>(32 + i));
        EXPECT_EQ(device.io->exchanges[0].written, expected);
    }
    {
        ScriptedDevice device({33});
        device.SetParameters(Mode(TL_SCANMODE_GRAY, 2));
        device.SetGammaTables(kGammaHeadSize8, TableMark);
        EXPECT_EQ(SendGammaTables(device.context), TL_OK);
        ASSERT_EQ(device.io->exchanges.size(), 1u);
        const Bytes& written = device.io->exchanges[0].written;
        EXPECT_EQ(Bytes(written.begin(), written.begin() + 8), (Bytes{0, 0, 1, 1, 8, 0, 1, 8}))
            << "capability 33 complements the table, not the head";
        // Complementing turns 12h into EDh, and all 256 table bytes must change.
        EXPECT_EQ(Bytes(written.begin() + 8, written.end()), Bytes(256, 0xED)) << "table 2 (12h) complemented";
    }
    {
        ScriptedDevice device;
        device.SetParameters(Mode(TL_SCANMODE_COLOR, 0, 24));
        device.SetGammaTables(kGammaHeadSize8, TableMark);
        // Colour needs three sends. The third outcome is queued on purpose, so that stopping after
        // two comes from the error and not from a script that ran out.
        device.io->script = {{}, {TL_ERR_DEVICE_SENSE}, {}};
        EXPECT_EQ(SendGammaTables(device.context), TL_ERR_DEVICE_SENSE) << "the failed send's code";
        EXPECT_EQ(device.io->exchanges.size(), 2u) << "no send after a failed one";
    }
    {
        ScriptedDevice device;
        device.SetParameters(Mode(TL_SCANMODE_GRAY, 9));
        device.SetGammaTables(kGammaHeadSize8, TableMark);
        EXPECT_EQ(SendGammaTables(device.context), TL_ERR_INVALID) << "a filter beyond the stored tables";
        // The filter is rejected before anything is sent, so the device never receives part of a
        // gamma set.
        EXPECT_TRUE(device.io->exchanges.empty());
    }
    {
        ScriptedDevice device;
        // SetGammaTables is left out here. The check below accepts whichever error code is
        // returned, but no exchange may take place.
        device.SetParameters(Mode(TL_SCANMODE_GRAY));
        EXPECT_NE(SendGammaTables(device.context), TL_OK) << "no tables made: nothing to send";
        EXPECT_TRUE(device.io->exchanges.empty());
    }
}

// Changes the current folder for one scope.
class InFolder {
public:
    // The old folder is recorded in the initializer, before the body changes it. The current
    // folder belongs to the whole process, so scopes must nest and must not run on several threads
    // at once.
    explicit InFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path())
    {
        std::filesystem::create_directories(folder);
        std::filesystem::current_path(folder);
    }
    // Going back in the destructor also covers a scope that is left early.
    ~InFolder() { std::filesystem::current_path(previous_); }
    // A copy would restore the folder a second time, possibly after another scope had changed it.
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    std::filesystem::path previous_;
};

TEST(IsPlainHost, OnlyFromTheSystemFolder)
{
    // Declared before the folder scopes, so the process has left the temporary tree by the time
    // the root is destroyed.
    test_support::TempRoot root;
    ScriptedDevice device;
    const std::filesystem::path windows = std::filesystem::path(root.Path()) / "Windows";
    {
        InFolder in(windows / "System32");
        EXPECT_TRUE(IsPlainHost(device.context)) << "the system folder and a host that is not Leafdesk";
    }
    {
        // On a case-sensitive file system this is a separate folder created next to System32, so
        // the comparison must be on the path text and not on the identity of the folder.
        InFolder in(windows / "SYSTEM32");
        EXPECT_TRUE(IsPlainHost(device.context)) << "folders compare without regard to case";
    }
    {
        InFolder in(windows);
        EXPECT_FALSE(IsPlainHost(device.context)) << "the Windows folder is not the system folder";
    }
    {
        // Together with the parent folder above, this rules out a prefix match in either
        // direction: the whole path has to agree.
        InFolder in(windows / "System32" / "sub");
        EXPECT_FALSE(IsPlainHost(device.context)) << "a folder below the system folder";
    }
}

// Runs this test program as `program` with the current folder `folder` and only the probe test;
// the probe's exit code says what IsPlainHost returned there.
int RunProbe(const std::filesystem::path& program, const std::string& root, const std::filesystem::path& folder)
{
    // The filter keeps the child to one test; without it the child would run the whole program
    // again.
    const std::string filter = "--gtest_filter=IsPlainHost.NotForTheLeafdeskHost";
    const std::string rootSetting = "SCANDRV_ROOT=" + root;
    const std::string probeSetting = "K410_PLAIN_HOST_PROBE=" + folder.string();
    const std::string path = program.string();
    // posix_spawn wants pointers to non-const characters, hence the casts. They point into the
    // strings above, which must live until the call returns. Both arrays end with a null pointer.
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    // This list replaces the environment: the child gets these two settings and inherits nothing
    // else.
    char* envp[] = {const_cast<char*>(rootSetting.c_str()), const_cast<char*>(probeSetting.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawn returns an error number directly, so anything but 0 means that no child exists
    // to wait for.
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp) != 0)
        return -1;
    int status = 0;
    // A child ended by a signal has no exit code. It gives -1, which matches neither probe code
    // and so fails the caller's check.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Both codes differ from the 0 and 1 with which a GoogleTest run normally ends, so a child that
// never reached the probe cannot pass for an answer.
constexpr int kProbePlain = 10;
constexpr int kProbeNotPlain = 11;

TEST(IsPlainHost, NotForTheLeafdeskHost)
{
    // The test plays two parts. With the variable set it is the child and answers through its exit
    // code; without it, it is the parent that starts the children. Dropping this branch would make
    // each child spawn children of its own.
    if (const char* folder = std::getenv("K410_PLAIN_HOST_PROBE")) {
        // The probe: the host program whose name the parent chose, in the system folder.
        std::filesystem::current_path(folder);
        ScriptedDevice device;
        // Leaves at once, without returning to the test framework, so that the exit code is the
        // probe's and not the framework's.
        std::_Exit(IsPlainHost(device.context) ? kProbePlain : kProbeNotPlain);
    }
    // waitpid in RunProbe has no time limit of its own, so a hanging child would otherwise block
    // the run.
    test_support::Watchdog watchdog(std::chrono::seconds(60), "the host probes");
    test_support::TempRoot root;
    const std::filesystem::path system = std::filesystem::path(root.Path()) / "Windows" / "System32";
    // The folder must exist before the children start, because each one changes into it first.
    std::filesystem::create_directories(system);
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    // The same program under a name that holds "leafdesk" in another letter case; a hard link keeps
    // it cheap, a copy serves where links are refused.
    const std::filesystem::path leafdesk =
        self.parent_path() / ("K410-LeafDeskScan-" + std::to_string(::getpid()));
    // The second name lies beside the program itself, normally on the same file system as a hard
    // link requires, and carries the process id so that runs side by side do not collide.
    std::error_code ec;
    std::filesystem::create_hard_link(self, leafdesk, ec);
    if (ec) {
        // If the copy fails too, the test stops here, since there would be no second program to
        // run.
        ASSERT_TRUE(std::filesystem::copy_file(self, leafdesk, ec)) << ec.message();
    }
    // This is the control: the same program, root and folder as the next probe, so the name of the
    // executable is the only difference between the two answers.
    EXPECT_EQ(RunProbe(self, root.Path(), system), kProbePlain) << "this test program is a plain host";
    EXPECT_EQ(RunProbe(leafdesk, root.Path(), system), kProbeNotPlain) << "the Leafdesk host is not";
    // The probe checks above are EXPECTs, so this clean-up is reached even when they fail. The
    // error code overload keeps a failed removal from throwing.
    std::filesystem::remove(leafdesk, ec);
}

}  // namespace
