// Building and running a chain of image-process stages.
#include "lld/engine/ImageProcessPipeline.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "include/TLDrv.h"
#include "lld/device/OsWrap.h"

// Turns a process plan into a row of stages and passes each block through them, the output of one
// stage being the input of the next. Build copies the parameters, runs the inits and may reserve
// outputs; Start prepares a page; Run does the work. Stages are driven through function pointers
// in ImageProcessStageTable, reached by the row index kept for each stage. The first error stays
// in lError_ and blocks Start and Run until Build clears it.
uint32_t DetectImageProcessCpuFlags()
{
    uint32_t flags = 0;
    uint32_t regs[4] = {};
    // CPUID leaf 0 gives the highest basic leaf in EAX, here regs[0]; the feature bits of leaf 1
    // are read only when that leaf exists.
    CpuId(0, regs);
    if (regs[0] >= 1) {
        CpuId(1, regs);
        const uint32_t ecx = regs[2], edx = regs[3];
        if (edx & (1u << 23))
            flags |= kCpuMmx;
        if (edx & (1u << 25))
            flags |= kCpuSse;
        if (edx & (1u << 26))
            flags |= kCpuSse2;
        if (ecx & (1u << 0))
            flags |= kCpuSse3;
        if (ecx & (1u << 9))
            flags |= kCpuSsse3;
        if (ecx & (1u << 19))
            flags |= kCpuSse41;
        if (ecx & (1u << 20))
            flags |= kCpuSse42;
    }
    CpuId(0x80000000u, regs);
    if (regs[0] > 0x80000001u) {
        CpuId(0x80000001u, regs);
        if (regs[3] & (1u << 31))
            flags |= kCpu3DNow;
    }
    return flags;
}

ImageProcessPipeline::~ImageProcessPipeline() { Release(); }

// Works on an empty pipeline too, where the loop does not run. Parameters and row indexes go last,
// because a free function may still read pParam and the loop needs the index to find its row.
void ImageProcessPipeline::Release()
{
    for (uint32_t i = 0; i < dwStageCount_; ++i) {
        ImageProcessStage& stage = pStages_[i];
        const ImageProcessStageRow& row = ImageProcessStageTable[pTableIndex_[i]];
        // After a failed Build this also reaches stages whose init did not run, so a free function
        // has to cope with an empty pPrivate.
        if (row.pFree != nullptr)
            row.pFree(stage);
        stage.pPrivate.reset();
        stage.pOutputAllocation.reset();
        stage.pOutput = nullptr;
    }
    pStages_.reset();
    pParams_.reset();
    pTableIndex_.reset();
    dwStageCount_ = 0;
}

bool ImageProcessPipeline::Fail(int32_t error)
{
    if (lError_ == 0)
        lError_ = error;
    return false;
}

