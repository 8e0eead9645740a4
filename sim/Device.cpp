// The exchange on the pipes: command block, data phase, three-byte status, faults and pipe resets.
#include "sim/Device.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/Bytes.h"

namespace scansim::detail {

namespace {

// Runs each exchange as a small state machine: a command block arrives through controlOut(), an
// optional data phase follows on a bulk pipe, and a three-byte status ends it. acceptCommand()
// closes the previous exchange, picks a fault, has the command set prepare its answer or action,
// and chooses the next stage. bulkIn() and bulkOut() move bytes only in the stage that fits them
// and otherwise report a time-out. Both data directions end in toStatus(), and reading the whole
// status returns the device to idle. All of them share ex_, which dropExchange() wipes at once.
constexpr std::size_t kMaxStaleStatus = 16;
constexpr std::size_t kMaxInterruptReport = 64;
constexpr std::size_t kMaxInterruptQueue = 64;
constexpr std::size_t kMaxInquiryPage = 0xFFFF;
constexpr std::size_t kMaxNvmBytes = 0xFFFF + 5;

std::vector<uint8_t> initialNvm(const Config& config)
{
    // Raw bytes take precedence over the structured values and are stored as given, apart from the
    // size limit.
    if (!config.nvmBytes.empty()) {
        if (config.nvmBytes.size() > kMaxNvmBytes)
            throw std::invalid_argument("scansim: NVM bytes longer than a record can be");
        return config.nvmBytes;
    }
    return encodeNvm(config.nvm, config.nvmFormat);
}

}  // namespace

Device::Device(const Config& config)
    : pendingStatus_(config.pendingStatus),
      selectionNumber_(config.selectionNumber),
      nvm_(initialNvm(config)),
      paperPresent_(config.paperPresent),
      jobSettings_(config.job)
{
    if (config.model) {
        modelled_ = true;
        background_ = config.model->background;
        imprinterUnit_ = config.model->imprinter;
        imprinterNvm_ = initialImprinterNvm(imprinterUnit_);
        inquiryPages_[0] = buildInquiryPage(*config.model);
    }
    // Runs after the model's page 0 has been built, so a configured page 0 replaces it.
    for (const auto& [page, bytes] : config.inquiryPages)
        setInquiryPage(page, bytes);
    for (const Sheet& sheet : config.sheets)
        queueSheet(sheet, 1);
}

void Device::setInquiryPage(uint8_t page, std::vector<uint8_t> bytes)
{
    if (bytes.size() > kMaxInquiryPage)
        throw std::invalid_argument("scansim: inquiry page longer than 65535 bytes");
    inquiryPages_[page] = std::move(bytes);
}

void Device::queueReadData(uint16_t dataType, std::vector<uint8_t> bytes, DataEnd end, const SenseImage& image)
{
    // Shared ownership lets a data-in phase go on reading the bytes after the queue entry has been
    // removed.
    queuedData_[dataType].push_back(
        QueuedData{std::make_shared<const std::vector<uint8_t>>(std::move(bytes)), 0, end, image});
}

void Device::pushInterruptReport(std::span<const uint8_t> report)
{
    if (report.size() > kMaxInterruptReport)
        throw std::invalid_argument("scansim: interrupt report longer than 64 bytes");
    // When 64 reports are waiting, the oldest makes room for the new one.
    if (interruptReports_.size() == kMaxInterruptQueue)
        interruptReports_.pop_front();
    interruptReports_.emplace_back(report.begin(), report.end());
}

// detach() only clears attached_, so whatever was under way at that moment is discarded here. NVM,
// faults, queued read data and the sheets in the feeder are not touched.
void Device::attach()
{
    attached_ = true;
    bulkInHalted_ = false;
    bulkOutHalted_ = false;
    reservation_.reset();
    heldSense_.reset();
    dropExchange();
    staleStatus_.clear();
    interruptReports_.clear();
    imprinter_ = ImprinterState{};
    job_.window.reset();
    job_.current.reset();
}

// Leaves heldSense_, the reservation and queued statuses alone, so a host can still ask for the
// sense after an exchange was cut off.
void Device::dropExchange()
{
    ex_ = Exchange{};
    dataIn_.reset();
    outData_.clear();
}

// Also wipes ex_.fault, so callers must be done with the fault before they call this.
void Device::loseDevice()
{
    attached_ = false;
    dropExchange();
}

Transfer Device::controlOut(const ControlSetup& setup, std::span<const uint8_t> data)
{
    if (!attached_)
        return {Result::Gone, 0};
    if (setup.requestType == request::kVendorOut && setup.request == request::kCommand && setup.value == 0 &&
        setup.index == 0)
        return acceptCommand(data);
    if (setup.requestType == request::kEndpointOut && setup.request == request::kClearFeature && setup.value == 0 &&
        data.empty()) {
        // The index is matched against the known endpoints before the cast, so any other value
        // ends in a stall.
        switch (setup.index) {
        case static_cast<uint16_t>(Endpoint::BulkIn):
        case static_cast<uint16_t>(Endpoint::BulkOut):
        case static_cast<uint16_t>(Endpoint::InterruptIn):
            return resetPipe(static_cast<Endpoint>(setup.index));
        default:
            break;
        }
    }
    return {Result::Stall, 0};
}

Transfer Device::controlIn(const ControlSetup& setup, std::span<uint8_t> data)
{
    if (!attached_)
        return {Result::Gone, 0};
    if (setup.requestType != request::kVendorIn)
        return {Result::Stall, 0};
    if (setup.request == request::kPermission && setup.value == 0) {
        // Serving another caller: a unit reserved by another control ID, or its exchange under way.
        std::optional<uint16_t> owner = reservation_;
        if (!owner && ex_.stage != Stage::Idle)
            owner = ex_.controlId;
        std::array<uint8_t, 3> answer{};
        // If 0x0012 holds the unit, a caller with index 0x0034 reads 00 12 02, while 0x0012 itself
        // reads 00 12 00. Without an owner, each caller gets its own ID back with a 0.
        if (owner && *owner != setup.index) {
            putBe16(answer.data(), *owner);
            answer[2] = 2;
        } else {
            putBe16(answer.data(), setup.index);
        }
        const std::size_t n = std::min(data.size(), answer.size());
        std::memcpy(data.data(), answer.data(), n);
        return {Result::Ok, n};
    }
    if (setup.request == request::kProbe && setup.value == request::kProbeValue && setup.index == 0) {
        if (data.empty())
            return {Result::Ok, 0};
        data[0] = 0;
        return {Result::Ok, 1};
    }
    return {Result::Stall, 0};
}

Transfer Device::resetPipe(Endpoint endpoint)
{
    if (!attached_)
        return {Result::Gone, 0};
    switch (endpoint) {
    case Endpoint::BulkIn:
        bulkInHalted_ = false;
        staleStatus_.clear();
        // Only stages that use this pipe are dropped; a data-out phase continues. A check in an
        // unfinished data-in phase is lost with it, because toStatus() has not yet stored it in
        // heldSense_.
        if (ex_.stage == Stage::DataIn || ex_.stage == Stage::Status)
            dropExchange();
        break;
    case Endpoint::BulkOut:
        bulkOutHalted_ = false;
        // An exchange already waiting for its status read belongs to the bulk-in pipe and survives
        // this reset.
        if (ex_.stage == Stage::DataOut)
            dropExchange();
        break;
    case Endpoint::InterruptIn:
        interruptReports_.clear();
        break;
    }
    return {Result::Ok, 0};
}

std::optional<Fault> Device::takeFault(uint8_t opcode, uint16_t dataType)
{
    const bool typed = opcode == opcode::kReadData || opcode == opcode::kSendData;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->opcode != opcode)
            continue;
        // A fault with a data type fits only read and send commands; in other commands bytes 3-4
        // do not hold a data type.
        if (it->dataType && (!typed || *it->dataType != dataType))
            continue;
        // The first matching fault uses up the command even while it is skipping, so later entries
        // are not tried. With skip 2, two matching commands pass and the third is struck; a
        // persistent fault then strikes every later match.
        if (it->skip > 0) {
            --it->skip;
            return std::nullopt;
        }
        Fault fault = *it;
        if (!fault.persistent)
            faults_.erase(it);
        return fault;
    }
    return std::nullopt;
}

