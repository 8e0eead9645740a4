// TLSetGamma on simulated scanners with 8-bit and 16-bit tables: where each table lands, the widening
// of one-byte tables, the changed flag, refusals, the job, and that no command reaches the device.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "include/TLDrv.h"
#include "test_parameter_device.h"

namespace {

using Bytes = std::vector<uint8_t>;
using paramtest::OpenedScanner;

// The flag picks the table size the tests rely on: 256 bytes for each table when it is false, 512
// when it is true.
scansim::Config GammaConfig(bool wide)
{
    scansim::Config config = paramtest::ModelConfig();
    config.model->wideGamma = wide;
    return config;
}

// What the start-up leaves in every table: byte i is i modulo 256.
Bytes Identity(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

// Returns a copy, so a result stays as it was when the device's table changes later. A null table
// gives an empty vector, which differs from every expected table and fails the comparison instead
// of crashing.
Bytes Table(const DeviceContext& c, uint32_t head, uint32_t filter)
{
    const uint8_t* t = c.GammaTable(head, filter);
    return t ? Bytes(t, t + c.GammaTableSize()) : Bytes();
}

// Byte i is seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17 and so on. As 7 is odd, the first
// 256 bytes are all different, and an entry stored in the wrong place shows up.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

// The size passed is the true length of the vector, so a test that needs a size that does not
// match its table calls TLSetGamma directly.
int32_t SetGamma(OpenedScanner& s, const Bytes& table, int32_t filter, int32_t head, int32_t bits = 8)
{
    return TLSetGamma(paramtest::kCallerId, s.Handle(), table.data(), static_cast<int32_t>(table.size()), bits, filter,
                      head);
}

}  // namespace

TEST(SetGamma, TablesLandOnTheirHeadAndFilter)
{
    struct Case {
        const char* what;
        int32_t filter;
        int32_t head;
        // Which (head, filter) pairs change; the others keep the identity.
        std::vector<std::pair<uint32_t, uint32_t>> changed;
    } cases[] = {
        {"front head, filter 2", 2, 1, {{1, 2}}},
        {"rear head, filter 0", 0, 2, {{2, 0}}},
        {"both heads, filter 3", 3, 0, {{1, 3}, {2, 3}}},
        {"both heads with filter 0 set the three colour tables and leave filter 0",
         0,
         0,
         {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}}},
    };
    for (const Case& c : cases) {
        // A new scanner for each case puts all tables back to the identity, which the unchanged
        // ones are compared with.
        OpenedScanner s(GammaConfig(false));
        ASSERT_TRUE(s.Opened());
        DeviceContext& ctx = s.Context();
        ASSERT_EQ(ctx.GammaTableSize(), 256u);
        // Drops the commands of the opening, so that the check for no commands at the end sees
        // only what TLSetGamma causes.
        s.Sim().clearTranscript();
        const Bytes table = Pattern(256, 3);
        EXPECT_EQ(SetGamma(s, table, c.filter, c.head), TL_OK) << c.what;
        for (uint32_t head = 1; head <= 2; ++head)
            for (uint32_t filter = 0; filter < 4; ++filter) {
                // All eight tables are checked, not just those set. One that the case does not
                // list must still be the identity, which catches a table written to a neighbouring
                // head or filter as well.
                bool changes = false;
                for (auto [h, f] : c.changed)
                    changes |= h == head && f == filter;
                EXPECT_EQ(Table(ctx, head, filter), changes ? table : Identity(256))
                    << c.what << ": head " << head << " filter " << filter;
            }
        EXPECT_TRUE(ctx.blGammaChanged) << c.what;
        EXPECT_TRUE(s.Commands().empty()) << c.what << ": the job start sends the tables, not TLSetGamma";
    }
}

TEST(SetGamma, SixteenBitDevice)
{
    OpenedScanner s(GammaConfig(true));
    ASSERT_TRUE(s.Opened());
    DeviceContext& ctx = s.Context();
    ASSERT_EQ(ctx.GammaTableSize(), 512u);
    s.Sim().clearTranscript();

    // A one-byte table of 256 entries becomes 512 bytes: 00h and each entry.
    const Bytes narrow = Pattern(256, 1);
    size_t mark = s.LogMark();
    ASSERT_EQ(SetGamma(s, narrow, 1, 1), TL_OK);
    Bytes widened(512);
    // Entry i goes to byte 2 * i + 1 with 0 before it. Entry 1 of this pattern is 1 + 7 = 8, so
    // bytes 2 and 3 become 00h and 08h.
    for (size_t i = 0; i < 256; ++i) {
        widened[2 * i] = 0x00;
        widened[2 * i + 1] = narrow[i];
    }
    EXPECT_EQ(Table(ctx, 1, 1), widened);
    const std::string log = s.LogSince(mark);
    // Two lines are expected: the request as the caller made it, then size and bits after the
    // widening.
    EXPECT_NE(log.find(" Size=256   bits=8   Filter=1   head=1\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Transform *** Size=512   bits=16   Filter=1   head=1\r\n"), std::string::npos) << log;

    // A table of the device's own size is taken as it is.
    const Bytes full = Pattern(512, 9);
    // The size of 512 equals the device's table size, so no widening takes place and every byte
    // must arrive unchanged.
    ASSERT_EQ(SetGamma(s, full, 2, 2, 16), TL_OK);
    EXPECT_EQ(Table(ctx, 2, 2), full);
    EXPECT_EQ(Table(ctx, 2, 1), Identity(512)) << "16-bit tables start as bytes 0 to 255 twice";
    EXPECT_TRUE(s.Commands().empty());
}

