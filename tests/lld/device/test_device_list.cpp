// The device list: enumeration and matching into contexts, handles 1 to 127, look-ups, stopping
// every device, and the defaults of a new device context.
#include <gtest/gtest.h>

#include <jpeglib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lld/device/DeviceList.h"
#include "lld/device/DeviceStop.h"
#include "SimTransport.h"
#include "test_io_script.h"
#include "tests/support/TempRoot.h"

namespace {

using devtest::SimRecord;
using devtest::SimTransport;

// Drives DeviceList through IoClass callbacks that report simulated devices, and checks which of
// them become contexts and which handles they get. A Bus holds the simulators and their records;
// its Class() gives the list one callback that copies the records out and one that opens a
// transport for a record. Rows() supplies the model table that decides which records match. Both
// callbacks point back to the Bus, so it must outlive the list: it is a fixture member, while the
// lists are locals of the test bodies. Later tests cover the stop functions and the defaults of a
// context, including its JPEG tables.
constexpr uint16_t kVid = 0x1A2B;
constexpr uint16_t kPid = 0x3C4D;

std::unique_ptr<CScanner> MakeScanner() { return std::make_unique<CScanner>(); }

// Simulated devices on a bus that the test I/O class enumerates.
struct Bus {
    // The simulator is held by pointer so that its address stays the same when a later Attach
    // makes the vector grow.
    struct Device {
        std::unique_ptr<scansim::ScanSim> sim;
        DeviceRecord record;
    };
    std::vector<Device> devices;
    bool failCreate = false;

    void Attach(uint16_t vid, uint16_t pid, const std::string& serial)
    {
        // The path only has to tell devices apart, because CreateIo finds the simulator by it. The
        // ids go in as decimal (0x1A2B becomes 6699), and two devices with equal ids and serial
        // number would share a path, so CreateIo would open the first for both.
        const std::string path = "\\\\?\\usb#vid_" + std::to_string(vid) + "&pid_" + std::to_string(pid) + "#" + serial +
                                 "#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
        devices.push_back({std::make_unique<scansim::ScanSim>(), SimRecord(path, vid, pid, serial)});
    }

