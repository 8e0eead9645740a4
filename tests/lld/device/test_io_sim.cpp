// The command layer against the software scanner: check conditions through request sense, image
// reads that end a page, unit reservation seen by another caller, and transfer faults.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "lld/device/DeviceList.h"
#include "SimTransport.h"

namespace {

using devtest::SimTransport;

class IoSim : public ::testing::Test {
protected:
    void SetUp() override { SetDriverControlId(0x0042); }
    void TearDown() override { SetDriverControlId(0); }

    static scansim::Fault Check(uint8_t op, scansim::Sense sense)
    {
        scansim::Fault f;
        f.opcode = op;
        f.kind = scansim::FaultKind::CheckCondition;
        f.sense = sense;
        return f;
    }

    scansim::ScanSim sim_;
};

TEST_F(IoSim, CheckConditionsMapThroughRequestSense)
{
    struct Case {
        const char* what;
        scansim::Sense sense;
        int32_t expected;
    } cases[] = {
        {"not ready", scansim::sense::of(2, 0x00, 0x00), -2009},
        {"busy", scansim::sense::busy(), -2001},
        {"no paper", scansim::sense::of(0, 0x80, 0x03), -2015},
        {"invalid field", scansim::sense::invalidField(), -2005},
        {"a deferred-error record is a device error", scansim::Sense{0x71, 0, 0, 0, 0, {}}, -2999},
        {"a check condition whose sense shows no error is success", scansim::sense::none(), 0},
    };
    for (const Case& c : cases) {
        SimTransport io(sim_);
        sim_.addFault(Check(opcode::kReserveUnit, c.sense));
        const bool ok = io.ReserveUnit(2);
        EXPECT_EQ(ok, c.expected == 0) << c.what;
        EXPECT_EQ(io.lLastError, c.expected) << c.what;
        EXPECT_FALSE(sim_.heldSense().has_value()) << c.what << ": the sense was read";
        io.ReleaseUnit(0);
        sim_.clearFaults();
    }
}

TEST_F(IoSim, FrontEndOfPageCarriesTheDevicesCount)
{
    SimTransport io(sim_);
    std::vector<uint8_t> page(1000);
    std::iota(page.begin(), page.end(), 0);
    sim_.queueReadData(0x0000, page, scansim::DataEnd::Page, {2480, 3508, 1000, 0, 310, 1});
    std::vector<uint8_t> front(4096, 0xEE);
    uint32_t received = 0;
    EXPECT_FALSE(io.ReadImage(front.data(), nullptr, 4096, 0x0000, &received));
    EXPECT_EQ(io.lLastError, -2022);
    EXPECT_EQ(received, 1000u);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), front.begin()));
    EXPECT_EQ(io.dwImageWidth, 2480u);
    EXPECT_EQ(io.dwImageHeight, 3508u);
    EXPECT_EQ(io.dwImageBytesPerLine, 310u);
}

TEST_F(IoSim, ReservationSeenByAnotherCallerIsBusy)
{
    SimTransport owner(sim_);
    ASSERT_TRUE(owner.ReserveUnit(2));
    EXPECT_EQ(sim_.reservedBy(), 0x0042);

    SetDriverControlId(0x0099);
    SimTransport other(sim_);
    EXPECT_FALSE(other.ReserveUnit(2));
    EXPECT_EQ(other.lLastError, -2001) << "the permission check names another control ID";

    EXPECT_TRUE(owner.ReleaseUnit(0));
    EXPECT_TRUE(other.ReserveUnit(2));
    EXPECT_TRUE(other.ReleaseUnit(0));
}

TEST_F(IoSim, InquiryAndMediaCheck)
{
    std::vector<uint8_t> page(96, 0);
    page[2] = 7;
    page[3] = 0x00;
    page[4] = 96;
    page[50] = 0x5A;
    sim_.setInquiryPage(0, page);
    SimTransport io(sim_);
    std::vector<uint8_t> buffer(512, 0);
    ASSERT_TRUE(io.InquiryBasic(buffer.data(), 512));
    EXPECT_EQ(buffer[50], 0x5A);

    sim_.setPaperPresent(true);
    uint8_t status[5] = {};
    ASSERT_TRUE(io.MediaCheck(status, 5, 0));
    EXPECT_EQ(status[4], 1);
}

TEST_F(IoSim, TransferFaultsAreSystemFailures)
{
    struct Case {
        const char* what;
        scansim::FaultKind kind;
        scansim::FaultPhase phase;
    } cases[] = {
        {"short data", scansim::FaultKind::ShortTransfer, scansim::FaultPhase::Data},
        {"wrong control ID in the data", scansim::FaultKind::WrongControlId, scansim::FaultPhase::Data},
        {"wrong control ID in the status", scansim::FaultKind::WrongControlId, scansim::FaultPhase::Status},
        {"short status", scansim::FaultKind::ShortTransfer, scansim::FaultPhase::Status},
    };
    for (const Case& c : cases) {
        scansim::ScanSim sim;
        SimTransport io(sim);
        scansim::Fault f;
        f.opcode = opcode::kReadData;
        f.kind = c.kind;
        f.phase = c.phase;
        f.bytes = 2;
        sim.addFault(f);
        std::vector<uint8_t> buffer(512, 0);
        EXPECT_FALSE(io.ReadData(buffer.data(), 5, 0x0069)) << c.what;
        EXPECT_EQ(io.lLastError, -2023) << c.what;
    }
}

}  // namespace
