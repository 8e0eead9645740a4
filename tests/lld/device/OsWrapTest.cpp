// Tests of the OS wrappers: handle words, threads, mutexes, events and the condition wait.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "lld/device/OsWrap.h"

namespace {

using namespace std::chrono_literals;
using test_support::Watchdog;

// Owns the handles of a test so that a failing assertion leaves none open.
struct Handles {
    // Holds the addresses of the tests' variables, not copies of the words. A handle that the test
    // closed itself reads 0 here and is not closed a second time.
    std::vector<uint32_t*> words;
    ~Handles()
    {
        // Words still at 0 belong to a failed create or an earlier close. OsMutexClose serves for
        // events and threads as well as mutexes.
        for (uint32_t* w : words)
            if (*w)
                OsMutexClose(*w);
    }
    // Registers the address before the create call fills the word, and hands the same variable
    // back so that the call can be nested in the create.
    uint32_t& Track(uint32_t& w)
    {
        words.push_back(&w);
        return w;
    }
};

TEST(OsHandle, WordsAndClose)
{
    EXPECT_FALSE(OsHandleValid(0));
    // Validity is a matter of the word alone: 7 passes although this test has created no object
    // yet.
    EXPECT_TRUE(OsHandleValid(7));
    uint32_t word = 42;
    // Clearing sets the word to 0 and returns 0; it needs no open object behind the word.
    EXPECT_EQ(OsHandleClear(word), 0u);
    EXPECT_EQ(word, 0u);

    uint32_t mutex = 0;
    ASSERT_TRUE(OsMutexCreate(mutex));
    EXPECT_NE(mutex, 0u) << "a created handle must not look empty";
    // Close zeroes the variable it is given, so a copy is needed to offer the same handle value
    // twice.
    uint32_t copy = mutex;
    EXPECT_TRUE(OsMutexClose(mutex));
    EXPECT_EQ(mutex, 0u);
    EXPECT_FALSE(OsMutexClose(copy)) << "closing a closed handle must fail";
    EXPECT_EQ(copy, 0u) << "a failed close still clears the word";
    uint32_t empty = 0;
    EXPECT_FALSE(OsMutexClose(empty));
}

TEST(OsHandle, ClosedWordsAreNotReused)
{
    // A stale word must never reach an object created later.
    uint32_t first = 0;
    ASSERT_TRUE(OsEventCreate(first));
    // Keeps the old value, since the close on the next line sets first to 0.
    uint32_t stale = first;
    ASSERT_TRUE(OsMutexClose(first));
    Handles h;
    uint32_t second = 0;
    ASSERT_TRUE(OsEventCreate(h.Track(second)));
    EXPECT_NE(second, stale);
    // The second event is open at this point; the stale word must fail and not set that one
    // instead.
    EXPECT_FALSE(OsEventSet(stale));
}

TEST(OsHandle, WrongKindIsRefused)
{
    Handles h;
    uint32_t event = 0, mutex = 0;
    ASSERT_TRUE(OsEventCreate(h.Track(event)));
    ASSERT_TRUE(OsMutexCreate(h.Track(mutex)));
    // Both words name open objects, so only the kind of the object can make these calls fail.
    EXPECT_EQ(OsMutexWait(event), kOsWaitFailed);
    EXPECT_FALSE(OsMutexRelease(event));
    EXPECT_FALSE(OsEventSet(mutex));
    EXPECT_FALSE(OsThreadWait(mutex));
    EXPECT_EQ(OsEventWaitUnlocked(mutex, event), kOsWaitFailed) << "event and mutex swapped";
}

// Shared between a test and the thread it starts. The flags are atomic because one side polls or
// reads what the other sets.
struct ThreadProbe {
    std::atomic<uint32_t> seenId{0};
    std::atomic<bool> afterExit{false};
    std::atomic<bool> destructorRan{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    // Not atomic: the test writes it before it sets release, and the thread reads it only after it
    // has seen release, which orders the two.
    uint32_t ownHandle = 0;
    // -1 means the self wait has not returned yet, 0 that it failed and 1 that it succeeded.
    std::atomic<int> selfWait{-1};
};

unsigned RecordId(void* arg)
{
    // A recorded id other than 0 also proves that the function ran; the test of failed starts
    // relies on that.
    static_cast<ThreadProbe*>(arg)->seenId = OsCurrentThreadId();
    return 5;
}

TEST(OsThread, StartReportsTheKernelThreadIdAndWaits)
{
    Watchdog dog(30s);
    ThreadProbe probe;
    uint32_t thread = 0, id = 0;
    ASSERT_TRUE(OsThreadStart(thread, &RecordId, &probe, &id));
    EXPECT_NE(thread, 0u);
    EXPECT_TRUE(OsThreadWait(thread));
    EXPECT_EQ(probe.seenId.load(), id) << "the reported id must be the one the thread logs with";
    // Without this a start that reported the caller's id, with a thread that logged under it,
    // would pass the comparison above.
    EXPECT_NE(id, OsCurrentThreadId());
    EXPECT_TRUE(OsThreadWait(thread)) << "waiting again on an ended thread succeeds";
    EXPECT_TRUE(OsMutexClose(thread));
    // The close has set thread to 0, so this waits on an empty word.
    EXPECT_FALSE(OsThreadWait(thread));
}

unsigned ExitEarly(void* arg)
{
    auto* probe = static_cast<ThreadProbe*>(arg);
    // Its destructor runs only if the thread's stack is unwound. A thread ended without unwinding
    // would leave destructorRan false.
    struct Guard {
        ThreadProbe* p;
        ~Guard() { p->destructorRan = true; }
    } guard{probe};
    OsThreadExit();
    // Reached only if OsThreadExit returns, which is what the test looks for.
    probe->afterExit = true;
    return 0;
}

TEST(OsThread, ExitEndsTheThreadAndUnwindsIt)
{
    Watchdog dog(30s);
    ThreadProbe probe;
    uint32_t thread = 0;
    ASSERT_TRUE(OsThreadStart(thread, &ExitEarly, &probe, nullptr));
    EXPECT_TRUE(OsThreadWait(thread));
    EXPECT_FALSE(probe.afterExit) << "code after OsThreadExit ran";
    EXPECT_TRUE(probe.destructorRan) << "the thread's objects were not destroyed";
    OsMutexClose(thread);
}

unsigned WaitForRelease(void* arg)
{
    auto* probe = static_cast<ThreadProbe*>(arg);
    // Holds the thread until the test has stored the handle. OsThreadStart may let the function
    // run before the caller has the word in its probe.
    while (!probe->release)
        std::this_thread::yield();
    probe->selfWait = OsThreadWait(probe->ownHandle) ? 1 : 0;
    // Set last, because the test may return and destroy the probe once it sees this; nothing after
    // it may touch the probe.
    probe->finished = true;
    return 0;
}

TEST(OsThread, SelfWaitFailsAndCloseLeavesTheThreadRunning)
{
    Watchdog dog(30s);
    ThreadProbe probe;
    uint32_t thread = 0;
    ASSERT_TRUE(OsThreadStart(thread, &WaitForRelease, &probe, nullptr));
    probe.ownHandle = thread;
    uint32_t closed = thread;
    probe.release = true;
    // Watches the flag instead of waiting on the handle, so the result does not rest on the wait
    // that is under test.
    ASSERT_TRUE(test_support::WaitFor([&] { return probe.finished.load(); }));
    EXPECT_EQ(probe.selfWait.load(), 0) << "a thread waiting for itself would hang";
    EXPECT_TRUE(OsMutexClose(closed));

    // Close before the end: the thread goes on and finishes.
    ThreadProbe second;
    uint32_t other = 0;
    ASSERT_TRUE(OsThreadStart(other, &WaitForRelease, &second, nullptr));
    // With an empty word the wait in the thread fails at once, and the thread goes on to set
    // finished.
    second.ownHandle = 0;
    EXPECT_TRUE(OsMutexClose(other));
    second.release = true;
    // The handle is closed and cannot be waited on, so the flag is the only sign that the thread
    // went on.
    EXPECT_TRUE(test_support::WaitFor([&] { return second.finished.load(); })) << "closing a handle stopped the thread";
}

unsigned WaitForReleaseBounded(void* arg)
{
    auto* probe = static_cast<ThreadProbe*>(arg);
    while (!probe->release)
        std::this_thread::yield();
    // The limit of 10 ms keeps the thread alive even if the self wait is not recognised; it must
    // give false in both cases.
    probe->selfWait = OsThreadWaitFor(probe->ownHandle, 10) ? 1 : 0;
    probe->finished = true;
    return 0;
}

TEST(OsThread, BoundedWaitTimesOutOnARunningThreadAndJoinsAnEndedOne)
{
    Watchdog dog(30s);
    Handles h;
    ThreadProbe probe;
    uint32_t thread = 0;
    ASSERT_TRUE(OsThreadStart(h.Track(thread), &WaitForReleaseBounded, &probe, nullptr));
    probe.ownHandle = thread;
    const auto start = std::chrono::steady_clock::now();
    // The thread spins until release is set, so the 50 ms must run out. The handle stays usable,
    // and the same word is waited on again below.
    EXPECT_FALSE(OsThreadWaitFor(thread, 50)) << "the thread has not ended";
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 10s);
    EXPECT_FALSE(probe.finished);
    probe.release = true;
    EXPECT_TRUE(OsThreadWaitFor(thread, 20000));
    EXPECT_TRUE(probe.finished);
    EXPECT_EQ(probe.selfWait.load(), 0) << "a thread waiting for itself must not succeed";
    // A limit of 0 only asks for the state; for an ended thread the answer is yes.
    EXPECT_TRUE(OsThreadWaitFor(thread, 0)) << "an ended thread is ended at once";
    EXPECT_TRUE(OsThreadWait(thread));