    IoClass Class()
    {
        IoClass c;
        c.GetDeviceList = [this](std::vector<DeviceRecord>& records) {
            for (const Device& d : devices)
                records.push_back(d.record);
            return true;
        };
        // A null result stands for a device that cannot be opened, whether by failCreate, by an
        // unknown path or by a failed InitializeDevice.
        c.CreateIo = [this](DeviceRecord& record) -> std::unique_ptr<IoObject> {
            if (failCreate)
                return nullptr;
            for (Device& d : devices) {
                if (std::string(d.record.szDevicePath) != record.szDevicePath)
                    continue;
                auto io = std::make_unique<SimTransport>(*d.sim);
                if (!io->InitializeDevice(record))
                    return nullptr;
                return io;
            }
            return nullptr;
        };
        return c;
    }
};

std::vector<DeviceFilter> Rows(ScannerFactory factory = MakeScanner)
{
    // The default-made second row is the end row; matching stops there.
    return {DeviceFilter(kInterfaceUsb, "Test", factory, kVid, kPid), DeviceFilter()};
}

class DeviceListTest : public ::testing::Test {
protected:
    testsupport::TempRoot root_;
    Bus bus_;
};

TEST_F(DeviceListTest, OneDeviceGetsHandleOneAndIsFoundByAddress)
{
    bus_.Attach(kVid, kPid, "SN0001");
    DeviceList list({bus_.Class()}, Rows());
    ASSERT_EQ(list.Count(), 1u);
    ASSERT_EQ(list.HandleEntries().size(), 1u);
    EXPECT_EQ(list.HandleEntries()[0].lHandle, 1);
    EXPECT_STREQ(list.HandleEntries()[0].szAddress, "usb:0x1A2B:0x3C4D:SN0001");
    EXPECT_STREQ(list.HandleEntries()[0].szName, "");

    DeviceContext* context = list.FindByHandle(1);
    ASSERT_NE(context, nullptr);
    EXPECT_NE(context->pIoObject, nullptr);
    EXPECT_NE(context->pScanner, nullptr);
    EXPECT_STREQ(context->stDeviceRecord.szSerialNumber, "SN0001");
    EXPECT_EQ(list.ContextAt(0), context);

    struct Case {
        const char* what;
        const char* text;
        bool found;
    } cases[] = {
        {"no text: the first device", nullptr, true},
        {"an empty text selects the first entry, whose name is empty", "", true},
        {"the address", "usb:0x1A2B:0x3C4D:SN0001", true},
        {"the address in another case", "USB:0x1a2b:0x3c4d:sn0001", true},
        {"another serial number", "usb:0x1A2B:0x3C4D:SN0002", false},
        {"a prefix of the address is not the address", "usb:0x1A2B:0x3C4D", false},
    };
    for (const Case& c : cases) {
        // Reset for each case, so that a 1 left by the case before cannot pass for a found handle.
        int32_t handle = 0;
        EXPECT_EQ(list.FindDeviceHandle(c.text, &handle), c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(handle, 1) << c.what;
        }
    }

    char address[256];
    list.GetDeviceAddress(context->pIoObject.get(), context->pScanner.get(), address);
    EXPECT_STREQ(address, "usb:0x1A2B:0x3C4D:SN0001");
    // The buffer still holds the address from the call above, so this also shows that a failed
    // look-up overwrites it with an empty text.
    list.GetDeviceAddress(context->pIoObject.get(), nullptr, address);
    EXPECT_STREQ(address, "") << "a pair that no context owns";
}

TEST_F(DeviceListTest, HandlesFollowEnumerationOrderAndRestartOnRebuild)
{
    bus_.Attach(kVid, kPid, "A");
    // Placed between the two matching devices on purpose: B must get handle 2, not 3, because a
    // skipped device uses up no handle.
    bus_.Attach(0x3F10, kPid, "NOMATCH");
    bus_.Attach(kVid, kPid, "B");
    DeviceList list({bus_.Class()}, Rows());
    ASSERT_EQ(list.Count(), 2u) << "a device that does not match the table gets no context";
    EXPECT_STREQ(list.FindByHandle(1)->stDeviceRecord.szSerialNumber, "A");
    EXPECT_STREQ(list.FindByHandle(2)->stDeviceRecord.szSerialNumber, "B");
    EXPECT_EQ(list.FindByHandle(3), nullptr);

    // Enumerates the same bus again. If the old entries were kept or the numbering went on, the
    // count would be 4 or the first handle 3.
    list.Rebuild();
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.HandleEntries()[0].lHandle, 1) << "handles restart at 1";
    EXPECT_EQ(list.HandleEntries()[1].lHandle, 2);

    int32_t handle = 0;
    EXPECT_TRUE(list.FindDeviceHandle("usb:0x1A2B:0x3C4D:B", &handle));
    EXPECT_EQ(handle, 2);
    EXPECT_FALSE(list.FindDeviceHandle("usb:0x3F10:0x3C4D:NOMATCH", &handle));

    list.RemoveAll();
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.FindByHandle(1), nullptr);
    EXPECT_FALSE(list.FindDeviceHandle(nullptr, &handle)) << "no entries, no device";
}

TEST_F(DeviceListTest, DevicesWithoutTheirObjectsAreLeftOut)
{
    bus_.Attach(kVid, kPid, "A");
    {
        // The row still matches the device by its ids; only the null factory keeps it out, since a
        // context needs a scanner object as well as an I/O object.
        DeviceList noScanner({bus_.Class()}, Rows(nullptr));
        EXPECT_EQ(noScanner.Count(), 0u) << "a model row without a factory lists nothing";
    }
    bus_.failCreate = true;
    DeviceList noIo({bus_.Class()}, Rows());
    EXPECT_EQ(noIo.Count(), 0u) << "a device that cannot be opened is left out";
    EXPECT_TRUE(noIo.HandleEntries().empty());
}

TEST_F(DeviceListTest, BadHandlesFindNothing)
{
    bus_.Attach(kVid, kPid, "A");
    DeviceList list({bus_.Class()}, Rows());
    // With one device only handle 1 is in use. 2 and 127 are possible handles that nobody holds,
    // while 0, -1, 128 and 1 << 20 lie outside the range 1 to 127.
    for (int32_t h : {0, -1, 2, 127, 128, 1 << 20})
        EXPECT_EQ(list.FindByHandle(h), nullptr) << h;
}

// A device object that needs no device, for lists of many devices.
class NoDevice : public devtest::ScriptTransport {};

