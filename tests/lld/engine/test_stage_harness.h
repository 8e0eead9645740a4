// Runs one stage through its table row (init, start, blocks, free) for the stage tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "lld/engine/ImageProcessStageTable.h"

using Bytes = std::vector<uint8_t>;

class StageHarness {
public:
    template <class P>
    StageHarness(uint32_t id, const P& param) : row_(FindImageProcessStage(id))
    {
        EXPECT_NE(row_, nullptr) << "no row for stage " << id;
        if (row_ == nullptr)
            return;
        EXPECT_EQ(row_->dwParamSize, sizeof(P)) << "parameter record of stage " << id;
        param_.resize(sizeof(P));
        std::memcpy(param_.data(), &param, sizeof(P));
        stage_.pParam = param_.data();
        stage_.dwCpuFlags = kCpuMmx | kCpuSse | kCpuSse2;
        if (row_->pInit != nullptr)
            row_->pInit(stage_);
        if (stage_.lError == 0)
            Start();
    }
    ~StageHarness()
    {
        if (row_ != nullptr && row_->pFree != nullptr)
            row_->pFree(stage_);
    }
    StageHarness(const StageHarness&) = delete;
    StageHarness& operator=(const StageHarness&) = delete;

    // The status of init (and of the last call after it).
    int32_t Error() const { return stage_.lError; }

    // A new page.
    void Start()
    {
        if (row_->pStart != nullptr)
            row_->pStart(stage_);
    }

    // One block; the output, or empty with Error() set.
    Bytes Run(const Bytes& input)
    {
        if (row_ == nullptr || stage_.lError != 0)
            return {};
        stage_.pInput = input.data();
        stage_.dwInputSize = static_cast<uint32_t>(input.size());
        stage_.dwOutputSize = 0;
        row_->pProcess(stage_);
        if (stage_.lError != 0)
            return {};
        EXPECT_EQ(reinterpret_cast<uintptr_t>(stage_.pOutput) % 16, 0u) << "output must be 16-byte aligned";
        EXPECT_GE(stage_.dwOutputCapacity, uint64_t{stage_.dwOutputSize} + 32);
        return Bytes(stage_.pOutput, stage_.pOutput + stage_.dwOutputSize);
    }

    const ImageProcessStage& Context() const { return stage_; }

private:
    const ImageProcessStageRow* row_;
    Bytes param_;
    ImageProcessStage stage_;
};

// Bytes of a line or block written out in a test.
inline Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline Bytes Repeat(uint8_t value, size_t count) { return Bytes(count, value); }
