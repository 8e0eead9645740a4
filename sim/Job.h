// The software scanner's scan job state: the window, the sheet queue, the images of the sheet being
// read and what the host sent for the job (internal to the software scanner).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "sim/ScanSim.h"

namespace scansim::detail {

// One image the device sends for a sheet: a side, the interleaved stream of both sides, or an IR/UV
// capture. A read never crosses from one image into the next.
struct SheetImage {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    // Bytes that are sent but do not count in the valid count (the gap of a short last duplex block).
    uint64_t gapAt = 0;
    uint64_t gapLength = 0;
    Sense end{};           // reported by the read that reaches the end of the bytes
    bool pageEnd = true;   // the host's page ends with this image (else more of the sheet follows at once)
    Side side = Side::Front;
};

// How the reads of a sheet are spread over its images.
enum class ReadOrder : uint8_t {
    Sequential,     // one image after the other
    PairedReads,    // duplex mode 0: each block is a front read followed by a rear read
    AlternateBlocks,// duplex mode 7: reads alternate between the sides until one has ended
};

struct SheetImages {
    std::vector<SheetImage> images;
    ReadOrder order = ReadOrder::Sequential;
};

// A queued sheet and the images made of it, kept per window so that a sheet queued many times or
// read in many jobs is built once per geometry.
struct SheetEntry {
    Sheet sheet;
    struct Built {
        std::vector<uint8_t> key;
        std::shared_ptr<const SheetImages> images;
    };
    std::vector<Built> built;  // at most a few windows
};

// A sheet in the feeder: copies share their entry, each has its own events.
struct QueuedSheet {
    std::shared_ptr<SheetEntry> entry;
    std::vector<bool> fired;  // per event of the sheet
};

// The sheet that left the feeder and is being read.
struct CurrentSheet {
    std::shared_ptr<SheetEntry> entry;
    std::shared_ptr<const SheetImages> images;
    std::vector<uint64_t> position;  // per image
    std::vector<bool> ended;         // per image
    std::size_t image = 0;           // the image the next read serves (Sequential)
    bool rearNext = false;           // PairedReads and AlternateBlocks: the next read is the rear's
    uint64_t reads = 0;
    std::vector<bool> fired;         // per event of the sheet
    bool blank = false;              // reported blank: nothing more to read
    bool finished() const;
    bool betweenImages() const;      // the last read ended an image and more of the sheet follows
};

// A long-lived process (SCANSIM) scans without end: a job log list that reached its bound drops its
// older half.
inline constexpr std::size_t kMaxLogEntries = 4096;

template <typename T>
void trimLog(std::vector<T>& entries)
{
    if (entries.size() >= kMaxLogEntries)
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(kMaxLogEntries / 2));
}

struct JobState {
    std::optional<Window> window;
    std::deque<QueuedSheet> feeder;                  // settings: survive a detach
    bool sheetsQueued = false;                       // the feeder, not the paper flag, answers media checks
    std::optional<CurrentSheet> current;
    std::optional<SenseImage> lastImage;             // what the 43h status read reports
    std::optional<std::array<uint8_t, 128>> hostJpegTables;  // sent by the host for the job
    uint32_t backgroundReads = 0;                    // since the window was set
    JobLog log;
};

}  // namespace scansim::detail