TEST_F(DeviceListTest, HandlesRunOutAfter127)
{
    IoClass many;
    many.GetDeviceList = [](std::vector<DeviceRecord>& records) {
        // Three records more than there are handles. The serial numbers count from 0, so handle
        // 127 belongs to S126, and S127 to S129 get no context.
        for (int i = 0; i < 130; ++i) {
            DeviceRecord r{};
            r.lInterfaceType = kInterfaceUsb;
            SetRecordUsbIds(r, kVid, kPid, 0);
            SetFieldText(r.szSerialNumber, std::string("S").append(std::to_string(i)));
            records.push_back(r);
        }
        return true;
    };
    many.CreateIo = [](DeviceRecord&) -> std::unique_ptr<IoObject> { return std::make_unique<NoDevice>(); };
    DeviceList list({many}, Rows());
    EXPECT_EQ(list.Count(), 127u) << "a device without a handle is not kept";
    ASSERT_EQ(list.HandleEntries().size(), 127u);
    EXPECT_EQ(list.HandleEntries().back().lHandle, 127);
    EXPECT_STREQ(list.FindByHandle(127)->stDeviceRecord.szSerialNumber, "S126");
    EXPECT_FALSE(list.AddHandleEntry("x", "", list.ContextAt(0))) << "no 128th handle";
}

TEST_F(DeviceListTest, AddHandleEntryTakesTheLowestFreeHandle)
{
    // Without I/O classes nothing is enumerated, so the list starts empty and the test controls
    // each entry itself.
    DeviceList list(std::vector<IoClass>{}, Rows());
    // AddDevice makes a context but no handle entry: the first AddHandleEntry below still gets
    // handle 1. One context may also have several entries.
    DeviceContext* a = list.AddDevice(std::make_unique<NoDevice>(), MakeScanner(), DeviceRecord{});
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(list.AddHandleEntry("first", "name-1", a));
    EXPECT_TRUE(list.AddHandleEntry("second", "", a));
    EXPECT_EQ(list.HandleEntries()[1].lHandle, 2);
    int32_t handle = 0;
    EXPECT_TRUE(list.FindDeviceHandle("NAME-1", &handle)) << "names compare without case too";
    EXPECT_EQ(handle, 1);
    list.ClearHandleEntries();
    EXPECT_TRUE(list.AddHandleEntry("again", "", a));
    EXPECT_EQ(list.HandleEntries()[0].lHandle, 1) << "cleared handles are free again";
}

struct StopCall {
    const char* which;
    uint32_t callerId;
    uint32_t handle;
};
// Shared by the two recorders below, which are free functions and have no object to write to. A
// test must clear it before use.
std::vector<StopCall> g_stopCalls;

int32_t RecordStopJob(uint32_t callerId, uint32_t handle)
{
    g_stopCalls.push_back({"stop", callerId, handle});
    return 0;
}

int32_t RecordTerminate(uint32_t callerId, uint32_t handle)
{
    g_stopCalls.push_back({"terminate", callerId, handle});
    return 0;
}

TEST_F(DeviceListTest, StopAllStopsJobsWithPagesAndEndsStartedDevices)
{
    for (const char* s : {"A", "B", "C", "D"})
        bus_.Attach(kVid, kPid, s);
    DeviceList list({bus_.Class()}, Rows());
    ASSERT_EQ(list.Count(), 4u);
    list.FindByHandle(1)->dwPageCounter = 3;  // a job with pages, device started
    list.FindByHandle(1)->blStarted = true;
    list.FindByHandle(2)->blStarted = true;   // started, no job
    list.FindByHandle(3)->dwPageCounter = 1;  // pages, not started
    g_stopCalls.clear();
    SetDeviceStopFunctions(RecordStopJob, RecordTerminate);
    // Device 4 has neither pages nor a started flag and must cause no call.
    list.StopAll();
    // Takes the recorders out again before the list is destroyed, so that nothing done afterwards
    // reaches them.
    SetDeviceStopFunctions(nullptr, nullptr);

    ASSERT_EQ(g_stopCalls.size(), 4u);
    // The order runs device by device in handle order, and for device 1 the job is stopped before
    // the device is terminated. The page counter alone decides about the stop, the started flag
    // alone about the terminate.
    const StopCall expected[] = {{"stop", 0, 1}, {"terminate", 0, 1}, {"terminate", 0, 2}, {"stop", 0, 3}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(g_stopCalls[i].which, expected[i].which) << i;
        EXPECT_EQ(g_stopCalls[i].callerId, 0u) << i;
        EXPECT_EQ(g_stopCalls[i].handle, expected[i].handle) << i;
    }
}

