// A chain of image-process stages built from a process plan and run on each block of lines.
#pragma once

#include <cstdint>
#include <memory>

#include "lld/engine/ImageProcessStage.h"
#include "lld/engine/ImageProcessStageTable.h"

// The most stages one pipeline takes (a scanner plan has up to eight).
inline constexpr uint32_t kMaxPipelineStages = 32;

// The processor features of the running machine, as the stages receive them.
uint32_t DetectImageProcessCpuFlags();

// Used by one thread at a time. Each stage writes its own output, which the next stage reads, so the
// output of Run stays valid until the next Run, Build or destruction.
class ImageProcessPipeline {
public:
    ImageProcessPipeline() = default;
    ~ImageProcessPipeline();
    ImageProcessPipeline(const ImageProcessPipeline&) = delete;
    ImageProcessPipeline& operator=(const ImageProcessPipeline&) = delete;

    // Replaces the stages by those of the plan (a scanner model's plan as it hands it out), copying each
    // parameter record and calling each init.
    // With maxBlockBytes, every stage's output is reserved for the largest block the stage can get from
    // an input block of that size, so that runs within it never allocate. False with the error set;
    // an unknown stage id throws the int32_t TL_ERR_INVALID after setting the error.
    bool Build(uint32_t count, const ProcessPlanEntry* list, uint32_t maxBlockBytes = 0);
    // Per page: every stage's start, in order, until one fails.
    bool Start();
    // Runs one block of whole lines through every stage. With no stages the input comes back
    // unchanged. False (null, 0) when a stage fails; the error then stays until the next Build.
    bool Run(const uint8_t* input, uint32_t inputSize, const uint8_t** output, uint32_t* outputSize);
    // The last output of one stage (for debug dumps). False (0, null) for a bad index or a failed stage.
    bool GetStageOutput(uint32_t index, uint32_t* size, const uint8_t** output) const;

    int32_t GetError() const { return lError_; }
    uint32_t GetStageCount() const { return dwStageCount_; }
    uint32_t GetCpuFlags() const { return dwCpuFlags_; }
    // The stage contexts, for checks of their reservations.
    const ImageProcessStage* GetStage(uint32_t index) const;

private:
    void Release();
    bool Fail(int32_t error);

    uint32_t dwCpuFlags_ = 0;
    uint32_t dwStageCount_ = 0;
    std::unique_ptr<ImageProcessStage[]> pStages_;
    std::unique_ptr<uint8_t[]> pParams_;
    // Row index in ImageProcessStageTable, one per stage.
    std::unique_ptr<uint32_t[]> pTableIndex_;
    int32_t lError_ = 0;
};
