// Bounded libusb transfers behind their call seam: a finite time-out is one call, a transfer without
// one runs in slices that never hand libusb a 0, and a close ends it within one slice.
#include <gtest/gtest.h>

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/LibusbTransfer.h"

namespace usb = platform::usb;
using usb::detail::BulkCall;
using usb::detail::BulkWithin;
using usb::detail::TransferWait;

namespace {

// One scripted answer of the transfer call: its libusb code and the bytes it moves.
struct Answer {
    int rc;
    std::vector<uint8_t> bytes;
};

// A transfer call that plays the answers in turn (then times out with nothing) on virtual time, and
// notes each time-out it was handed. cancelAt sets the cancel flag inside that call, as a close on
// another thread would while the transfer waits.
struct ScriptedCall {
    std::vector<Answer> answers;
    std::vector<unsigned> timeouts;
    std::atomic<bool>* cancel = nullptr;
    size_t cancelAt = 0;  // 1-based; 0: never

    BulkCall Call()
    {
        return [this](uint8_t* data, int length, int* actual, unsigned timeoutMs) {
            timeouts.push_back(timeoutMs);
            if (cancel && timeouts.size() == cancelAt)
                cancel->store(true);
            const size_t i = timeouts.size() - 1;
            if (i >= answers.size()) {
                *actual = 0;
                return static_cast<int>(LIBUSB_ERROR_TIMEOUT);
            }
            const Answer& a = answers[i];
            const int n = std::min(length, static_cast<int>(a.bytes.size()));
            if (n > 0)
                std::memcpy(data, a.bytes.data(), static_cast<size_t>(n));
            *actual = n;
            return a.rc;
        };
    }
};

TEST(LibusbTransfer, SlicesAndTheirEnds)
{
    constexpr unsigned kSlice = 1000;
    constexpr uint64_t kLong = 10 * kSlice;
    const int kTimeout = LIBUSB_ERROR_TIMEOUT;
    struct Case {
        const char* what;
        unsigned timeoutMs;
        std::vector<Answer> answers;
        size_t cancelAt;
        usb::Status status;
        std::vector<uint8_t> data;  // what reached the buffer
        size_t calls;
    } cases[] = {
        {"a finite time-out is one call with that time-out", 5000, {}, 0, usb::Status::Timeout, {}, 1},
        {"a finite transfer that ends", 5000, {{0, {1, 2, 3, 4, 5, 6}}}, 0, usb::Status::Ok, {1, 2, 3, 4, 5, 6}, 1},
        {"no time-out gives up after the long wait, slice by slice", 0, {}, 0, usb::Status::Timeout, {}, 10},
        {"bytes of a timed-out slice are kept and the next slice goes on after them", 0,
         {{kTimeout, {}}, {kTimeout, {1, 2}}, {0, {3, 4, 5, 6}}}, 0, usb::Status::Ok, {1, 2, 3, 4, 5, 6}, 3},
        {"a short packet ends the transfer", 0, {{kTimeout, {}}, {0, {9, 8}}}, 0, usb::Status::Ok, {9, 8}, 2},
        {"the close ends the wait after the slice in progress", 0, {}, 3, usb::Status::Cancelled, {}, 3},
        {"a close after some bytes keeps them", 0, {{kTimeout, {7}}}, 2, usb::Status::Cancelled, {7}, 2},
        {"a failure in a slice is the transfer's failure", 0, {{kTimeout, {}}, {LIBUSB_ERROR_PIPE, {}}}, 0,
         usb::Status::Stall, {}, 2},
        {"a lost device", 0, {{LIBUSB_ERROR_NO_DEVICE, {}}}, 0, usb::Status::Gone, {}, 1},
    };
    for (const Case& c : cases) {
        std::atomic<bool> cancel{false};
        ScriptedCall call;
        call.answers = c.answers;
        call.cancel = &cancel;
        call.cancelAt = c.cancelAt;
        TransferWait wait;
        wait.timeoutMs = c.timeoutMs;
        wait.cancel = &cancel;
        wait.sliceMs = kSlice;
        wait.longWaitMs = kLong;
        std::vector<uint8_t> buffer(6, 0);
        const usb::Result r = BulkWithin(call.Call(), buffer.data(), static_cast<int>(buffer.size()), wait);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << usb::StatusName(r.status);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(r.count)), c.data) << c.what;
        EXPECT_EQ(call.timeouts.size(), c.calls) << c.what;
        for (unsigned t : call.timeouts) {
            EXPECT_NE(t, 0u) << c.what << ": libusb reads 0 as wait forever";
            EXPECT_EQ(t, c.timeoutMs != 0 ? c.timeoutMs : kSlice) << c.what;
        }
    }

    // A closed device's transfer without a time-out does not start.
    std::atomic<bool> closed{true};
    ScriptedCall call;
    TransferWait wait;
    wait.cancel = &closed;
    uint8_t byte = 0;
    EXPECT_EQ(BulkWithin(call.Call(), &byte, 1, wait).status, usb::Status::Cancelled);
    EXPECT_TRUE(call.timeouts.empty());
    EXPECT_EQ(usb::detail::ControlTimeoutMs(0), usb::detail::kNoTimeoutControlMs);
    EXPECT_NE(usb::detail::kNoTimeoutControlMs, 0u);
    EXPECT_EQ(usb::detail::ControlTimeoutMs(4000), 4000u);
}

// A call that, as a synchronous libusb transfer of a stalled device, returns only when its time-out
// has passed; the close on another thread ends the transfer after the slice in progress.
TEST(LibusbTransfer, ACloseOnAnotherThreadEndsAStalledTransferWithinASlice)
{
    constexpr unsigned kSliceMs = 20;
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    const BulkCall stalled = [&](uint8_t*, int, int* actual, unsigned timeoutMs) {
        {
            std::lock_guard lock(mutex);
            ++calls;
        }
        cv.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        *actual = 0;
        return static_cast<int>(LIBUSB_ERROR_TIMEOUT);
    };
    std::atomic<bool> closing{false};
    TransferWait wait;
    wait.cancel = &closing;
    wait.sliceMs = kSliceMs;  // the long wait stays an hour
    auto transfer = std::async(std::launch::async, [&] {
        uint8_t buffer[64];
        return BulkWithin(stalled, buffer, sizeof buffer, wait);
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= 2; }))
            << "the transfer did not go on slice by slice";
    }
    const auto closedAt = std::chrono::steady_clock::now();
    closing = true;
    ASSERT_EQ(transfer.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the close did not end the transfer";
    const auto took = std::chrono::steady_clock::now() - closedAt;
    EXPECT_EQ(transfer.get().status, usb::Status::Cancelled);
    EXPECT_LT(took, std::chrono::seconds(5)) << "held far longer than one slice after the close";
    std::lock_guard lock(mutex);
    EXPECT_LE(calls, 4) << "slices went on after the close";
}

}  // namespace
