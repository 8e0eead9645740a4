// Smoke test of concurrent use: a host thread running exchanges while others poll the interrupt pipe,
// ask for permission and change the scenario.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "tests/sim/SimHost.h"

namespace scansim::test {
namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

// Waits for a worker; a worker that hangs fails the run instead of hanging it.
template <class T>
T finish(std::future<T>& f, const char* what)
{
    if (f.wait_for(kDeadline) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not finish in time";
        std::abort();
    }
    return f.get();
}

TEST(Threads, ExchangesStayWholeUnderConcurrentAccess)
{
    Config c;
    c.transcriptDataLimit = 16;
    ScanSim sim(c);
    std::atomic<bool> stop{false};
    std::atomic<int> pollersRunning{0};

    auto host = std::async(std::launch::async, [&] {
        // The exchanges must overlap the pollers, so they start only once both pollers run.
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (pollersRunning < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        int bad = pollersRunning < 2 ? 1 : 0;
        for (int i = 0; i < 2000; ++i) {
            const Reply nvm = runIn(sim, Block{0xA8, 0x12, 0x34, 0x00, 0x69, 0, 0, 0, 0, 0, 5, 0}, 5);
            bad += hex(nvm.data) != "1234018400" || nvm.status != kGood;
            const Reply media = runIn(sim, Block{0xE8, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 5, 0}, 5);
            bad += media.data.size() != 5 || media.status != kGood;
            if (i % 100 == 0)
                sim.clearTranscript();
        }
        stop = true;
        return bad;
    });
    auto buttons = std::async(std::launch::async, [&] {
        Bytes report(8);
        int seen = 0;
        const Bytes pressed{1, 0, 0, 0, 0, 0, 0, 0};
        ++pollersRunning;
        do {
            sim.pushInterruptReport(pressed);
            if (sim.interruptIn(report).result == Result::Ok)
                ++seen;
        } while (!stop);
        return seen;
    });
    auto other = std::async(std::launch::async, [&] {
        Bytes answer(3);
        int bad = 0;
        bool paper = false;
        ++pollersRunning;
        do {
            const Transfer t = sim.controlIn(ControlSetup{0xC0, 0x04, 0, 0x1234}, answer);
            bad += t.result != Result::Ok || answer[2] != 0;
            sim.setPaperPresent(paper = !paper);
            bad += sim.reservedBy().has_value();
            sim.transcriptLines();
        } while (!stop);
        return bad;
    });

    EXPECT_EQ(finish(host, "host thread"), 0);
    EXPECT_GT(finish(buttons, "interrupt thread"), 0);
    EXPECT_EQ(finish(other, "permission thread"), 0);
}

}  // namespace
}  // namespace scansim::test