TEST(SetGamma, EqualTableLeavesTheChangedFlagClear)
{
    OpenedScanner s(GammaConfig(false));
    ASSERT_TRUE(s.Opened());
    DeviceContext& ctx = s.Context();
    // Cleared by hand, so that the check does not depend on what the opening left in the flag.
    ctx.blGammaChanged = false;
    // Head 0 with filter 0 reaches the three colour tables of both heads. All six already hold the
    // identity, so six stores of equal data must leave the flag clear.
    EXPECT_EQ(SetGamma(s, Identity(256), 0, 0), TL_OK);
    EXPECT_FALSE(ctx.blGammaChanged) << "the background reference need not be read again";
    EXPECT_EQ(SetGamma(s, Pattern(256, 5), 1, 2), TL_OK);
    EXPECT_TRUE(ctx.blGammaChanged);
}

TEST(SetGamma, RefusedRequestsChangeNothing)
{
    OpenedScanner s(GammaConfig(false));
    ASSERT_TRUE(s.Opened());
    DeviceContext& ctx = s.Context();
    ctx.blGammaChanged = false;
    // A copy of the whole table area. It is compared once after all refusals, so a byte changed by
    // any of them in any table is noticed.
    const Bytes area = ctx.GammaTables;
    // As long as the largest size asked for below, 1024, so even that request names no more bytes
    // than the vector has.
    const Bytes table = Pattern(1024, 2);
    struct Case {
        const char* what;
        int32_t size;
        int32_t filter;
        int32_t head;
        const char* line;  // logged, when the case has a line of its own
    } cases[] = {
        {"head 3", 256, 1, 3, "Illegal head =3\r\n"},
        {"negative head", 256, 1, -1, "Illegal head =-1\r\n"},
        {"filter 4 of one head", 256, 4, 1, "Illegal Filter =4\r\n"},
        {"filter 4 of both heads stores nothing and must not report success", 256, 4, 0, "Illegal Filter =4\r\n"},
        {"negative filter", 256, -1, 2, "Illegal Filter =-1\r\n"},
        {"a size that is neither the table nor half of it would be read past the caller's table", 200, 1, 1, nullptr},
        {"a table larger than the device's", 1024, 1, 1, nullptr},
        {"size 0", 0, 1, 1, nullptr},
        {"negative size", -256, 1, 1, nullptr},
    };
    for (const Case& c : cases) {
        // Taken anew for each case, because head and filter lines of earlier cases are already in
        // the log.
        const size_t mark = s.LogMark();
        EXPECT_EQ(TLSetGamma(paramtest::kCallerId, s.Handle(), table.data(), c.size, 8, c.filter, c.head),
                  TL_ERR_INVALID)
            << c.what;
        if (c.line) {
            EXPECT_NE(s.LogSince(mark).find(c.line), std::string::npos) << c.what << "\n" << s.LogSince(mark);
        }
    }
    EXPECT_EQ(TLSetGamma(paramtest::kCallerId, s.Handle(), nullptr, 256, 8, 1, 1), TL_ERR_INVALID) << "no table";
    // This handle was not given out by an open. The other arguments are valid, so the result can
    // only come from the handle.
    int32_t unknown = 77;
    EXPECT_EQ(TLSetGamma(paramtest::kCallerId, &unknown, table.data(), 256, 8, 1, 1), TL_ERR_NO_DEVICE);
    EXPECT_EQ(ctx.GammaTables, area);
    EXPECT_FALSE(ctx.blGammaChanged);
}

TEST(SetGamma, HalfSizeOnAnEightBitDeviceIsWidenedToo)
{
    // Half the device's size is read as one-byte entries on any device, never more than that.
    OpenedScanner s(GammaConfig(false));
    ASSERT_TRUE(s.Opened());
    // The size of 128 is half of this device's 256, which alone decides the widening; the bits
    // argument stays at 8.
    const Bytes half = Pattern(128, 4);
    ASSERT_EQ(SetGamma(s, half, 3, 1), TL_OK);
    // The vector starts as zeros, so only the odd bytes need filling. Entry 1 is 4 + 7 = 11 and
    // lands in byte 3, after a 0 in byte 2.
    Bytes expected(256);
    for (size_t i = 0; i < 128; ++i)
        expected[2 * i + 1] = half[i];
    EXPECT_EQ(Table(s.Context(), 1, 3), expected);
}

TEST(SetGamma, DuringAJobADifferentTableIsOnlyReported)
{
    OpenedScanner s(GammaConfig(false));
    ASSERT_TRUE(s.Opened());
    DeviceContext& ctx = s.Context();
    ctx.blGammaChanged = false;
    // The flag is set directly, without starting a job, as it is what TLSetGamma goes by.
    ctx.blJobActive = true;
    size_t mark = s.LogMark();
    // The call returns TL_OK although nothing is stored, so a caller can learn of the ignored
    // table only from the log.
    EXPECT_EQ(SetGamma(s, Pattern(256, 8), 1, 1), TL_OK);
    EXPECT_EQ(Table(ctx, 1, 1), Identity(256));
    EXPECT_FALSE(ctx.blGammaChanged);
    EXPECT_NE(s.LogSince(mark).find("WARNING: GammaTable set different value in job\r\n"), std::string::npos);

    mark = s.LogMark();
    EXPECT_EQ(SetGamma(s, Identity(256), 1, 1), TL_OK);
    EXPECT_EQ(s.LogSince(mark).find("WARNING"), std::string::npos) << "an equal table is no warning";
    // Put back before the scanner object goes, so that its closing does not meet a device that
    // seems to be in a job.
    ctx.blJobActive = false;
}
