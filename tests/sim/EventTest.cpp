// Events of a sheet (multi-feed, skew, cancel button, blank sheet, empty feeder) on each command where
// the device reports them, against sense bytes written from the sense table.
#include <gtest/gtest.h>

#include "tests/sim/JobHost.h"

namespace scansim::test {
namespace {

// A 96-byte window block for control ID 1234h. The 4 at byte 27 and the 5 at byte 31 are the
// sheet's width and height; the 20 bytes in endOfPage and the patterns compared below depend on
// them.
Bytes window4x5()
{
    Bytes w(96, 0);
    w[0] = 0x12;
    w[1] = 0x34;
    w[2] = 2;
    w[4] = 96;
    be16(w, 23, 300);
    be16(w, 25, 300);
    be32(w, 27, 4);
    be32(w, 31, 5);
    be32(w, 35, 4);
    be32(w, 39, 0x10);
    be16(w, 43, 1);
    return w;
}

// The sense of an end of page of the 4 x 5 gray sheet with its image fields.
Bytes endOfPage(uint8_t ascq, uint32_t info)
{
    // The info field tells how many bytes of the last read are valid: 20 bytes read 8 at a time
    // come as 8, 8 and 4, hence the 4 in the end-of-page case.
    Bytes s = senseBytes(0, 0x80, ascq, info);
    be32(s, 19, 4);
    be32(s, 23, 5);
    be32(s, 27, 20);
    be32(s, 33, 4);
    be32(s, 37, 2);
    return s;
}

struct EventCase {
    const char* name;
    SheetEvent event;
    Bytes sense;         // reported on the command the event names
    const char* catches;
};

const std::vector<EventCase>& eventCases()
{
    // The expected counts follow from reads of 8 bytes: an event that lets the data through
    // reports 8, while blank and cancel give no count because nothing is received.
    static const std::vector<EventCase> cases{
        {"multifeed_read", {EventKind::MultiFeed, EventCommand::Read}, senseBytes(3, 0x80, 0x05, 8),
         "a multi-feed on the read not 8005h with the read's count"},
        {"multifeed_end_of_page", {EventKind::MultiFeed, EventCommand::EndOfPage}, endOfPage(0x16, 4),
         "the end of page with multi-feed not 8016h with the valid count and image"},
        {"multifeed_media_check", {EventKind::MultiFeed, EventCommand::MediaCheck}, senseBytes(3, 0x80, 0x05),
         "a multi-feed not reported on the media check"},
        {"multifeed_send", {EventKind::MultiFeed, EventCommand::Send}, senseBytes(3, 0x80, 0x05),
         "a multi-feed not reported on the page set-up send"},
        {"multifeed_release", {EventKind::MultiFeed, EventCommand::Release}, senseBytes(3, 0x80, 0x05),
         "a multi-feed not reported on the release"},
        {"skew_read", {EventKind::Skew, EventCommand::Read}, senseBytes(3, 0x80, 0x1C, 8),
         "a skew on the read not 801Ch with the read's count"},
        {"skew_media_check", {EventKind::Skew, EventCommand::MediaCheck}, senseBytes(3, 0x80, 0x1C),
         "a skew not reported on the media check"},
        {"skew_send", {EventKind::Skew, EventCommand::Send}, senseBytes(3, 0x80, 0x1C),
         "a skew not reported on the send"},
        {"skew_release", {EventKind::Skew, EventCommand::Release}, senseBytes(3, 0x80, 0x1C),
         "a skew not reported on the release"},
        {"cancel_read", {EventKind::Cancel, EventCommand::Read}, senseBytes(0x0B, 0x00, 0x00),
         "the cancel button not key 0Bh with ASC/ASCQ 0000h on the read"},
        {"cancel_media_check", {EventKind::Cancel, EventCommand::MediaCheck}, senseBytes(0x0B, 0x00, 0x00),
         "the cancel button not reported on the media check"},
        {"blank_read", {EventKind::Blank, EventCommand::Read}, senseBytes(0, 0x80, 0x21),
         "a blank sheet not 8021h with nothing received"},
    };
    return cases;
}

// Runs a page of the job: media check, window, a page set-up send, reserve, reads to the end,
// release; returns the sense of the command the event names (none when it did not fire there).
class SheetEvents : public ::testing::TestWithParam<EventCase> {};

// Two sheets are queued and only the first has an event. The test walks the whole job, so that an
// event on the wrong command fails at that step, then compares the captured sense byte for byte.
TEST_P(SheetEvents, ReportedOnTheirCommandOnce)
{
    const EventCase& c = GetParam();
    SCOPED_TRACE(c.catches);
    ScanSim sim;
    Sheet first;
    first.events.push_back(c.event);
    sim.queueSheet(first);
    Sheet second;
    second.number = 2;
    sim.queueSheet(second);

    std::optional<Bytes> seen;
    // Keeps the first sense seen on the event's own command; on the other commands a check is a
    // failure. A missing event stores nothing and is caught only by the ASSERT on seen further
    // down.
    auto expectAt = [&seen, &c](EventCommand on, const Step& s) {
        if (c.event.on == on) {
            if (s.check() && !seen)
                seen = *s.sense;
        } else {
            EXPECT_FALSE(s.check()) << "an event reported on another command";
        }
    };
    for (int round = 0; round < 2; ++round) {
        const Step m = mediaCheck(sim);
        EXPECT_EQ(m.data.at(4), 1) << "the feeder status still comes with a media check event";
        if (round == 0) {
            expectAt(EventCommand::MediaCheck, m);
        } else {
            EXPECT_FALSE(m.check()) << "an event fired twice";
        }
    }
    ASSERT_FALSE(setWindow(sim, window4x5()).check());
    const Bytes gamma{0x12, 0x34, 1, 0, 12, 0, 0, 8, 1, 2, 3, 4};
    expectAt(EventCommand::Send, sendType(sim, 0x0081, gamma));
    EXPECT_EQ(sim.jobLog().sent(0x0081).size(), 1u) << "the send takes effect even when it reports the event";
    ASSERT_FALSE(reserve(sim, 2).check());

    // Blank and cancel on the read deliver no image data. A cancel reported on the media check is
    // not included: that sheet must still be read to its end.
    const bool stopsTheRead = c.event.on == EventCommand::Read &&
                              (c.event.kind == EventKind::Blank || c.event.kind == EventKind::Cancel);
    Bytes received;
    for (int i = 0; i < 10; ++i) {
        const Step s = readImage(sim, 8);
        const bool end = s.ascq() == 0x8004 || s.ascq() == 0x8016;
        if (i == 0)
            expectAt(EventCommand::Read, s);
        if (end && c.event.on == EventCommand::EndOfPage) {
            expectAt(EventCommand::EndOfPage, s);
        } else if (end) {
            EXPECT_EQ(s.ascq(), 0x8004) << "a plain end of page";
        }
        if (stopsTheRead) {
            EXPECT_EQ(hex(s.data), "0000000000000000") << "nothing received";
            EXPECT_EQ(s.info(), 0u);
            break;
        }
        // The end read is padded to the full 8 bytes, so its valid count comes from the sense: 8 +
        // 8 + 4 = 20. A multi-feed or skew on the first read is a check but not an end, so its 8
        // bytes all count.
        const std::size_t valid = end ? s.info() : s.data.size();
        received.insert(received.end(), s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(valid));
        if (end)
            break;
    }
    if (!stopsTheRead) {
        EXPECT_TRUE(received == patternOf(1, Side::Front, 5, 4)) << "the sheet's data still arrives";
    }
    expectAt(EventCommand::Release, release(sim, c.event.kind == EventKind::Cancel ? 1 : 0));

    // This has to stop the test, because the next line dereferences seen.
    ASSERT_TRUE(seen) << "the event was not reported on its command";
    EXPECT_EQ(hex(*seen), hex(c.sense));

    // The next sheet has no event: it reads clean, and the first sheet's event never repeats.
    EXPECT_FALSE(mediaCheck(sim).check());
    // No new window or reserve is sent for the second sheet, so this read also relies on the first
    // window still holding after the release.
    const ImageRead next = readToEnd(sim, 64);
    EXPECT_EQ(next.ends.at(0).ascq(), 0x8004);
    EXPECT_TRUE(next.bytes == patternOf(2, Side::Front, 5, 4));
    EXPECT_FALSE(release(sim, 0).check());
}

INSTANTIATE_TEST_SUITE_P(Events, SheetEvents, ::testing::ValuesIn(eventCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The only sheet is read away, which leaves the feeder empty with a window still set. The media
// check then answers good with 0 in byte 4, while the read ends in a check with key 2 and 8003h.
TEST(SheetEvents, EmptyFeederOnReadAndMediaCheck)
{
    ScanSim sim;
    sim.queueSheet(Sheet{});
    ASSERT_FALSE(setWindow(sim, window4x5()).check());
    readToEnd(sim, 64);
    release(sim, 0);
    const Step m = mediaCheck(sim);
    EXPECT_FALSE(m.check());
    EXPECT_EQ(hex(m.data), "0000000000") << "no paper";
    const Step r = readImage(sim, 8);
    EXPECT_EQ(hex(r.status), hex(kCheck));
    EXPECT_EQ(hex(*r.sense), hex(senseBytes(2, 0x80, 0x03)));
}

// The flag speaks for the feeder only while no sheet has been queued. After queueing and clearing,
// the flag is still true but byte 4 must be 0.
TEST(SheetEvents, PaperFlagAnswersUntilASheetIsQueued)
{
    Config config;
    config.paperPresent = true;
    ScanSim sim(config);
    EXPECT_EQ(mediaCheck(sim).data.at(4), 1);
    sim.queueSheet(Sheet{});
    sim.clearSheets();
    EXPECT_EQ(mediaCheck(sim).data.at(4), 0) << "the feeder decides once sheets were queued";
}

// Both events name the same command, and each media check reports one of them in list order: skew
// 801Ch, multi-feed 8005h, then good.
TEST(SheetEvents, SeveralEventsOfOneSheetFireInTurn)
{
    ScanSim sim;
    Sheet s;
    s.events = {{EventKind::Skew, EventCommand::MediaCheck}, {EventKind::MultiFeed, EventCommand::MediaCheck}};
    sim.queueSheet(s);
    EXPECT_EQ(mediaCheck(sim).ascq(), 0x801C);
    EXPECT_EQ(mediaCheck(sim).ascq(), 0x8005);
    EXPECT_FALSE(mediaCheck(sim).check());
}

}  // namespace
}  // namespace scansim::test