void Device::abandonExchange()
{
    // The host moved on before the device had finished: an unread data-in phase ends here, and its
    // status (or that of an exchange waiting for its status read) is queued or dropped by policy.
    // A data-out phase that never completed has no status to give.
    if (ex_.stage == Stage::DataIn)
        toStatus();
    // The copy keeps its `sent` count: if 1 of 3 status bytes was read, the remaining 2 are what
    // the host gets later.
    if (ex_.stage == Stage::Status && pendingStatus_ == PendingStatus::Keep && ex_.status.sent < ex_.status.length) {
        if (staleStatus_.size() == kMaxStaleStatus)
            staleStatus_.pop_front();
        staleStatus_.push_back(ex_.status);
    }
    dropExchange();
}

// Compares with ex_.faultPhase, not the phase stored in the fault, because acceptCommand() may
// have moved it.
bool Device::strikes(FaultPhase phase, FaultKind kind) const
{
    return ex_.fault && ex_.fault->kind == kind && ex_.faultPhase == phase;
}

Transfer Device::acceptCommand(std::span<const uint8_t> block)
{
    // A block of the wrong size is refused before abandonExchange(), so the exchange under way
    // goes on undisturbed.
    if (block.size() != kCommandBlockSize)
        return {Result::Stall, 0};
    abandonExchange();

    std::copy(block.begin(), block.end(), ex_.block.begin());
    ex_.controlId = getBe16(&ex_.block[1]);
    ex_.fault = takeFault(ex_.block[0], getBe16(&ex_.block[3]));
    if (ex_.fault && ex_.fault->phase == FaultPhase::Command) {
        if (ex_.fault->kind == FaultKind::Stall) {
            dropExchange();
            return {Result::Stall, 0};
        }
        if (ex_.fault->kind == FaultKind::DeviceLost) {
            loseDevice();
            return {Result::Gone, 0};
        }
    }

    const Framing framing = frame();
    if (ex_.fault) {
        // Stall and device loss have already returned for the command phase; other kinds move to
        // the first phase where they can show. For a command without data, such as a reserve, that
        // is the status phase.
        ex_.faultPhase = ex_.fault->phase == FaultPhase::Command ? FaultPhase::Data : ex_.fault->phase;
        if (ex_.faultPhase == FaultPhase::Data && framing.length == 0)
            ex_.faultPhase = FaultPhase::Status;
    }

    const uint8_t op = ex_.block[0];
    // These two work despite a foreign reservation, so a refused host can still read the busy
    // sense.
    const bool exempt = op == opcode::kInquiry || op == opcode::kRequestSense;
    // A check-condition fault takes the place of dispatch(), so the command has no effect. It is
    // set here whatever phase the fault names.
    if (ex_.fault && ex_.fault->kind == FaultKind::CheckCondition) {
        ex_.check = ex_.fault->sense;
    } else if (reservation_ && *reservation_ != ex_.controlId && !exempt) {
        ex_.check = sense::busy();
    } else {
        dispatch(framing);
    }
    // A refused command still runs the data phase it names, so that the host's framing holds.
    if (ex_.check && framing.flow == Flow::In && dataIn_.total() == 0)
        answerZeros(framing.length);

    if (framing.flow == Flow::In && framing.length > 0) {
        startDataIn();
    } else if (framing.flow == Flow::Out && framing.length > 0) {
        ex_.stage = Stage::DataOut;
        ex_.outExpected = framing.length;
        ex_.outLimit = framing.length;
        if (strikes(FaultPhase::Data, FaultKind::ShortTransfer))
            ex_.outLimit = std::min<uint64_t>(ex_.outLimit, ex_.fault->bytes);
        if (ex_.outLimit == 0)
            completeOut();
    } else if (framing.flow == Flow::Out) {
        // Zero bytes received equal zero expected, so a planned action still runs, with outData_
        // empty.
        completeOut();
    } else {
        toStatus();
    }
    return {Result::Ok, kCommandBlockSize};
}

