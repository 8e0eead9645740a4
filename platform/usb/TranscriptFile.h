// A transcript file of simulated transfers: one line a transfer, appended with one write so that
// several processes can share the file (internal to platform/usb).
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <string>

#include "platform/fs/Fs.h"
#include "sim/ScanSim.h"

namespace platform::usb::detail {

class TranscriptFile {
public:
    // Opens (or creates) the file for appending without following a link; a file that cannot be
    // opened leaves the transcript off.
    TranscriptFile(const std::string& path, std::size_t dataLimit);

    bool IsOpen() const { return file_.IsOpen(); }
    void Write(scansim::Direction direction, scansim::PipeKind kind, const scansim::ControlSetup& setup,
               std::span<const uint8_t> bytes, scansim::Result result);

private:
    std::mutex mutex_;
    platform::fs::File file_;  // written under mutex_
    const std::size_t dataLimit_;
};

}  // namespace platform::usb::detail
