// Random and near-valid blocks of the model's data types: every exchange ends in a status with a sense
// the host can map, and nothing the device holds changes shape.
#include <gtest/gtest.h>

#include <random>

#include "tests/sim/ModelHost.h"

namespace scansim::test {
namespace {

// Sweeps a modelled device with random and near-valid reads and sends of many data types, once per
// NVM format. Each of 4000 rounds draws a type, a length and a direction; transfers up to
// kLargestPlayed are played in full, with blockFor filling the sends and expectMappableStatus
// judging the reply. Longer ones are begun and then cut off by a pipe reset. After the loop the
// inquiry page and the NVM sizes must equal those taken before it.
constexpr std::size_t kLargestPlayed = 70000;

// Holds sizes that the types really use beside near misses: 132 and 134 are the format-1 record
// read and write, 261 and 263 the format-2 ones.
const uint32_t kLengths[] = {0,  1,  4,  5,  6,  7,  8,   10,  12,  13,  14,  20,  21,  28,
                             29, 33, 39, 49, 71, 74, 132, 134, 261, 262, 263, 264, 512, 600};

// 43 types in all: five single ones, 22 from 0x0100 and 16 from 0x0200. The first range runs one
// past the last tag, 0x0114.
std::vector<uint16_t> sweptTypes()
{
    std::vector<uint16_t> types{0x00FF, 0x0069, 0x0085, 0x01FF, 0x0210};
    for (uint16_t t = 0x0100; t <= 0x0115; ++t)
        types.push_back(t);
    for (uint16_t t = 0x0200; t <= 0x020F; ++t)
        types.push_back(t);
    return types;
}

// Random bytes, made to look like a well-formed block of the type half of the time, so that the checks
// behind the first ones are reached too.
Bytes blockFor(uint16_t type, std::size_t length, std::mt19937& rng)
{
    Bytes b(length);
    for (uint8_t& x : b)
        x = static_cast<uint8_t>(rng());
    // The length test keeps the header writes, which reach b[6], inside the block.
    if (rng() % 2 == 0 || length < 8)
        return b;
    b[0] = 0x12;
    b[1] = 0x34;
    b[2] = 0x01;
    if (type == 0x00FF) {
        b[3] = static_cast<uint8_t>(length);
        b[4] = static_cast<uint8_t>(rng() % 3);
    } else if (type >= 0x0100 && type <= 0x0115) {
        // Tag blocks count the value without the 4-byte header: an 8-byte block names 4.
        b[3] = static_cast<uint8_t>(length - 4);
    } else {
        // Other types get the whole length in four bytes, so 263 becomes 00 00 01 07.
        b[3] = static_cast<uint8_t>(length >> 24);
        b[4] = static_cast<uint8_t>(length >> 16);
        b[5] = static_cast<uint8_t>(length >> 8);
        b[6] = static_cast<uint8_t>(length);
    }
    return b;
}

// Reads the sense after good exchanges too. Its ASSERTs leave only this helper, so the caller has
// to test HasFatalFailure.
void expectMappableStatus(ScanSim& sim, const Reply& r)
{
    ASSERT_EQ(r.status.size(), kStatusSize);
    ASSERT_EQ(r.status[0], 0x12);
    ASSERT_EQ(r.status[1], 0x34);
    ASSERT_TRUE(r.status[2] == 0x00 || r.status[2] == 0x02);
    const Bytes sense = requestSense(sim);
    ASSERT_EQ(sense.size(), kSenseSize);
    if (r.status[2] == 0x02) {
        EXPECT_EQ(sense[5], 5) << "a refusal that is not an illegal request";
        EXPECT_TRUE(sense[7] == 0x1A || sense[7] == 0x20 || sense[7] == 0x26) << std::hex << int{sense[7]};
    }
}

class ModelSweep : public ::testing::TestWithParam<int> {};

TEST_P(ModelSweep, EveryExchangeEndsInAMappableStatus)
{
    const int format = GetParam();
    ScannerModel model = withImprinter();
    model.abilities.set(ability::kQuickReset);
    Config config = modelConfig(model, format);
    config.transcript = false;
    ScanSim sim(config);
    const Bytes page = buildInquiryPage(model);
    const std::size_t nvmSize = sim.nvmBytes().size();
    const std::size_t unitNvmSize = sim.imprinter().nvmBlock.size();
    const std::vector<uint16_t> types = sweptTypes();
    // A fixed seed per format, 1219 or 1220, makes a failing exchange number repeatable.
    std::mt19937 rng(1218u + static_cast<unsigned>(format));

    for (int i = 0; i < 4000; ++i) {
        SCOPED_TRACE("exchange " + std::to_string(i));
        if (rng() % 64 == 0)
            sim.setImprinterPresent(rng() % 2, rng() % 2);
        const uint16_t type = types[rng() % types.size()];
        // A third of the lengths are uniform from 0 to 600, the rest come from the table.
        uint32_t length = rng() % 3 == 0 ? rng() % 601 : kLengths[rng() % std::size(kLengths)];
        if (rng() % 200 == 0)
            length = rng() % 2 ? static_cast<uint32_t>(kMaxImprinterBlock + 1) : 0xFFFFFFFFu;
        const bool send = rng() % 2 == 0;

        if (length > kLargestPlayed) {
            // Lengths no host could move: the device must take the block without holding that much.
            ASSERT_EQ(sendBlock(sim, send ? sendCmd(type, length) : readCmd(type, length)).result, Result::Ok);
            Bytes chunk(4096);
            if (send)
                sim.bulkOut(chunk);
            else
                sim.bulkIn(chunk);
            // One chunk leaves the data phase unfinished. The reset ends it before the next block,
            // and continue skips the status check because no status was read.
            sim.resetPipe(send ? Endpoint::BulkOut : Endpoint::BulkIn);
            continue;
        }
        const Reply r = send ? runOut(sim, sendCmd(type, length), blockFor(type, length, rng))
                             : runIn(sim, readCmd(type, length), length);
        // Holds for refused reads as well: the data phase must be filled to the length asked for.
        ASSERT_EQ(r.data.size(), send ? 0u : length) << "a read phase not filled to its length";
        expectMappableStatus(sim, r);
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(hex(runIn(sim, Block{0xE2, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0x09, 0}, 265).data), hex(page));
    EXPECT_EQ(sim.nvmBytes().size(), nvmSize);
    // Byte 2 of the record is its format number, so a random write that switched formats would
    // show here.
    EXPECT_EQ(sim.nvmBytes()[2], format) << "the record changed its format";
    EXPECT_EQ(sim.imprinter().nvmBlock.size(), unitNvmSize);
}

INSTANTIATE_TEST_SUITE_P(Formats, ModelSweep, ::testing::Values(1, 2),
                         [](const auto& info) { return "format" + std::to_string(info.param); });

}  // namespace
}  // namespace scansim::test