bool ImageProcessPipeline::Build(uint32_t count, const ProcessPlanEntry* list, uint32_t maxBlockBytes)
{
    // The old stages go before the plan is checked, so a refused plan leaves an empty pipeline,
    // not the former one.
    Release();
    lError_ = 0;
    dwCpuFlags_ = DetectImageProcessCpuFlags();
    if (count > kMaxPipelineStages || (count != 0 && list == nullptr))
        return Fail(TL_ERR_INVALID);
    if (count == 0)
        return true;

    // Collected in a local first: an early return or the throw below frees it and leaves the
    // members empty.
    std::unique_ptr<uint32_t[]> index(new (std::nothrow) uint32_t[count]);
    if (!index)
        return Fail(TL_ERR_NO_MEMORY);
    uint64_t paramBytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const ImageProcessStageRow* row = FindImageProcessStage(list[i].dwStageId);
        if (row == nullptr) {
            Fail(TL_ERR_INVALID);
            throw static_cast<int32_t>(TL_ERR_INVALID);
        }
        if (row->dwParamSize != 0 && list[i].pParam == nullptr)
            return Fail(TL_ERR_INVALID);
        index[i] = static_cast<uint32_t>(row - ImageProcessStageTable);
        paramBytes += row->dwParamSize;
    }
    std::unique_ptr<ImageProcessStage[]> stages(new (std::nothrow) ImageProcessStage[count]);
    std::unique_ptr<uint8_t[]> params(new (std::nothrow) uint8_t[paramBytes == 0 ? 1 : paramBytes]);
    if (!stages || !params)
        return Fail(TL_ERR_NO_MEMORY);
    // The count is set along with the arrays, so after an init that fails halfway Release still
    // covers every stage.
    pStages_ = std::move(stages);
    pParams_ = std::move(params);
    pTableIndex_ = std::move(index);
    dwStageCount_ = count;

    uint64_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ImageProcessStage& stage = pStages_[i];
        const ImageProcessStageRow& row = ImageProcessStageTable[pTableIndex_[i]];
        stage.dwCpuFlags = dwCpuFlags_;
        uint8_t* param = pParams_.get() + offset;
        if (row.dwParamSize != 0)
            std::memcpy(param, list[i].pParam, row.dwParamSize);
        stage.pParam = param;
        offset += row.dwParamSize;
        if (row.pInit != nullptr)
            row.pInit(stage);
        if (stage.lError != 0)
            return Fail(stage.lError);
    }

    if (maxBlockBytes != 0) {
        uint64_t block = maxBlockBytes;
        for (uint32_t i = 0; i < count; ++i) {
            ImageProcessStage& stage = pStages_[i];
            const ImageProcessStageRow& row = ImageProcessStageTable[pTableIndex_[i]];
            // Each bound is the next stage's input: from 80000 bytes, a stage bounded by BoundBits
            // reserves 10000 and hands 10000 on. This waits for all inits, because a bound may
            // divide by parameters that init has checked.
            block = row.pOutputBound(stage, block);
            // A bound beyond one output is left to the run, which fails only if a block needs it.
            if (block > kStageMaxOutputBytes)
                break;
            if (!ReserveStageOutput(stage, block))
                return Fail(stage.lError);
        }
    }
    return true;
}

bool ImageProcessPipeline::Start()
{
    if (lError_ != 0)
        return false;
    for (uint32_t i = 0; i < dwStageCount_; ++i) {
        ImageProcessStage& stage = pStages_[i];
        const ImageProcessStageRow& row = ImageProcessStageTable[pTableIndex_[i]];
        if (row.pStart != nullptr)
            row.pStart(stage);
        if (stage.lError != 0)
            return Fail(stage.lError);
    }
    return true;
}

bool ImageProcessPipeline::Run(const uint8_t* input, uint32_t inputSize, const uint8_t** output, uint32_t* outputSize)
{
    *output = nullptr;
    *outputSize = 0;
    if (lError_ != 0)
        return false;
    if (input == nullptr && inputSize != 0)
        return Fail(TL_ERR_INVALID);
    const uint8_t* data = input;
    uint32_t size = inputSize;
    for (uint32_t i = 0; i < dwStageCount_; ++i) {
        ImageProcessStage& stage = pStages_[i];
        const ImageProcessStageRow& row = ImageProcessStageTable[pTableIndex_[i]];
        stage.pInput = data;
        stage.dwInputSize = size;
        // Cleared so that a stage which writes nothing does not pass on the size of its last
        // block.
        stage.dwOutputSize = 0;
        row.pProcess(stage);
        if (stage.lError != 0)
            return Fail(stage.lError);
        data = stage.pOutput;
        size = stage.dwOutputSize;
    }
    *output = data;
    *outputSize = size;
    return true;
}

// When Run stops at a failed stage, the stages behind it still show an earlier block, since their
// size is reset only when they are reached.
bool ImageProcessPipeline::GetStageOutput(uint32_t index, uint32_t* size, const uint8_t** output) const
{
    *size = 0;
    *output = nullptr;
    if (index >= dwStageCount_ || pStages_[index].lError != 0)
        return false;
    *size = pStages_[index].dwOutputSize;
    *output = pStages_[index].pOutput;
    return true;
}

const ImageProcessStage* ImageProcessPipeline::GetStage(uint32_t index) const
{
    return index < dwStageCount_ ? &pStages_[index] : nullptr;
}
