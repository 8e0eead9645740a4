// TLSetParameter on a simulated scanner: version refusal, the check and the stored caller's copy,
// the IR/UV swap, the log of the fields, the behaviour during a job and the device lock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "include/TLDrv.h"
#include "lld/device/IoLock.h"
#include "test_parameter_device.h"

namespace {

using paramtest::OpenedScanner;

ScanParameter ColorRecord()
{
    ScanParameter p{};
    p.Version = 200;
    p.Size = sizeof p;
    p.BaseRes = 300;
    p.Width = 2550;
    p.Length = 3300;
    p.XRes = 300;
    p.YRes = 300;
    p.PixelNum = 2552;
    p.LineNum = 3300;
    p.BytesPerLine = 2552 * 3;
    p.ScanMode = 4;
    p.ScanMethod = 1;
    p.BitsPerPixel = 24;
    p.CtrlMode = 5;
    return p;
}

// Compares whole records byte by byte, so bytes that belong to no named field count too, and a
// field added later is covered without a change here.
bool Same(const ScanParameter& a, const ScanParameter& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool Contains(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

class SetParameter : public ::testing::Test {
protected:
    // The lock timeout outlives a single test, and two tests shorten it to 50 ms. Restoring it
    // here works even when an ASSERT ends a test early, so later tests do not inherit the short
    // wait.
    void TearDown() override { SetIoLockTimeoutMs(kDefaultIoLockTimeoutMs); }
};

}  // namespace

TEST_F(SetParameter, RecordOfAnotherVersionIsRefusedAndNotStored)
{
    OpenedScanner s(paramtest::ModelConfig());
    ASSERT_TRUE(s.Opened());
    const ScanParameter before = s.Context().pScanner->APScanParameter();
    // The neighbours on both sides of 200 show that an exact match is wanted, not a minimum or
    // maximum version.
    for (uint16_t version : {201, 199, 0}) {
        ScanParameter p = ColorRecord();
        p.Version = version;
        // Taken anew for each version, so the lines found come from this call and not from the
        // round before.
        const size_t mark = s.LogMark();
        EXPECT_EQ(TLSetParameter(paramtest::kCallerId, s.Handle(), &p), TL_ERR_INVALID) << version;
        const std::string log = s.LogSince(mark);
        EXPECT_TRUE(Contains(log, "Not support version = " + std::to_string(version) + "\r\n")) << log;
        EXPECT_TRUE(Contains(log, "<= TLSetParameter ret=-2005")) << log;
        EXPECT_TRUE(Same(s.Context().pScanner->APScanParameter(), before)) << "version " << version << " was stored";
    }
}

TEST_F(SetParameter, AcceptedRecordIsStoredAndLogged)
{
    OpenedScanner s(paramtest::ModelConfig());
    ASSERT_TRUE(s.Opened());
    // Commands() reads the transcript since the last clear, so clearing it here leaves out traffic
    // from opening the device.
    s.Sim().clearTranscript();
    const ScanParameter p = ColorRecord();
    const size_t mark = s.LogMark();
    ASSERT_EQ(TLSetParameter(paramtest::kCallerId, s.Handle(), &p), TL_OK);
    EXPECT_TRUE(Same(s.Context().pScanner->APScanParameter(), p));
    EXPECT_TRUE(s.Commands().empty()) << "nothing is sent to the device before the job";
    const std::string log = s.LogSince(mark);
    const std::string handle = std::to_string(*s.Handle());
    // The elements are spelled as std::string because a loop over a braced list needs one common
    // type. Contains ignores position, so this list checks presence and the comparison after it
    // checks order.
    for (const std::string& line : {
             "=> TLSetParameter -------> HDevice = " + handle + "\r\n",
             std::string("======= User set parameter version = 200 =======\r\n"),
             std::string("======= Union version = 200 =======\r\n"),
             std::string("AP.ScanParameter.XRes    = 300\r\n"),
             std::string("AP.ScanParameter.LineNum = 3300\r\n"),
             std::string("AP.ScanParameter.ScanMode = 0x4\r\n"),
             std::string("AP.ScanParameter.CtrlMode = 0x5\r\n"),
             std::string("\t\t\t// Bit 2 : 0-off , 1-continuous\r\n"),
             std::string("\t\t\t// Bit 1 : 0-to EOP , 1-fix\r\n"),
             std::string("\t\t\t// Bit 0 : 0-batch , 1-page\r\n"),
             std::string("AP.ScanParameter.ExtParam4 = 0x0\r\n"),
             std::string("<= TLSetParameter ret=0\r\n"),
         })
        EXPECT_TRUE(Contains(log, line)) << "missing " << line << " in\n" << log;
    EXPECT_LT(log.find("AP.ScanParameter.Version"), log.find("AP.ScanParameter.ExtParam0")) << "fields in record order";
}

TEST_F(SetParameter, RecordThatFailsTheCheckStaysStored)
{
    // Callers read their copy back after a refusal, so it is kept.
    OpenedScanner s(paramtest::ModelConfig());
    ASSERT_TRUE(s.Opened());
    struct Case {
        const char* what;
        void (*change)(ScanParameter&);
        const char* message;
    } cases[] = {
        {"no such mode", [](ScanParameter& p) { p.ScanMode = 8; }, "Unknown scan mode"},
        {"above the model's 600 dpi", [](ScanParameter& p) { p.XRes = p.YRes = 1200; },
         "Resolution exceed device's Maxmum resolution"},
        {"flatbed on a feeder-only model", [](ScanParameter& p) { p.ScanMethod = 0; },
         "Device does not support this scan method"},
        {"lineart off the model's 8-pixel bound",
         [](ScanParameter& p) {
             // The boundary is the only fault here: lineart at one bit is a valid pair, and 1001
             // is 125 x 8 + 1.
             p.ScanMode = 0;
             p.BitsPerPixel = 1;
             p.PixelNum = 1001;
         },
         "Pixel boundary is error"},
    };
    for (const Case& c : cases) {
        ScanParameter p = ColorRecord();
        c.change(p);
        const size_t mark = s.LogMark();
        EXPECT_EQ(TLSetParameter(paramtest::kCallerId, s.Handle(), &p), TL_ERR_INVALID) << c.what;
        // Compared with the refused record itself, not with the one stored before it. A version
        // refusal differs: it leaves the old copy in place.
        EXPECT_TRUE(Same(s.Context().pScanner->APScanParameter(), p)) << c.what;
        EXPECT_TRUE(Contains(s.LogSince(mark), std::string("Check Scan Parameter error = ") + c.message + "\r\n"))
            << c.what << "\n"
            << s.LogSince(mark);
    }
}

TEST_F(SetParameter, UvWithIrIsStoredAsIrWithUv)
{
    scansim::Config config = paramtest::ModelConfig();
    // Both channels are needed, since IR with UV is refused if either is absent. They are set
    // before the scanner is built because the simulator receives its configuration in the
    // constructor.
    config.model->channels = scansim::channel::kInfrared | scansim::channel::kUltraviolet;
    OpenedScanner s(config);
    ASSERT_TRUE(s.Opened());
    ScanParameter p = ColorRecord();
    // Form 8 adds IR to image type 7, which is UV. Form 9 with type 6 names the same two channels
    // the other way round, so 0x8000007 is stored as 0x9000006.
    p.ScanMode = 0x8000007;
    p.BitsPerPixel = 8;
    const size_t mark = s.LogMark();
    EXPECT_EQ(TLSetParameter(paramtest::kCallerId, s.Handle(), &p), TL_OK);
    // The unary plus passes a plain value, not a reference to a field inside the packed record.
    EXPECT_EQ(+s.Context().pScanner->APScanParameter().ScanMode, 0x9000006u);
    const std::string log = s.LogSince(mark);
    EXPECT_TRUE(Contains(log, " Set UV+IR as IR+UV !!\r\n")) << log;
    EXPECT_TRUE(Contains(log, "AP.ScanParameter.ScanMode = 0x9000006\r\n")) << log;
}

TEST_F(SetParameter, DuringAJobNothingIsStoredAndNoLockIsTaken)
{
    OpenedScanner s(paramtest::ModelConfig());
    ASSERT_TRUE(s.Opened());
    const ScanParameter stored = ColorRecord();
    ASSERT_EQ(TLSetParameter(paramtest::kCallerId, s.Handle(), &stored), TL_OK);

    // The job holds the lock; an export that tried to take it would fail with -2000.
    SetIoLockTimeoutMs(50);
    DeviceContext& c = s.Context();
    // The test stages a running job by hand: it takes the lock, keeps the hold in the context, and
    // then sets the flag that makes TLSetParameter bypass storing.
    c.JobLockHold = c.pIoObject->IoLockStart();
    ASSERT_TRUE(c.JobLockHold);
    c.blJobActive = true;

    ScanParameter other = stored;
    other.XRes = other.YRes = 200;
    size_t mark = s.LogMark();
    // The call still returns TL_OK; that the record differs from the stored one is told only in
    // the log.
    EXPECT_EQ(TLSetParameter(paramtest::kCallerId, s.Handle(), &other), TL_OK);
    EXPECT_TRUE(Same(c.pScanner->APScanParameter(), stored)) << "a record given during a job is never applied";
    EXPECT_TRUE(Contains(s.LogSince(mark),
                         "WARNING: AP transfer different scan parameter, we afread it will make "
                         "error in the next steps.\r\n"));

    mark = s.LogMark();
    EXPECT_EQ(TLSetParameter(paramtest::kCallerId, s.Handle(), &stored), TL_OK);
    EXPECT_TRUE(Contains(s.LogSince(mark), "AP transfer same scan parameter, we bypass it\r\n"));

    ScanParameter failing = stored;
    failing.ScanMode = 8;
    EXPECT_EQ(TLSetParameter(paramtest::kCallerId, s.Handle(), &failing), TL_OK) << "not checked during a job";
    EXPECT_TRUE(c.JobLockHold.Held()) << "the job keeps its hold";
    // Ends the staged job before s goes out of scope, since its destructor terminates the driver.
    c.blJobActive = false;
    c.JobLockHold.Release();
}

TEST_F(SetParameter, OutsideAJobTheDeviceLockIsTaken)
{
    OpenedScanner s(paramtest::ModelConfig());
    ASSERT_TRUE(s.Opened());
    // Keeps the expected timeout short, so the refused call below waits 50 ms and not the default
    // time.
    SetIoLockTimeoutMs(50);
    DeviceContext& c = s.Context();
    c.CallerLockHold = c.pIoObject->IoLockStart();
    ASSERT_TRUE(c.CallerLockHold);
    const ScanParameter before = c.pScanner->APScanParameter();
    const ScanParameter p = ColorRecord();
    EXPECT_EQ(TLSetParameter(paramtest::kCallerId, s.Handle(), &p), TL_ERR_LOCK_TIMEOUT);
    EXPECT_TRUE(Same(c.pScanner->APScanParameter(), before)) << "nothing stored without the lock";
    EXPECT_TRUE(c.CallerLockHold.Held()) << "another's hold is not ended";
    c.CallerLockHold.Release();
    // The same record now passes, so the held lock was the only reason for the refusal above.
    EXPECT_EQ(TLSetParameter(paramtest::kCallerId, s.Handle(), &p), TL_OK);
    EXPECT_FALSE(c.pIoObject->IoLockHeld()) << "the export released its own hold";
}

TEST_F(SetParameter, BadArguments)
{
    OpenedScanner s(paramtest::ModelConfig());
    ASSERT_TRUE(s.Opened());
    const ScanParameter p = ColorRecord();
    // A handle that no opened device has. A valid pointer to an unknown handle gives
    // TL_ERR_NO_DEVICE, while a null pointer gives TL_ERR_INVALID.
    int32_t unknown = 99;
    EXPECT_EQ(TLSetParameter(paramtest::kCallerId, &unknown, &p), TL_ERR_NO_DEVICE);
    EXPECT_EQ(TLSetParameter(paramtest::kCallerId, nullptr, &p), TL_ERR_INVALID);
    EXPECT_EQ(TLSetParameter(paramtest::kCallerId, s.Handle(), nullptr), TL_ERR_INVALID);
}

TEST_F(SetParameter, HexDumpStopsAtTheRecord)
{
    // A Size word larger than the record must not make the dump read past it (ASan would see it).
    OpenedScanner s(paramtest::ModelConfig());
    ASSERT_TRUE(s.Opened());
    // Allocated alone on the heap, so a read beyond its 116 bytes leaves the block and does not
    // land in other stack data.
    auto record = std::make_unique<ScanParameter>(ColorRecord());
    record->Size = 0xFFFF;
    const size_t mark = s.LogMark();
    EXPECT_EQ(TLSetParameter(paramtest::kCallerId, s.Handle(), record.get()), TL_OK);
    const std::string log = s.LogSince(mark);
    // 116 is 0x74, so the row at 0070 holds the last four bytes, and a row at 0080 would lie
    // wholly past the record.
    EXPECT_TRUE(Contains(log, "0070 : ")) << log;
    EXPECT_FALSE(Contains(log, "0080 : ")) << log;
}
