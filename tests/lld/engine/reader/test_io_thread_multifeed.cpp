// The device reader's multi-feed and skew handling: taken as a message or as an error, reported by
// the device on a read, at the end of a page, on the media check, on a page set-up send or on the
// release, with the command layer's multi-feed filter armed or not.
#include <gtest/gtest.h>

#include "tests/lld/device/TestSupport.h"
#include "tests/lld/engine/reader/test_reader_fixture.h"

namespace {

using readertest::JobSpec;
using readertest::ReaderJob;
using readertest::Shape;
using scansim::EventCommand;
using scansim::EventKind;

constexpr int32_t kMF = TL_ERR_MULTIFEED;
constexpr int32_t kSkew = TL_ERR_SKEW;

TEST(IOThreadMultiFeed, MultiFeedAndSkewTable)
{
    struct Case {
        const char* what;
        EventKind kind;
        EventCommand on;
        bool asMessage;
        bool filterArmed;     // window byte 62 bit 3 clear
        uint16_t scanMethod;  // 1 simplex, 4 duplex mode 0
        bool onSecondSheet;   // the event belongs to sheet 2 (media check, page set-up send)
        std::string shape;    // front packets of both sheets
        int32_t code;         // status of the status packet and the last segment end (0: none)
        int32_t messageAt;    // index of the one packet that carries the message (-1: none)
        int32_t message;
        bool failurePath;     // sheet 2 took the failure path (its segment end has status 0)
        bool forward = false; // capability 34: a multi-feed error ends the page and goes to the release
    } cases[] = {
        {"multi-feed on a read, error", EventKind::MultiFeed, EventCommand::Read, false, true, 1, false, "S3J", kMF, -1, 0, false},
        {"multi-feed on a read, error, filter off", EventKind::MultiFeed, EventCommand::Read, false, false, 1, false, "S3J", kMF, -1, 0, false},
        {"multi-feed on a read, message", EventKind::MultiFeed, EventCommand::Read, true, true, 1, false, "DDdI3EDDdI3J", 0, 0, kMF, false},
        {"multi-feed on a read, message, filter off", EventKind::MultiFeed, EventCommand::Read, true, false, 1, false, "DDdI3EDDdI3J", 0, 0, kMF, false},
        {"multi-feed at the end of page, error: the job stops", EventKind::MultiFeed, EventCommand::EndOfPage, false, true, 1, false, "DDS3J", kMF, -1, 0, false},
        {"multi-feed at the end of page, error, filter off", EventKind::MultiFeed, EventCommand::EndOfPage, false, false, 1, false, "DDS3J", kMF, -1, 0, false},
        {"multi-feed at the end of page, message", EventKind::MultiFeed, EventCommand::EndOfPage, true, true, 1, false, "DDdI3EDDdI3J", 0, 2, kMF, false},
        {"skew on a read, error", EventKind::Skew, EventCommand::Read, false, true, 1, false, "S3J", kSkew, -1, 0, false},
        {"skew on a read, message", EventKind::Skew, EventCommand::Read, true, true, 1, false, "DDdI3EDDdI3J", 0, 0, kSkew, false},
        // The filter holds a multi-feed reported before the page's first read and gives it to that read.
        {"multi-feed on the media check, error, filter armed: the next read reports it", EventKind::MultiFeed, EventCommand::MediaCheck, false, true, 1, true, "DDdI3ES3J", kMF, -1, 0, false},
        {"multi-feed on the media check, error, filter off: the next page raises it", EventKind::MultiFeed, EventCommand::MediaCheck, false, false, 1, true, "DDdI3ES3J", kMF, -1, 0, true},
        {"multi-feed on the media check, message, filter off", EventKind::MultiFeed, EventCommand::MediaCheck, true, false, 1, true, "DDdI3EDDdI3J", 0, 6, kMF, false},
        {"skew on the media check, error: the next page raises it", EventKind::Skew, EventCommand::MediaCheck, false, true, 1, true, "DDdI3ES3J", kSkew, -1, 0, true},
        {"skew on the media check, message", EventKind::Skew, EventCommand::MediaCheck, true, true, 1, true, "DDdI3EDDdI3J", 0, 6, kSkew, false},
        {"multi-feed on a page set-up send, error, filter armed", EventKind::MultiFeed, EventCommand::Send, false, true, 1, true, "DDdI3ES3J", kMF, -1, 0, false},
        {"multi-feed on a page set-up send, error, filter off: stage 1 fails", EventKind::MultiFeed, EventCommand::Send, false, false, 1, true, "DDdI3ES3J", kMF, -1, 0, true},
        {"multi-feed on the release, error: the job ends after the release", EventKind::MultiFeed, EventCommand::Release, false, true, 1, false, "DDdI3J", kMF, -1, 0, false},
        {"multi-feed on the release, message: the segment end carries it", EventKind::MultiFeed, EventCommand::Release, true, true, 1, false, "DDdI3EDDdI3J", 0, 5, kMF, false},
        {"skew on the release, message", EventKind::Skew, EventCommand::Release, true, true, 1, false, "DDdI3EDDdI3J", 0, 5, kSkew, false},
        {"duplex: multi-feed on a read, error", EventKind::MultiFeed, EventCommand::Read, false, true, 4, false, "S3J", kMF, -1, 0, false},
        {"duplex: multi-feed on a read, message", EventKind::MultiFeed, EventCommand::Read, true, true, 4, false, "DDdI3EDDdI3J", 0, 0, kMF, false},
        {"duplex: multi-feed at the end of page, error", EventKind::MultiFeed, EventCommand::EndOfPage, false, true, 4, false, "DDS3J", kMF, -1, 0, false},
        // Forwarded to the release: the read's error becomes an end of page without data, then the job stops.
        {"forwarded multi-feed on a read, error", EventKind::MultiFeed, EventCommand::Read, false, true, 1, false, "dI3J", kMF, -1, 0, false, true},
        {"forwarded multi-feed at the end of page, error", EventKind::MultiFeed, EventCommand::EndOfPage, false, true, 1, false, "DDdI3J", kMF, -1, 0, false, true},
        {"forwarded multi-feed on a read, message: noted for the release, no message", EventKind::MultiFeed, EventCommand::Read, true, true, 1, false, "DDdI3EDDdI3J", 0, 5, kMF, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::Watchdog watchdog(std::chrono::seconds(60), c.what);
        JobSpec spec;
        spec.scanMethod = c.scanMethod;
        spec.multiFeedAsMessage = c.asMessage;
        spec.skewAsMessage = c.asMessage;
        spec.extParam0 = c.filterArmed ? 0 : 0x10;
        if (c.forward)
            spec.capabilities = {42, 34};
        ReaderJob job(spec);
        scansim::Sheet first;
        first.number = 1;
        scansim::Sheet second;
        second.number = 2;
        if (c.scanMethod != 4) {
            first.rear.reset();
            second.rear.reset();
        }
        (c.onSecondSheet ? second : first).events.push_back({c.kind, c.on});
        job.sim->queueSheet(first);
        job.sim->queueSheet(second);
        job.Run();
        const auto front = job.Front();
        ASSERT_EQ(Shape(front), c.shape);
        for (size_t i = 0; i < front.size(); ++i) {
            const ImagePacket& h = front[i].header;
            EXPECT_EQ(h.lMessageStatusLong, static_cast<int32_t>(i) == c.messageAt ? c.message : 0) << "packet " << i;
            const char kind = Shape({front[i]})[0];
            if (kind == 'S') {
                EXPECT_EQ(h.lStatusLong, c.code) << "packet " << i;
            } else if (kind == 'J') {
                EXPECT_EQ(h.lStatusLong, c.failurePath ? 0 : c.code) << "packet " << i;
            } else {
                EXPECT_EQ(h.lStatusLong, 0) << "packet " << i;
            }
        }
        const auto commands = job.Commands();
        const bool setUp = std::find(commands.begin(), commands.end(), "window length 96") != commands.end();
        // A media check's error raised at the next page comes before that page's set-up.
        const bool raisedBeforeSetUp = c.failurePath && c.on == EventCommand::MediaCheck;
        EXPECT_EQ(setUp, c.onSecondSheet ? !raisedBeforeSetUp : c.shape.size() > 6) << "page set-up of sheet 2";
    }
}

}  // namespace
