// The export frame: how every kind of failure becomes a status code, and the control ID.
#include <gtest/gtest.h>

#include <stdexcept>

#include "lld/api/ExportFrame.h"
#include "lld/device/DeviceList.h"

TEST(ExportFrame, FailuresBecomeStatusCodes)
{
    // This device has both errors set, so the case with code 0 shows which goes first: -2009 from
    // the I/O error, not -2022 from the message error.
    DeviceContext withIo;
    withIo.lLastIoError = -2009;
    withIo.lLastMessageError = -2022;
    DeviceContext withMessage;
    withMessage.lLastMessageError = -2022;
    DeviceContext clean;

    // The code counts for kinds 0 and 1 only. In the rows with other exceptions it is 0 and has no
    // part in the result.
    struct Case {
        const char* what;
        DeviceContext* device;
        int kind;  // 0 return, 1 TLError, 2 bad_alloc, 3 other exception
        int32_t code;
        int32_t expected;
    } cases[] = {
        {"a plain result passes", nullptr, 0, -2005, -2005},
        {"a thrown code is the result", &withIo, 1, -2015, -2015},
        {"code 0 takes the I/O error first", &withIo, 1, 0, -2009},
        {"code 0 takes the message error when no I/O error", &withMessage, 1, 0, -2022},
        {"code 0 with both errors 0 must not look like success", &clean, 1, 0, -2999},
        {"code 0 without a device must not look like success", nullptr, 1, 0, -2999},
        {"exhausted memory", nullptr, 2, 0, -2006},
        {"an unknown exception never leaves the export", nullptr, 3, 0, -2999},
    };
    for (const Case& c : cases) {
        ExportFrame frame("TLTest");
        frame.SetDevice(c.device);
        int32_t r = frame.Run([&]() -> int32_t {
            switch (c.kind) {
            case 1:
                // No break is needed, because TLThrow leaves the lambda by throwing. If it
                // returned, control would fall into the next case and the result would be -2006
                // for exhausted memory.
                TLThrow(c.code);
            case 2:
                throw std::bad_alloc();
            case 3:
                throw std::runtime_error("x");
            default:
                return c.code;
            }
        });
        EXPECT_EQ(r, c.expected) << c.what;
    }
}

TEST(ExportFrame, ControlIdFromCallerId)
{
    EXPECT_EQ(ControlIdFromCallerId(0x00010000), 1) << "low half 0 takes the high half";
    // The low 16 bits are 5678h and not 0, so the high half 1234h is ignored. Only a low half of 0
    // makes the high half count, as 0001h does in the line before.
    EXPECT_EQ(ControlIdFromCallerId(0x12345678), 0x5678);
    EXPECT_EQ(ControlIdFromCallerId(0), 0);
}