TEST(DeviceContextDefaults, ValuesOtherThanZero)
{
    DeviceContext c;
    EXPECT_EQ(c.dwBackgroundColor, 0xDCDCDCDCu);
    // The three weights add up to 1, so equal red, green and blue values keep their level in a
    // weighted sum.
    EXPECT_DOUBLE_EQ(c.adGrayWeight[0], 0.299);
    EXPECT_DOUBLE_EQ(c.adGrayWeight[1], 0.587);
    EXPECT_DOUBLE_EQ(c.adGrayWeight[2], 0.114);
    for (int32_t v : c.alBackgroundValue)
        EXPECT_EQ(v, -1);
    EXPECT_FALSE(c.blStarted);
    EXPECT_EQ(c.dwPageCounter, 0u);
    EXPECT_EQ(c.lLastIoError.load(), 0);
    // No other call has run on this context, so both handles must come from its construction.
    EXPECT_NE(c.hStartScanMutex, 0u);
    EXPECT_NE(c.hStartScanEvent, 0u);
    EXPECT_EQ(c.stJpegTables.abyLuminanceQuant[0], 16);
    EXPECT_EQ(c.stJpegTables.abyLuminanceQuant[63], 99);
    EXPECT_EQ(c.stJpegTables.abyChrominanceQuant[0], 17);
}

// The JPEG tables against an independent copy of ISO/IEC 10918-1 Annex K: the standard tables that
// libjpeg installs (its quality 50 uses the quantisation tables unscaled).
TEST(DeviceContextDefaults, JpegTablesAreTheAnnexKTables)
{
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    // The error manager must be in place before jpeg_create_compress, which reports its own
    // failures through it.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    // The colour space and component count have to be set before jpeg_set_defaults, which derives
    // its settings from them.
    cinfo.in_color_space = JCS_YCbCr;
    cinfo.input_components = 3;
    jpeg_set_defaults(&cinfo);
    // Must follow jpeg_set_defaults, which selects quality 75 and so halves the tables: the first
    // luminance entry would be 8 instead of 16.
    jpeg_set_quality(&cinfo, 50, TRUE);

    const JpegTables& t = DefaultJpegTables();
    for (int i = 0; i < 64; ++i) {
        // libjpeg keeps quantval in natural row order, not zigzag, so this also fixes the order of
        // our tables.
        EXPECT_EQ(t.abyLuminanceQuant[i], cinfo.quant_tbl_ptrs[0]->quantval[i]) << "K.1 at " << i;
        EXPECT_EQ(t.abyChrominanceQuant[i], cinfo.quant_tbl_ptrs[1]->quantval[i]) << "K.2 at " << i;
    }
    struct Huff {
        const char* name;
        const JpegHuffmanTable& ours;
        const JHUFF_TBL* theirs;
    } tables[] = {
        {"K.5 luminance AC", t.LuminanceAC, cinfo.ac_huff_tbl_ptrs[0]},
        {"K.3 luminance DC", t.LuminanceDC, cinfo.dc_huff_tbl_ptrs[0]},
        {"K.6 chrominance AC", t.ChrominanceAC, cinfo.ac_huff_tbl_ptrs[1]},
        {"K.4 chrominance DC", t.ChrominanceDC, cinfo.dc_huff_tbl_ptrs[1]},
    };
    for (const Huff& h : tables) {
        int count = 0;
        for (int i = 0; i < 16; ++i) {
            // Entry 0 of libjpeg's bits is unused and bits[n] counts the codes of length n, while
            // our counts start with length 1 at index 0.
            EXPECT_EQ(h.ours.abyCodeCounts[i], h.theirs->bits[i + 1]) << h.name << " count " << i;
            count += h.ours.abyCodeCounts[i];
        }
        // The counts add up to the number of symbols, 12 for a DC table and 162 for an AC table.
        // Our entries after that must be zero.
        for (int i = 0; i < 256; ++i)
            EXPECT_EQ(h.ours.abyValues[i], i < count ? h.theirs->huffval[i] : 0) << h.name << " value " << i;
    }
    // Frees the tables that the rows above point into, so it has to come after the last
    // comparison.
    jpeg_destroy_compress(&cinfo);
}

}  // namespace