void Device::startDataIn()
{
    // The fault is tested first, so it stamps even data that normally carries no control ID.
    // Without a given ID the complement is used: 0x0012 becomes 0xFFED.
    if (strikes(FaultPhase::Data, FaultKind::WrongControlId))
        dataIn_.stamp(ex_.fault->controlId.value_or(static_cast<uint16_t>(~ex_.controlId)));
    else if (stampsControlId(ex_.block))
        dataIn_.stamp(ex_.controlId);
    if (strikes(FaultPhase::Data, FaultKind::ShortTransfer))
        dataIn_.truncate(ex_.fault->bytes);
    // Truncation to 0 leaves nothing to read, so the host goes straight on to the status.
    if (dataIn_.remaining() > 0)
        ex_.stage = Stage::DataIn;
    else
        toStatus();
}

void Device::toStatus()
{
    StatusBytes& status = ex_.status;
    uint16_t id = ex_.controlId;
    if (strikes(FaultPhase::Status, FaultKind::WrongControlId))
        id = ex_.fault->controlId.value_or(static_cast<uint16_t>(~ex_.controlId));
    putBe16(status.bytes.data(), id);
    status.bytes[2] = ex_.check ? kStatusCheckCondition : kStatusGood;
    status.length = static_cast<uint8_t>(kStatusSize);
    // A length of 0 makes the next non-empty read return Ok with no bytes, which also ends the
    // exchange.
    if (strikes(FaultPhase::Status, FaultKind::ShortTransfer))
        status.length = static_cast<uint8_t>(std::min<uint32_t>(ex_.fault->bytes, kStatusSize));
    status.sent = 0;
    // Stored when the status is built, not when it is read, so the sense survives a status that is
    // dropped. A good status leaves an earlier held sense in place.
    if (ex_.check)
        heldSense_ = *ex_.check;
    ex_.stage = Stage::Status;
}