    uint32_t mutex = 0;
    ASSERT_TRUE(OsMutexCreate(h.Track(mutex)));
    EXPECT_FALSE(OsThreadWaitFor(mutex, 10)) << "not a thread";
    // The copy keeps the old value past the close, so a closed handle and the empty word are
    // tested apart.
    uint32_t closed = thread;
    EXPECT_TRUE(OsMutexClose(thread));
    EXPECT_FALSE(OsThreadWaitFor(closed, 10)) << "a closed handle";
    EXPECT_FALSE(OsThreadWaitFor(0, 10));
}

TEST(OsThread, FailStartSeamFailsTheChosenStartOnce)
{
    Watchdog dog(30s);
    Handles h;
    ThreadProbe first, second, third, fourth;
    uint32_t a = 0, b = 0, c = 0, d = 0;
    // The argument counts starts from here: with 2 the first start works, the second fails and the
    // third works again.
    OsThreadFailStart(2);
    ASSERT_TRUE(OsThreadStart(h.Track(a), &RecordId, &first, nullptr));
    EXPECT_FALSE(OsThreadStart(h.Track(b), &RecordId, &second, nullptr)) << "the second start was chosen to fail";
    // The word stays 0 after a failed start, so Handles has nothing to close for it.
    EXPECT_EQ(b, 0u);
    ASSERT_TRUE(OsThreadStart(h.Track(c), &RecordId, &third, nullptr)) << "the seam fails one start only";
    OsThreadFailStart(1);
    // Passing 0 withdraws the failure armed just before, which would otherwise hit the next start.
    OsThreadFailStart(0);
    ASSERT_TRUE(OsThreadStart(h.Track(d), &RecordId, &fourth, nullptr)) << "a withdrawn failure stays away";
    EXPECT_TRUE(OsThreadWait(a));
    EXPECT_TRUE(OsThreadWait(c));
    EXPECT_TRUE(OsThreadWait(d));
    EXPECT_NE(first.seenId.load(), 0u);
    // seenId still has its starting value 0, so RecordId was not run for the failed start.
    EXPECT_EQ(second.seenId.load(), 0u) << "the failed start ran its function";
    EXPECT_NE(third.seenId.load(), 0u);
    EXPECT_NE(fourth.seenId.load(), 0u);
}

TEST(OsMutex, OwnershipAndRecursion)
{
    Watchdog dog(30s);
    Handles h;
    uint32_t mutex = 0;
    ASSERT_TRUE(OsMutexCreate(h.Track(mutex)));
    EXPECT_EQ(OsMutexWait(mutex), kOsWaitSuccess);
    // The second wait by the owner returns at once and adds a hold; two releases are then needed
    // to free the mutex.
    EXPECT_EQ(OsMutexWait(mutex), kOsWaitSuccess) << "the owner may take it again";

    bool otherReleased = true;
    // The join ends the other thread before its result is read, so a plain bool is enough.
    std::thread([&] { otherReleased = OsMutexRelease(mutex); }).join();
    EXPECT_FALSE(otherReleased) << "only the owner may release";

    EXPECT_TRUE(OsMutexRelease(mutex));
    EXPECT_TRUE(OsMutexRelease(mutex));
    // Two waits were matched by two releases, so the mutex is free and the third release must be
    // refused.
    EXPECT_FALSE(OsMutexRelease(mutex)) << "released more often than taken";
}

TEST(OsMutex, MutualExclusion)
{
    Watchdog dog(60s);
    Handles h;
    uint32_t mutex = 0;
    ASSERT_TRUE(OsMutexCreate(h.Track(mutex)));
    long counter = 0;  // guarded by mutex
    constexpr int kThreads = 4, kRounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                OsMutexWait(mutex);
                long v = counter;
                // Yielding between the read and the write invites another thread in. Without
                // exclusion two threads could both read 10 and both store 11, and one round would
                // be lost.
                std::this_thread::yield();
                counter = v + 1;
                OsMutexRelease(mutex);
            }
        });
    for (auto& t : threads)
        t.join();
    // 4 threads of 5000 rounds give 20000; a lost update leaves the counter below that.
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(OsCriticalSection, ReentrantAndExclusive)
{
    Watchdog dog(30s);
    OsCriticalSection cs;
    ASSERT_TRUE(OsLockInit(cs));
    OsLock(cs);
    OsLock(cs);
    bool otherGot = true;
    std::thread([&] {
        // Tried from another thread, because the owner itself could enter again and would prove
        // nothing.
        otherGot = cs.try_lock();
        if (otherGot)
            cs.unlock();
    }).join();
    EXPECT_FALSE(otherGot);
    OsUnlock(cs);
    // The second unlock matches the second lock. Only after it may the other thread get in.
    OsUnlock(cs);
    std::thread([&] {
        otherGot = cs.try_lock();
        if (otherGot)
            cs.unlock();
    }).join();
    EXPECT_TRUE(otherGot) << "lock still held after as many unlocks as locks";
    EXPECT_TRUE(OsLockDelete(cs));
}

class OsEventTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(OsEventCreate(h.Track(event)));
        ASSERT_TRUE(OsMutexCreate(h.Track(mutex)));
    }
    Handles h;
    uint32_t event = 0;
    uint32_t mutex = 0;
};

TEST_F(OsEventTest, AutoResetSetIsKeptForOneWait)
{
    Watchdog dog(30s);
    ASSERT_TRUE(OsEventSet(event));
    // Setting an event that is already set adds nothing; the waits below find a single set.
    ASSERT_TRUE(OsEventSet(event));
    OsMutexWait(mutex);
    // No other thread sets the event here, so the wait can only end by the set made before it
    // began.
    EXPECT_EQ(OsEventWaitUnlocked(event, mutex), kOsWaitSuccess) << "a set before the wait was lost";
    // Two sets count as one, and the wait consumed it.
    EXPECT_EQ(OsEventWaitUnlocked(event, mutex, [] { return false; }, 20), kOsWaitTimeout);
    EXPECT_TRUE(OsMutexRelease(mutex)) << "the mutex must be held again after a time-out";
}

TEST_F(OsEventTest, StaleSetDoesNotEndAPredicateWait)
{
    Watchdog dog(30s);
    ASSERT_TRUE(OsEventSet(event));
    OsMutexWait(mutex);
    // The comma expression counts the tests of the condition and yields false, so the wait can end
    // only by its 20 ms limit.
    int tests = 0;
    EXPECT_EQ(OsEventWaitUnlocked(event, mutex, [&] { return ++tests, false; }, 20), kOsWaitTimeout)
        << "returned success on a set while the condition was false";
    // The condition is tested once before waiting and must be tested again after the old set has
    // been used up.
    EXPECT_GE(tests, 2) << "the condition was not tested again after the stale set";
    OsMutexRelease(mutex);
}

