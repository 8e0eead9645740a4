// Caller-owned records: growth in steps of ten, first-fit reuse, and freeing what is not listed.
#include <gtest/gtest.h>

#include <vector>

#include "lld/api/CallerMemoryList.h"

// Fills a list past its first ten slots, frees one record twice, then refills it, checking
// capacity and live count at each stage. Only blocks the list handed out change the count: 11
// records less one is 10, and nine more give 19 within the 20 slots.
TEST(CallerMemoryList, GrowsByTenAndReusesFirstFreeSlot)
{
    CallerMemoryList list;
    std::vector<void*> blocks;
    for (int i = 0; i < 10; ++i)
        blocks.push_back(list.Allocate(16));
    EXPECT_EQ(list.Capacity(), 10u);
    blocks.push_back(list.Allocate(16));
    EXPECT_EQ(list.Capacity(), 20u) << "the eleventh record grows the array to 20 slots";
    EXPECT_EQ(list.Count(), 11u);

    list.Free(blocks[3]);
    list.Free(blocks[3]);
    EXPECT_EQ(list.Count(), 10u) << "a second free of the same record must change nothing";
    int outside = 0;
    list.Free(&outside);
    list.Free(nullptr);
    EXPECT_EQ(list.Count(), 10u);
    for (int i = 0; i < 9; ++i)
        list.Allocate(8);
    EXPECT_EQ(list.Capacity(), 20u) << "freed slots are reused before the array grows";
    EXPECT_EQ(list.Count(), 19u);
}
