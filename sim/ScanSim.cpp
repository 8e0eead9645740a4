// The software scanner's public face: one lock around the device, and the transcript of every transfer.
#include "sim/ScanSim.h"

#include <algorithm>
#include <utility>

#include "sim/Device.h"

namespace scansim {

// Puts a mutex and a transcript around the simulated device. Apart from construction, destruction
// and the record helper, each method takes the mutex first and then works on the device or on the
// members kept here. Transfers run on the device before they are recorded, under the same lock, so
// the transcript keeps the order in which the device served them. Pushing an interrupt report,
// detaching and attaching also notify the pipe listener, after the lock is released.
ScanSim::ScanSim(Config config)
    : config_(std::move(config)),
      device_(std::make_unique<detail::Device>(config_)),
      transcriptOn_(config_.transcript),
      transcriptLimit_(config_.transcriptDataLimit)
{
}

ScanSim::~ScanSim() = default;

// Expects the caller to hold the mutex, since it appends to the transcript without locking. It
// hands the transfer back unchanged, so callers can return its result directly.
Transfer ScanSim::record(Direction direction, PipeKind kind, const ControlSetup& setup, std::span<const uint8_t> bytes,
                         Transfer transfer)
{
    if (!transcriptOn_)
        return transfer;
    TranscriptRecord& r = transcript_.emplace_back();
    r.direction = direction;
    r.kind = kind;
    r.setup = setup;
    r.result = transfer.result;
    // The length is that of the whole transfer, while the stored bytes stop at the limit: with a
    // limit of 64, a 512-byte transfer is logged with length 512 and 64 bytes.
    r.length = bytes.size();
    const std::size_t kept = std::min(bytes.size(), transcriptLimit_);
    r.bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kept));
    return transfer;
}

Transfer ScanSim::controlOut(const ControlSetup& setup, std::span<const uint8_t> data)
{
    std::lock_guard lock(mutex_);
    // The host puts the data stage on the wire whatever the device answers.
    return record(Direction::Out, PipeKind::Control, setup, data, device_->controlOut(setup, data));
}

Transfer ScanSim::controlIn(const ControlSetup& setup, std::span<uint8_t> data)
{
    std::lock_guard lock(mutex_);
    const Transfer t = device_->controlIn(setup, data);
    // Only the part the device filled is recorded; the rest of the caller's buffer holds nothing
    // from this transfer. The count must not exceed the buffer's size, as first() requires.
    return record(Direction::In, PipeKind::Control, setup, data.first(t.count), t);
}

Transfer ScanSim::bulkIn(std::span<uint8_t> data)
{
    std::lock_guard lock(mutex_);
    const Transfer t = device_->bulkIn(data);
    return record(Direction::In, PipeKind::Bulk, {}, data.first(t.count), t);
}

Transfer ScanSim::bulkOut(std::span<const uint8_t> data)
{
    std::lock_guard lock(mutex_);
    const Transfer t = device_->bulkOut(data);
    // Unlike controlOut, this records only the bytes the device counted as taken, so a transfer
    // cut short shows its shortened length.
    return record(Direction::Out, PipeKind::Bulk, {}, data.first(t.count), t);
}

Transfer ScanSim::interruptIn(std::span<uint8_t> data)
{
    std::lock_guard lock(mutex_);
    const Transfer t = device_->interruptIn(data);
    return record(Direction::In, PipeKind::Interrupt, {}, data.first(t.count), t);
}

Transfer ScanSim::resetPipe(Endpoint endpoint)
{
    std::lock_guard lock(mutex_);
    // A pipe reset reaches the device through its own call, so the setup packet is built here to
    // make the transcript show it as a clear-feature request naming the endpoint.
    const ControlSetup setup{request::kEndpointOut, request::kClearFeature, 0, static_cast<uint16_t>(endpoint)};
    return record(Direction::Out, PipeKind::Control, setup, {}, device_->resetPipe(endpoint));
}

void ScanSim::addFault(const Fault& fault)
{
    std::lock_guard lock(mutex_);
    device_->addFault(fault);
}

void ScanSim::clearFaults()
{
    std::lock_guard lock(mutex_);
    device_->clearFaults();
}

void ScanSim::setPaperPresent(bool present)
{
    std::lock_guard lock(mutex_);
    device_->setPaperPresent(present);
}

