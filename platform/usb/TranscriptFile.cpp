// Lines of the simulated-transfer transcript, in the software scanner's own transcript format.
#include "platform/usb/TranscriptFile.h"

#include <algorithm>

namespace platform::usb::detail {

TranscriptFile::TranscriptFile(const std::string& path, std::size_t dataLimit)
    : file_(platform::fs::OpenAppend(path)), dataLimit_(dataLimit)
{
}

void TranscriptFile::Write(scansim::Direction direction, scansim::PipeKind kind, const scansim::ControlSetup& setup,
                           std::span<const uint8_t> bytes, scansim::Result result)
{
    if (!file_.IsOpen())
        return;
    scansim::TranscriptRecord record;
    record.direction = direction;
    record.kind = kind;
    record.setup = setup;
    record.result = result;
    record.length = bytes.size();
    const std::size_t kept = std::min(bytes.size(), dataLimit_);
    record.bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kept));
    std::string line = scansim::formatTranscriptLine(record);
    line += '\n';
    std::lock_guard lock(mutex_);
    // A transcript that cannot be written must not fail the transfer it describes.
    (void)file_.WriteAll(line.data(), line.size());
}

}  // namespace platform::usb::detail
