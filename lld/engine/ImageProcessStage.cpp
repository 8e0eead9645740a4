// Output reservation of a stage: one aligned buffer that grows only when a block needs more.
#include "lld/engine/ImageProcessStage.h"

#include "include/TLDrv.h"

// Frees the old buffer before asking for the new one, so growing does not keep earlier output, and
// a failed allocation leaves the stage without a buffer.
bool ReserveStageOutput(ImageProcessStage& stage, uint64_t size)
{
    if (size > kStageMaxOutputBytes) {
        if (stage.lError == 0)
            stage.lError = TL_ERR_INVALID;
        return false;
    }
    const uint64_t needed = size + kStageOutputSlack;
    if (stage.dwOutputCapacity >= needed && stage.pOutput != nullptr)
        return true;
    stage.pOutputAllocation.reset();
    stage.pOutput = nullptr;
    stage.dwOutputCapacity = 0;
    std::unique_ptr<uint8_t[]> allocation(new (std::nothrow) uint8_t[needed]);
    if (!allocation) {
        if (stage.lError == 0)
            stage.lError = TL_ERR_NO_MEMORY;
        return false;
    }
    const auto address = reinterpret_cast<uintptr_t>(allocation.get());
    // Aligning uses at most 15 of the 32 slack bytes: an address ending in hex 5 moves up by 11,
    // one ending in 0 stays.
    stage.pOutput = allocation.get() + ((16 - (address & 15)) & 15);
    stage.pOutputAllocation = std::move(allocation);
    stage.dwOutputCapacity = needed;
    return true;
}
