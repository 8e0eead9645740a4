// The device part of the export frame: handle look-up, and a hold of the device lock that belongs to
// the call, ends on every way out and never ends the hold of a job or of a caller.
#include <gtest/gtest.h>

#include <stdexcept>

#include "lld/api/ExportFrame.h"
#include "SimTransport.h"
#include "tests/support/TempRoot.h"

namespace {

using devtest::SimRecord;
using devtest::SimTransport;

class LockFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetIoLockTimeoutMs(150);
        IoClass bus;
        bus.GetDeviceList = [](std::vector<DeviceRecord>& records) {
            records.push_back(SimRecord("\\\\?\\usb#vid_1a2b&pid_3c4d#F1#{x}", 0x1A2B, 0x3C4D, "F1"));
            return true;
        };
        bus.CreateIo = [this](DeviceRecord& record) -> std::unique_ptr<IoObject> {
            auto io = std::make_unique<SimTransport>(sim_);
            if (!io->InitializeDevice(record))
                return nullptr;
            return io;
        };
        list_ = std::make_unique<DeviceList>(
            std::vector<IoClass>{bus},
            std::vector<DeviceFilter>{
                DeviceFilter(kInterfaceUsb, "T", [] { return std::make_unique<CScanner>(); }, 0x1A2B, 0x3C4D),
                DeviceFilter()});
        ASSERT_EQ(list_->Count(), 1u);
        device_ = list_->FindByHandle(1);
    }
    void TearDown() override
    {
        list_.reset();
        SetIoLockTimeoutMs(kDefaultIoLockTimeoutMs);
    }

    testsupport::TempRoot root_;
    scansim::ScanSim sim_;
    std::unique_ptr<DeviceList> list_;
    DeviceContext* device_ = nullptr;
};

TEST_F(LockFrame, UnknownHandleIsNoSuchDevice)
{
    for (int32_t handle : {0, 2, -5}) {
        ExportFrame frame("TLTest");
        EXPECT_EQ(frame.Run([&] {
            frame.FindDevice(list_.get(), handle);
            return 0;
        }),
                  -2019)
            << handle;
    }
    ExportFrame frame("TLTest");
    EXPECT_EQ(frame.Run([&] {
        frame.FindDevice(nullptr, 1);
        return 0;
    }),
              -2019)
        << "no device list (driver not started)";
}

TEST_F(LockFrame, TheCallsHoldEndsOnEveryWayOut)
{
    struct Case {
        const char* what;
        int kind;  // 0 return, 1 thrown code, 2 thrown code 0, 3 other exception
        int32_t expected;
    } cases[] = {
        {"success", 0, 0},
        {"a thrown code", 1, -2015},
        {"a failure without a code", 2, -2999},
        {"an unexpected exception", 3, -2999},
    };
    for (const Case& c : cases) {
        ExportFrame frame("TLTest");
        const int32_t result = frame.Run([&]() -> int32_t {
            DeviceContext& d = frame.FindDevice(list_.get(), 1);
            frame.LockDevice();
            EXPECT_TRUE(d.pIoObject->IoLockHeld()) << c.what;
            EXPECT_TRUE(frame.HoldsDevice());
            switch (c.kind) {
            case 1:
                TLThrow(-2015);
            case 2:
                TLThrow(0);
            case 3:
                throw std::runtime_error("x");
            default:
                return 0;
            }
        });
        EXPECT_EQ(result, c.expected) << c.what;
        EXPECT_FALSE(device_->pIoObject->IoLockHeld()) << c.what << ": hold given back";
    }
}

TEST_F(LockFrame, ACallNeverEndsTheJobsHold)
{
    device_->JobLockHold = device_->pIoObject->IoLockStart();
    ASSERT_TRUE(device_->JobLockHold);
    device_->pIoObject->lLastError = -2022;

    ExportFrame frame("TLReadNVMData");
    const int32_t result = frame.Run([&] {
        frame.FindDevice(list_.get(), 1);
        frame.LockDevice();
        return 0;
    });
    EXPECT_EQ(result, -2000) << "the lock's failure is the call's result";
    EXPECT_EQ(device_->lLastIoError.load(), -2000) << "and the device's I/O error";
    EXPECT_TRUE(device_->JobLockHold.Held()) << "the job keeps its hold";
    EXPECT_EQ(device_->pIoObject->lLastError, -2022) << "the job's last error is untouched";

    device_->JobLockHold.Release();
    device_->lLastIoError = 0;
    ExportFrame after("TLReadNVMData");
    EXPECT_EQ(after.Run([&] {
        after.FindDevice(list_.get(), 1);
        after.LockDevice();
        return 0;
    }),
              0);
}

TEST_F(LockFrame, NestedCallsEachTakeTheirOwnHold)
{
    ExportFrame outer("TLOuter");
    const int32_t result = outer.Run([&] {
        outer.FindDevice(list_.get(), 1);
        outer.LockDevice();
        outer.LockDevice();  // a second take by the same call keeps its one hold
        outer.ReleaseDevice();
        ExportFrame inner("TLInner");
        const int32_t innerResult = inner.Run([&] {
            inner.FindDevice(list_.get(), 1);
            inner.LockDevice();
            return 0;
        });
        EXPECT_EQ(innerResult, 0) << "the inner call takes the lock the outer gave back";
        EXPECT_FALSE(device_->pIoObject->IoLockHeld()) << "and ends only its own hold";
        outer.LockDevice();
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(device_->pIoObject->IoLockHeld());
}

}  // namespace