void ScanSim::setInquiryPage(uint8_t page, std::vector<uint8_t> bytes)
{
    std::lock_guard lock(mutex_);
    device_->setInquiryPage(page, std::move(bytes));
}

void ScanSim::setStateSense(const Sense& state)
{
    std::lock_guard lock(mutex_);
    device_->setStateSense(state);
}

void ScanSim::queueReadData(uint16_t dataType, std::vector<uint8_t> bytes, DataEnd end, SenseImage image)
{
    std::lock_guard lock(mutex_);
    device_->queueReadData(dataType, std::move(bytes), end, image);
}

void ScanSim::queueSheet(const Sheet& sheet, unsigned copies)
{
    std::lock_guard lock(mutex_);
    device_->queueSheet(sheet, copies);
}

void ScanSim::clearSheets()
{
    std::lock_guard lock(mutex_);
    device_->clearSheets();
}

std::size_t ScanSim::sheetsInFeeder() const
{
    std::lock_guard lock(mutex_);
    return device_->sheetsInFeeder();
}

void ScanSim::setJobSettings(const JobSettings& settings)
{
    std::lock_guard lock(mutex_);
    device_->setJobSettings(settings);
}

JobSettings ScanSim::jobSettings() const
{
    std::lock_guard lock(mutex_);
    // Returned by value, so the caller's copy is complete before the lock is released and later
    // changes do not reach it.
    return device_->jobSettings();
}

std::optional<Window> ScanSim::window() const
{
    std::lock_guard lock(mutex_);
    return device_->window();
}

JobLog ScanSim::jobLog() const
{
    std::lock_guard lock(mutex_);
    return device_->jobLog();
}

void ScanSim::clearJobLog()
{
    std::lock_guard lock(mutex_);
    device_->clearJobLog();
}

void ScanSim::pushInterruptReport(std::span<const uint8_t> report)
{
    // The listener is copied under the lock but called after it is released, so it can call back
    // into this object, for instance to read the report, without blocking on a mutex its own
    // thread holds.
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        device_->pushInterruptReport(report);
        listener = pipeListener_;
    }
    // No listener may be set, and calling an empty std::function throws.
    if (listener)
        listener();
}

void ScanSim::detach()
{
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        device_->detach();
        // Copied after the device has detached, so a listener that queries the state sees the
        // change already made.
        listener = pipeListener_;
    }
    if (listener)
        listener();
}

void ScanSim::attach()
{
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        device_->attach();
        listener = pipeListener_;
    }
    if (listener)
        listener();
}

void ScanSim::setPipeListener(std::function<void()> listener)
{
    std::lock_guard lock(mutex_);
    // Applies to later events. A notification that has already copied the old listener may still
    // call it after this returns, so whatever it captures has to outlive that call.
    pipeListener_ = std::move(listener);
}

bool ScanSim::attached() const
{
    std::lock_guard lock(mutex_);
    return device_->attached();
}

std::optional<uint16_t> ScanSim::reservedBy() const
{
    std::lock_guard lock(mutex_);
    return device_->reservedBy();
}

std::optional<Sense> ScanSim::heldSense() const
{
    std::lock_guard lock(mutex_);
    return device_->heldSense();
}

std::vector<uint8_t> ScanSim::nvmBytes() const
{
    std::lock_guard lock(mutex_);
    return device_->nvm();
}

std::vector<TranscriptRecord> ScanSim::transcript() const
{
    std::lock_guard lock(mutex_);
    return transcript_;
}

std::vector<std::string> ScanSim::transcriptLines() const
{
    // The lines are formatted under the lock, so no transfer can be appended while the loop walks
    // the transcript.
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    lines.reserve(transcript_.size());
    for (const TranscriptRecord& r : transcript_)
        lines.push_back(formatTranscriptLine(r));
    return lines;
}

void ScanSim::clearTranscript()
{
    std::lock_guard lock(mutex_);
    transcript_.clear();
}

void ScanSim::setTranscriptEnabled(bool enabled)
{
    std::lock_guard lock(mutex_);
    // Turning recording off keeps the records already made; clearTranscript removes them and
    // leaves this switch as it is.
    transcriptOn_ = enabled;
}

}  // namespace scansim