TEST_F(OsEventTest, TrueConditionDoesNotWait)
{
    OsMutexWait(mutex);
    // The event has not been set and no limit is given, so only the condition can make this
    // return.
    EXPECT_EQ(OsEventWaitUnlocked(event, mutex, [] { return true; }), kOsWaitSuccess);
    EXPECT_TRUE(OsMutexRelease(mutex));
}

TEST_F(OsEventTest, WaitNeedsTheMutexHeldOnce)
{
    EXPECT_EQ(OsEventWaitUnlocked(event, mutex), kOsWaitFailed) << "waited without holding the mutex";
    OsMutexWait(mutex);
    OsMutexWait(mutex);
    // The wait would give up one of the two holds, and the mutex would still belong to this
    // thread.
    EXPECT_EQ(OsEventWaitUnlocked(event, mutex, [] { return false; }), kOsWaitFailed)
        << "a recursive hold would keep the partner out for ever";
    // The refused wait must leave both holds as they were, so two releases succeed.
    EXPECT_TRUE(OsMutexRelease(mutex));
    EXPECT_TRUE(OsMutexRelease(mutex));
}

TEST_F(OsEventTest, MutexIsFreeWhileWaiting)
{
    Watchdog dog(30s);
    bool ready = false;  // guarded by mutex
    std::thread partner([&] {
        OsMutexWait(mutex);  // only possible while the waiter has given the mutex up
        ready = true;
        OsMutexRelease(mutex);
        // Set after the release. If the waiter is not waiting yet, the event keeps the set or the
        // condition is already true when it is tested.
        OsEventSet(event);
    });
    OsMutexWait(mutex);
    EXPECT_EQ(OsEventWaitUnlocked(event, mutex, [&] { return ready; }), kOsWaitSuccess);
    EXPECT_TRUE(ready);
    OsMutexRelease(mutex);
    partner.join();
}

