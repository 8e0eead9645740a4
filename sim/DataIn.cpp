// Runs of a data-in answer copied into the host's buffers.
#include "sim/DataIn.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace scansim::detail {

// Serves one data-in phase from a short list of byte runs and zero runs. Runs are added first,
// then the stamp and any truncation are applied, and read() may drain the phase in pieces of any
// size, resuming from run_ and runOffset_. reset() must come before the next phase, and also
// releases the kept owner.
void DataIn::reset()
{
    runCount_ = 0;
    run_ = 0;
    runOffset_ = 0;
    total_ = 0;
    position_ = 0;
    stamped_ = false;
    owner_.reset();
}

void DataIn::addBytes(const uint8_t* bytes, uint64_t length)
{
    // An empty run would only use up one of the four slots.
    if (length == 0)
        return;
    if (runCount_ == kMaxRuns)
        throw std::logic_error("scansim: too many runs in one data phase");
    runs_[runCount_++] = Run{bytes, length};
    total_ += length;
}

void DataIn::addZeros(uint64_t length) { addBytes(nullptr, length); }

void DataIn::stamp(uint16_t value)
{
    stamp_ = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    stamped_ = true;
}

// Not going below position_ keeps remaining() from wrapping around.
void DataIn::truncate(uint64_t length) { total_ = std::min(total_, std::max(length, position_)); }

std::size_t DataIn::read(std::span<uint8_t> out)
{
    const uint64_t start = position_;
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(out.size(), remaining()));
    std::size_t done = 0;
    while (done < want) {
        const Run& run = runs_[run_];
        const std::size_t piece = static_cast<std::size_t>(std::min<uint64_t>(want - done, run.length - runOffset_));
        if (run.bytes != nullptr)
            std::memcpy(out.data() + done, run.bytes + runOffset_, piece);
        else
            std::memset(out.data() + done, 0, piece);
        done += piece;
        runOffset_ += piece;
        if (runOffset_ == run.length) {
            ++run_;
            runOffset_ = 0;
        }
    }
    position_ += done;
    if (stamped_) {
        // Indexes count from the start of the phase, so two one-byte reads get one stamp byte
        // each.
        for (uint64_t i = start; i < 2 && i < position_; ++i)
            out[static_cast<std::size_t>(i - start)] = stamp_[static_cast<std::size_t>(i)];
    }
    return done;
}

}  // namespace scansim::detail
