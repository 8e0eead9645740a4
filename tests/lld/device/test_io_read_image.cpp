// Two-sided image reads (ends of page, image and scan, multi-feeds, failures) and the multi-feed
// filter that holds a multi-feed reported before the first image read of a page.
#include <gtest/gtest.h>

#include <vector>

#include "lld/device/DeviceList.h"
#include "test_io_script.h"

namespace {

using devtest::Outcome;
using devtest::ScriptTransport;

// Bytes requested for each side. One scripted count, 5000, lies above it on purpose, to show that
// the reported count is cut to 4096.
constexpr uint32_t kLength = 4096;

// The two flags choose which buffers are passed to ReadImage and also which outcomes are queued,
// so a side that is not read leaves nothing in the script.
struct ReadImageCase {
    const char* what;  // the fault the case would catch
    bool front;
    bool rear;
    bool armed;
    Outcome frontRead;
    Outcome rearRead;
    bool result;
    // Compared only when the call is expected to fail.
    int32_t error;
    uint32_t received;
    // Number of exchanges, which shows whether the rear was still read after the front's outcome.
    size_t reads;
};

// Each row pairs a front and a rear outcome with the one code and count that ReadImage must make
// of them. When the front is read, the count comes from it: a whole front with a rear end of page
// at 800 gives 4096. Failures that stop the read give 0.
TEST(ReadImage, OutcomesTable)
{
    // EOPMF is the code for end of page and multi-feed together. It can come from the device on
    // one side, or be made from an EOP on the front and an EOPMF on the rear.
    const int32_t EOP = -2022, EOI = -2038, EOS = -2045, MF = -3101, EOPMF = -60000, SYS = -2023;
    const ReadImageCase cases[] = {
        {"both sides read whole", true, true, true, {}, {}, true, 0, kLength, 2},
        {"front end of page with the device's count", true, true, true, {EOP, 1000}, {EOP, 1000}, false, EOP, 1000, 2},
        {"a count above the request is cut to the request", true, true, true, {EOP, 5000}, {EOP, 5000}, false, EOP,
         kLength, 2},
        {"end of page on one side only is still end of page", true, true, true, {EOP, 1000}, {}, false, EOP, 1000, 2},
        {"end of page on the rear only", true, true, true, {}, {EOP, 800}, false, EOP, kLength, 2},
        {"front end of image", true, true, true, {EOI, 300}, {}, false, EOI, 300, 2},
        {"rear end of image wins over front end of page", true, true, true, {EOP, 100}, {EOI, 200}, false, EOI, 100,
         2},
        {"front end of scan reads the rear too", true, true, true, {EOS, 10}, {}, false, EOS, 10, 2},
        {"end of scan on the rear is a failed read", true, true, true, {}, {EOS, 10}, false, EOS, 0, 2},
        {"front end of page with multi-feed, armed", true, true, true, {EOPMF, 900}, {EOP, 900}, false, EOPMF, 900, 2},
        {"rear multi-feed with end of page on both makes the composite", true, true, true, {EOP, 700}, {EOPMF, 700},
         false, EOPMF, 700, 2},
        {"end of page with multi-feed while not armed fails at once", true, true, false, {EOPMF, 900}, {}, false,
         EOPMF, 0, 1},
        {"front multi-feed, armed: the page's data still counts", true, true, true, {MF, 0}, {}, false, MF, kLength,
         2},
        {"front multi-feed not armed fails, rear not read", true, true, false, {MF, 0}, {}, false, MF, 0, 1},
        {"rear multi-feed, armed", true, true, true, {}, {MF, 0}, false, MF, kLength, 2},
        {"rear multi-feed not armed fails", true, true, false, {}, {MF, 0}, false, MF, 0, 2},
        {"a transport failure on the front stops the read", true, true, true, {SYS, 0}, {}, false, SYS, 0, 1},
        {"a transport failure on the rear fails with its code", true, true, true, {}, {SYS, 0}, false, SYS, 0, 2},
        {"front only: the front's count", true, false, true, {EOP, 1234}, {}, false, EOP, 1234, 1},
        {"rear only: the rear's count", false, true, true, {}, {EOP, 777}, false, EOP, 777, 1},
        {"rear only, end of image", false, true, true, {}, {EOI, 55}, false, EOI, 55, 1},
    };
    for (const ReadImageCase& c : cases) {
        ScriptTransport io;
        io.SetWindowArmed(c.armed);
        // The front is queued first because ReadImage reads it first and the script is used up in
        // order. When a front failure ends the read, the rear's outcome simply stays unused.
        if (c.front)
            io.script.push_back(c.frontRead);
        if (c.rear)
            io.script.push_back(c.rearRead);
        std::vector<uint8_t> front(kLength), rear(kLength);
        // A start value that no row expects, so the rows expecting 0 prove that ReadImage stored
        // the count even on failure.
        uint32_t received = 0xFFFFFFFF;
        // A null pointer tells ReadImage that this side is not wanted; the rows with one side then
        // expect a single exchange.
        const bool result = io.ReadImage(c.front ? front.data() : nullptr, c.rear ? rear.data() : nullptr, kLength,
                                         0x0000, &received);
        EXPECT_EQ(result, c.result) << c.what;
        // On success the return value already settles the outcome, so the error code is looked at
        // only after a failure.
        if (!c.result) {
            EXPECT_EQ(io.lLastError, c.error) << c.what;
        }
        EXPECT_EQ(received, c.received) << c.what;
        EXPECT_EQ(io.exchanges.size(), c.reads) << c.what;
    }
}

// Small buffer for sends and other data, full-size one for image reads. The tests queue outcomes
// step by step, so each command meets the outcome pushed just before it.
class MultifeedFilter : public ::testing::Test {
protected:
    void SetUp() override { SetDriverControlId(7); }
    void TearDown() override { SetDriverControlId(0); }
    std::vector<uint8_t> data_ = std::vector<uint8_t>(64, 0);
    std::vector<uint8_t> image_ = std::vector<uint8_t>(kLength, 0);
};

// Follows one page through the filter: a multi-feed on a send is held back, the first image read
// reports it, and from then on nothing is held.
TEST_F(MultifeedFilter, HeldUntilAfterTheFirstImageRead)
{
    ScriptTransport io;
    io.SetWindowArmed(true);
    io.script.push_back({-3101, 0, {}});
    EXPECT_TRUE(io.SendData(data_.data(), 10, 0x0095)) << "the send between set window and the first read succeeds";
    EXPECT_EQ(io.lLastError, 0);

    // The fill value lets the check on the last byte show that the whole buffer was delivered
    // although the read returns false.
    io.script.push_back({TL_OK, 0, std::vector<uint8_t>(kLength, 0xAB)});
    EXPECT_FALSE(io.ReadData(image_.data(), kLength, 0x0000)) << "the first image read reports the held multi-feed";
    EXPECT_EQ(io.lLastError, -3101);
    EXPECT_EQ(image_[kLength - 1], 0xAB) << "and its data was read";

    // A default outcome, so a failure here could come only from the held multi-feed being reported
    // a second time.
    io.script.push_back({});
    EXPECT_TRUE(io.ReadData(image_.data(), kLength, 0x0000)) << "reported once";
    io.script.push_back({-3101, 0, {}});
    EXPECT_FALSE(io.SendData(data_.data(), 10, 0x0095)) << "after the first read a multi-feed fails at once";
    EXPECT_EQ(io.lLastError, -3101);
}

// The first image read ends the time in which a multi-feed is held; releasing the unit must open
// it again without a new set window.
TEST_F(MultifeedFilter, ReleaseUnitStartsANewPage)
{
    ScriptTransport io;
    io.SetWindowArmed(true);
    io.script.push_back({});
    // Stands for the previous page. Without this read the filter would still be holding, and the
    // test would pass even if ReleaseUnit did nothing.
    io.ReadData(image_.data(), kLength, 0x0000);
    io.script.push_back({});
    io.ReleaseUnit(1);
    io.script.push_back({-3101, 0, {}});
    EXPECT_TRUE(io.SendData(data_.data(), 10, 0x0095));
    io.script.push_back({});
    // The device reports success for this read, so the failure can come only from the multi-feed
    // held during the send.
    EXPECT_FALSE(io.ReadData(image_.data(), kLength, 0x0000));
    EXPECT_EQ(io.lLastError, -3101);
}

// Two ways past the filter come first, an unarmed window and a code other than the multi-feed; the
// last part then checks that a read of another data type does not release a held one.
TEST_F(MultifeedFilter, NotArmedOrOtherCodesPassThrough)
{
    struct Case {
        const char* what;
        bool armed;
        int32_t code;
        DataTypeCode readType;
    } cases[] = {
        {"descriptor byte 62 bit 3 set: no filter", false, -3101, 0x0000},
        {"only multi-feeds are held", true, -2009, 0x0000},
    };
    for (const Case& c : cases) {
        ScriptTransport io;
        io.SetWindowArmed(c.armed);
        io.script.push_back({c.code, 0, {}});
        EXPECT_FALSE(io.SendData(data_.data(), 10, 0x0095)) << c.what;
        EXPECT_EQ(io.lLastError, c.code) << c.what;
    }

    ScriptTransport io;
    io.SetWindowArmed(true);
    io.script.push_back({-3101, 0, {}});
    EXPECT_TRUE(io.SendData(data_.data(), 10, 0x0095));
    io.script.push_back({});
    // Type 0x0043 is not image data, so the read succeeds and the multi-feed stays held for the
    // type 0x0000 read below.
    EXPECT_TRUE(io.ReadData(data_.data(), 36, 0x0043)) << "a read of other data is not the first image read";
    io.script.push_back({});
    EXPECT_FALSE(io.ReadData(image_.data(), kLength, 0x0000));
    EXPECT_EQ(io.lLastError, -3101);
}

// The filter is armed from byte 62 of the window descriptor, so a descriptor that ends before it
// must leave the filter off.
TEST_F(MultifeedFilter, ShortDescriptorDoesNotArm)
{
    ScriptTransport io;
    // Offsets 0 to 61 only. With one more zero byte, bit 3 of byte 62 would exist and be clear.
    std::vector<uint8_t> descriptor(62, 0);
    io.script.push_back({});
    // The real command is used instead of SetWindowArmed, because the length of the descriptor is
    // what is being tested.
    io.SetWindow(descriptor.data(), 62);
    io.script.push_back({-3101, 0, {}});
    EXPECT_FALSE(io.SendData(data_.data(), 10, 0x0095)) << "a 62-byte descriptor has no byte 62";
}

// Joins the two halves of the file: a multi-feed held by the filter must also come out through
// ReadImage, and without costing the page its data.
TEST_F(MultifeedFilter, ArmedReadImageGetsThePageThenTheMultifeed)
{
    ScriptTransport io;
    io.SetWindowArmed(true);
    io.script.push_back({-3101, 0, {}});
    ASSERT_TRUE(io.SendData(data_.data(), 10, 0x0095));
    // Both sides read without error, so the -3101 below is the one held from the send.
    io.script.push_back({});
    io.script.push_back({});
    std::vector<uint8_t> rear(kLength);
    uint32_t received = 0;
    EXPECT_FALSE(io.ReadImage(image_.data(), rear.data(), kLength, 0x0000, &received));
    EXPECT_EQ(io.lLastError, -3101);
    EXPECT_EQ(received, kLength);
    // The rear is still read, though the held multi-feed falls due with the front, the first image
    // read of the page.
    EXPECT_EQ(io.exchanges.size(), 3u) << "send, front, rear";
}

}  // namespace