// A one-slot hand-over between two threads, as the pipe's reader and writer do it. A lost wake-up
// hangs it (and the watchdog fails the program); a wait that returns early breaks the sequence.
enum class WaitForm { Plain, Predicate, Bounded };

// Takes event and mutex from the fixture and runs the same hand-over once for each form of wait.
class OsEventHandOver : public OsEventTest, public ::testing::WithParamInterface<WaitForm> {};

TEST_P(OsEventHandOver, NoWakeUpIsLost)
{
    Watchdog dog(120s);
    uint32_t full = 0;
    ASSERT_TRUE(OsEventCreate(h.Track(full)));
    // The fixture's event serves as "slot is empty"; full is the second event, so the two sides do
    // not use up each other's sets.
    uint32_t& empty = event;
    constexpr int kItems = 20000;
    int slot = -1;  // guarded by mutex; -1 = empty
    WaitForm form = GetParam();
    // Called with the mutex held and returns with it held, so the caller may change the slot
    // straight afterwards.
    auto waitUntil = [&](uint32_t ev, auto condition) {
        switch (form) {
        case WaitForm::Plain:
            // The plain form tests no condition itself, so the caller loops: a set left from an
            // earlier item can end the wait while the slot is not ready.
            while (!condition())
                ASSERT_EQ(OsEventWaitUnlocked(ev, mutex), kOsWaitSuccess);
            break;
        case WaitForm::Predicate:
            ASSERT_EQ(OsEventWaitUnlocked(ev, mutex, condition), kOsWaitSuccess);
            break;
        case WaitForm::Bounded:
            // The limit is far above what one hand-over takes and below the watchdog's 120 s, so a
            // lost wake-up shows as a failed wait and not as a hang.
            ASSERT_EQ(OsEventWaitUnlocked(ev, mutex, condition, 60000), kOsWaitSuccess);
            break;
        }
    };
    std::vector<int> received;
    std::thread consumer([&] {
        for (int i = 0; i < kItems; ++i) {
            OsMutexWait(mutex);
            waitUntil(full, [&] { return slot >= 0; });
            // Only the consumer touches received until it is joined, so the list needs no lock of
            // its own.
            received.push_back(slot);
            slot = -1;
            OsMutexRelease(mutex);
            // Sent after the mutex is released, so the producer does not wake only to block on it.
            // If the producer has not begun to wait, the event keeps the set.
            OsEventSet(empty);
        }
    });
    for (int i = 0; i < kItems; ++i) {
        OsMutexWait(mutex);
        // For item 0 the slot is -1 and the wait returns at once; later items wait until the
        // consumer has put -1 back.
        waitUntil(empty, [&] { return slot < 0; });
        slot = i;
        OsMutexRelease(mutex);
        OsEventSet(full);
    }
    consumer.join();
    ASSERT_EQ(received.size(), size_t{kItems});
    // Item i must stand at index i: an overwritten item would leave a gap, and one read twice
    // would shift those behind it.
    for (int i = 0; i < kItems; ++i)
        ASSERT_EQ(received[i], i) << "an item was overwritten or read twice";
}