void Device::completeOut()
{
    // An action needs the full byte count, and no check unless actDespiteCheck is set. Completions
    // may set ex_.check themselves, as writeNvm() does, so toStatus() has to come last.
    if ((!ex_.check || ex_.actDespiteCheck) && ex_.outReceived == ex_.outExpected) {
        switch (ex_.outAction) {
        case OutAction::Discard:
            break;
        case OutAction::NvmWrite:
            writeNvm();
            break;
        case OutAction::NvmTagWrite:
            writeNvmTag();
            break;
        case OutAction::ImprinterSend:
            completeImprinterSend();
            break;
        case OutAction::SoftReset:
            completeSoftReset();
            break;
        case OutAction::SetWindow:
            completeSetWindow();
            break;
        case OutAction::JobSend:
            completeJobSend();
            break;
        }
    } else if (!ex_.check) {
        ex_.check = sense::lengthError();
    }
    outData_.clear();
    toStatus();
}

Transfer Device::bulkIn(std::span<uint8_t> data)
{
    if (!attached_)
        return {Result::Gone, 0};
    if (bulkInHalted_)
        return {Result::Stall, 0};
    // Older statuses go out before anything of the current exchange, so the host may read a status
    // with an earlier control ID where it expects data.
    if (!staleStatus_.empty()) {
        // A queued status goes out as a transfer of its own, as a short packet would end it.
        StatusBytes& stale = staleStatus_.front();
        const std::size_t n = std::min<std::size_t>(data.size(), stale.length - stale.sent);
        std::memcpy(data.data(), stale.bytes.data() + stale.sent, n);
        stale.sent = static_cast<uint8_t>(stale.sent + n);
        if (stale.sent == stale.length)
            staleStatus_.pop_front();
        return {Result::Ok, n};
    }
    if (ex_.stage != Stage::DataIn && ex_.stage != Stage::Status)
        return {Result::Timeout, 0};
    // An empty read returns before the fault tests, so it neither triggers a fault nor moves the
    // exchange on.
    if (data.empty())
        return {Result::Ok, 0};
    const FaultPhase phase = ex_.stage == Stage::DataIn ? FaultPhase::Data : FaultPhase::Status;
    if (strikes(phase, FaultKind::Stall)) {
        // Reads keep stalling until resetPipe() or attach() clears this flag, even if a new
        // command is accepted in between.
        bulkInHalted_ = true;
        dropExchange();
        return {Result::Stall, 0};
    }
    if (strikes(phase, FaultKind::DeviceLost)) {
        loseDevice();
        return {Result::Gone, 0};
    }
    if (ex_.stage == Stage::DataIn) {
        const std::size_t n = dataIn_.read(data);
        // The status is only prepared here and needs a read of its own, even if the host's buffer
        // had room left. The reset also lets go of queued bytes held for this phase.
        if (dataIn_.remaining() == 0) {
            dataIn_.reset();
            toStatus();
        }
        return {Result::Ok, n};
    }
    StatusBytes& status = ex_.status;
    const std::size_t n = std::min<std::size_t>(data.size(), status.length - status.sent);
    std::memcpy(data.data(), status.bytes.data() + status.sent, n);
    status.sent = static_cast<uint8_t>(status.sent + n);
    if (status.sent == status.length)
        dropExchange();
    return {Result::Ok, n};
}

