// The table of image-process stages (id, parameter size, functions) and the stage-list dump.
#pragma once

#include <cstdint>
#include <functional>

#include "lld/device/CScanner.h"
#include "lld/engine/ImageProcessStage.h"
#include "lld/device/ImageProcessStageParams.h"

using ImageProcessStageFunction = void (*)(ImageProcessStage& stage);
using ImageProcessStageOutputBound = uint64_t (*)(const ImageProcessStage& stage, uint64_t inputBytes);

// One implemented stage; a null function does nothing. Stages that keep no state but take line sizes
// from their parameter block check it in an init, so that no process call meets a size it has not
// bounded.
struct ImageProcessStageRow {
    uint32_t dwStageId;
    uint32_t dwParamSize;
    ImageProcessStageFunction pInit;
    ImageProcessStageFunction pStart;
    ImageProcessStageFunction pProcess;
    ImageProcessStageFunction pFree;
    // The most output that an input block of the given size can give, so that a pipeline reserves
    // every stage's output once when it is built.
    ImageProcessStageOutputBound pOutputBound;
};

// Ends with the row of id kStageTableEnd.
extern const ImageProcessStageRow ImageProcessStageTable[];

// The row of an implemented stage, or null.
const ImageProcessStageRow* FindImageProcessStage(uint32_t stageId);

// The name that the stage-list dump prints, or null for an id without one. Some named ids have no row.
const char* GetImageProcessStageName(uint32_t stageId);

// One entry of a process plan: the stage id and its parameter record (the row's size is copied). The
// scanner model writes its plans in this form.
using ImageProcessPlanEntry = ProcessPlanEntry;

// The stage-list dump as lines, without line ends, for the sink; at most kMaxDumpedStages entries.
inline constexpr uint32_t kMaxDumpedStages = 64;
void FormatImageProcessStages(uint32_t count, const ImageProcessPlanEntry* list,
                              const std::function<void(const char* line)>& sink);

// The stage-list dump into the debug log at the given level.
void DumpImageProcessStages(uint32_t level, uint32_t count, const ImageProcessPlanEntry* list);