INSTANTIATE_TEST_SUITE_P(Forms, OsEventHandOver,
                         ::testing::Values(WaitForm::Plain, WaitForm::Predicate, WaitForm::Bounded),
                         [](const auto& info) {
                             // The text becomes the last part of the test's name, so a failure
                             // tells which form of wait broke.
                             switch (info.param) {
                             case WaitForm::Plain: return std::string("Plain");
                             case WaitForm::Predicate: return std::string("Predicate");
                             default: return std::string("Bounded");
                             }
                         });

TEST_F(OsEventTest, SetAllWakesEveryWaiter)
{
    // The abort of a pipe: several threads wait on one event; all of them must come back, also a
    // thread that has just released the mutex and not yet started to wait.
    Watchdog dog(120s);
    constexpr int kWaiters = 4, kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        // A new flag for each round. A set left over from the round before cannot end a wait,
        // because the condition is false again.
        bool aborted = false;  // guarded by mutex
        std::atomic<int> back{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i)
            waiters.emplace_back([&] {
                OsMutexWait(mutex);
                // A plain set is used up by one wait, so it could leave the other three waiting;
                // this wait depends on OsEventSetAll.
                EXPECT_EQ(OsEventWaitUnlocked(event, mutex, [&] { return aborted; }), kOsWaitSuccess);
                OsMutexRelease(mutex);
                ++back;
            });
        // Yielding in odd rounds only varies how far the waiters have got when the abort comes:
        // not started, holding the mutex or already waiting.
        if (round % 2)
            std::this_thread::yield();
        OsMutexWait(mutex);
        // Changed under the mutex, so a waiter either sees true when it tests the condition or is
        // already waiting and is reached by the set below.
        aborted = true;
        OsMutexRelease(mutex);
        ASSERT_TRUE(OsEventSetAll(event));
        // A waiter that was missed would block the join here, and the watchdog would end the
        // program.
        for (auto& t : waiters)
            t.join();
        ASSERT_EQ(back.load(), kWaiters);
    }
}

TEST(OsProcessor, CpuIdAndTimeStamp)
{
    // Filled with ones so that words left untouched by the call do not pass for an empty answer.
    uint32_t regs[4] = {1, 1, 1, 1};
    EXPECT_EQ(CpuId(0, regs), 0);
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_GE(regs[0], 1u) << "leaf 0 reports no standard leaves";
    // The vendor text is EBX, EDX, ECX: the order of the out words matters.
    char vendor[13] = {};
    // The words come back as EAX, EBX, ECX, EDX, so the text is put together from index 1, then 3,
    // then 2. The 13th byte of vendor stays zero and ends it.
    std::memcpy(vendor, &regs[1], 4);
    std::memcpy(vendor + 4, &regs[3], 4);
    std::memcpy(vendor + 8, &regs[2], 4);
    std::string v = vendor;
    // Text from other makers is accepted if it has its full twelve characters; a zero byte inside
    // would shorten it.
    EXPECT_TRUE(v == "GenuineIntel" || v == "AuthenticAMD" || v.size() == 12) << v;
#endif
    uint64_t a = ReadTimeStamp();
    uint64_t b = ReadTimeStamp();
    EXPECT_GT(b, a) << "the counter does not advance";
}

TEST(OsProcess, Ids)
{
    EXPECT_EQ(OsCurrentProcessId(), static_cast<uint32_t>(::getpid()));
    // Compared with the kernel's thread id, which differs from the pthread handle.
    EXPECT_EQ(OsCurrentThreadId(), static_cast<uint32_t>(::gettid()));
}

}  // namespace