Transfer Device::bulkOut(std::span<const uint8_t> data)
{
    if (!attached_)
        return {Result::Gone, 0};
    if (bulkOutHalted_)
        return {Result::Stall, 0};
    if (ex_.stage != Stage::DataOut)
        return {Result::Timeout, 0};
    if (strikes(FaultPhase::Data, FaultKind::Stall)) {
        bulkOutHalted_ = true;
        dropExchange();
        return {Result::Stall, 0};
    }
    if (strikes(FaultPhase::Data, FaultKind::DeviceLost)) {
        loseDevice();
        return {Result::Gone, 0};
    }
    const uint64_t room = ex_.outLimit - ex_.outReceived;
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(data.size(), room));
    // Discarded data is counted but not stored, so a large refused phase costs no memory.
    if (ex_.outAction != OutAction::Discard)
        outData_.insert(outData_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    ex_.outReceived += n;
    // Reaching the limit ends the phase within this call; further bytes find no data-out stage and
    // time out.
    if (ex_.outReceived == ex_.outLimit)
        completeOut();
    // Bytes beyond what the device takes are never accepted: the host's write runs into its time-out.
    return {n < data.size() ? Result::Timeout : Result::Ok, n};
}

Transfer Device::interruptIn(std::span<uint8_t> data)
{
    if (!attached_)
        return {Result::Gone, 0};
    if (interruptReports_.empty())
        return {Result::Timeout, 0};
    const std::vector<uint8_t>& report = interruptReports_.front();
    const std::size_t n = std::min(data.size(), report.size());
    std::memcpy(data.data(), report.data(), n);
    // A report is used up by one read, whatever the buffer size: 4 bytes read from an 8-byte
    // report lose the other 4. The pop must follow the copy, because `report` refers to the front
    // entry.
    interruptReports_.pop_front();
    return {Result::Ok, n};
}

}  // namespace scansim::detail
