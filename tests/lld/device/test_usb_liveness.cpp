// The liveness probe after a failed transfer: on virtual time it stops within 3 s of a device that
// stays, and at once when the device has left the bus.
#include <gtest/gtest.h>

#include "include/TLDrv.h"
#include "test_usb_support.h"

namespace {

using Lines = std::vector<std::string>;

// Makes a reserve command fail on a simulated scanner and measures how the transport probes the
// device afterwards. The virtual clock gives the time spent waiting, and the simulator's
// transcript gives the probes sent. A stalled command leads to repeated probes, a lost device to a
// single one and a short status to none. Faults must be added after the fixture has opened the
// device and before the command they are to hit.
constexpr const char* kProbe = "IN CTRL c0 0c 008e 0000 00";

// Consecutive equal lines as one line with " xN", so that a hundred probes read as one golden line.
Lines Collapse(const Lines& lines)
{
    Lines out;
    for (size_t i = 0; i < lines.size();) {
        // The first comparison is of a line with itself, so j ends at least one past i and the
        // outer loop always advances. Lines a, a, b give "a x2" and "b".
        size_t j = i;
        while (j < lines.size() && lines[j] == lines[i])
            ++j;
        out.push_back(j - i == 1 ? lines[i] : lines[i] + " x" + std::to_string(j - i));
        i = j;
    }
    return out;
}

class UsbLiveness : public usbtest::UsbTest {
protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        sim_ = Attach(usbtest::SupportedConfig(), "SN0001");
        io_ = Open();
        // Enumeration and opening have exchanges of their own; they are dropped here because the
        // tests compare the transcript as a whole.
        sim_->clearTranscript();
    }

    std::shared_ptr<scansim::ScanSim> sim_;
    std::unique_ptr<CUsbIO> io_;
};

TEST_F(UsbLiveness, ProbeOfADeviceThatStaysEndsAfterThreeSeconds)
{
    scansim::Fault f;
    f.opcode = opcode::kReserveUnit;
    f.kind = scansim::FaultKind::Stall;
    f.phase = scansim::FaultPhase::Command;
    sim_->addFault(f);
    const uint64_t start = clock_.TickMs();
    EXPECT_FALSE(io_->ReserveUnit(2));
    const uint64_t elapsed = clock_.TickMs() - start;
    EXPECT_EQ(io_->lLastError, TL_ERR_SYSTEM);
    EXPECT_GT(elapsed, 3000u);
    // 101 probes at 30 ms end at 3030 ms, so the limit of 3060 ms leaves one interval to spare.
    EXPECT_LE(elapsed, 3000u + 2 * kUsbProbeIntervalMs) << "the probe stops within 3 s of virtual time";
    // Probes at 30, 60, ... 3030 ms: the last one finds 3000 ms passed.
    EXPECT_EQ(Collapse(sim_->transcriptLines()),
              (Lines{"IN CTRL c0 04 0000 0042 004200", "OUT CTRL 40 04 0000 0000 e60042000000000000000002 STALL",
                     std::string(kProbe) + " x101"}));
}

TEST_F(UsbLiveness, ProbeEndsAtOnceWhenTheDeviceLeftTheBus)
{
    scansim::Fault f;
    f.opcode = opcode::kReserveUnit;
    f.kind = scansim::FaultKind::DeviceLost;
    f.phase = scansim::FaultPhase::Command;
    sim_->addFault(f);
    const uint64_t start = clock_.TickMs();
    EXPECT_FALSE(io_->ReserveUnit(2));
    EXPECT_EQ(clock_.TickMs() - start, kUsbProbeIntervalMs) << "one wait before the first probe, none after it";
    EXPECT_EQ(sim_->transcriptLines(),
              (Lines{"IN CTRL c0 04 0000 0042 004200", "OUT CTRL 40 04 0000 0000 e60042000000000000000002 GONE",
                     "IN CTRL c0 0c 008e 0000 GONE"}));
}

TEST_F(UsbLiveness, FailuresThatAreNotTransferFailuresDoNotProbe)
{
    scansim::Fault f;
    f.opcode = opcode::kReserveUnit;
    f.kind = scansim::FaultKind::ShortTransfer;
    f.phase = scansim::FaultPhase::Status;
    // Two of the three status bytes arrive.
    f.bytes = 2;
    sim_->addFault(f);
    const uint64_t start = clock_.TickMs();
    EXPECT_FALSE(io_->ReserveUnit(2));
    EXPECT_EQ(clock_.TickMs(), start) << "a short status is a failed exchange, not a failed transfer";
    for (const std::string& line : sim_->transcriptLines())
        EXPECT_NE(line, kProbe);
}

TEST(UsbTickDiff, CountsForwardOnly)
{
    EXPECT_EQ(TickDiff(100, 3200), 3100u);
    EXPECT_EQ(TickDiff(100, 100), 0u);
    // Plain unsigned subtraction would wrap to a huge span here instead of 0.
    EXPECT_EQ(TickDiff(200, 100), 0u) << "a tick count never runs back";
}

}  // namespace
