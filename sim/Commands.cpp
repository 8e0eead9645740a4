// The device's command set: what each command block asks for and what the device answers.
#include <algorithm>
#include <cstring>

#include "sim/Bytes.h"
#include "sim/Device.h"

namespace scansim::detail {

namespace {

constexpr std::size_t kMediaStatusSize = 8;

// Format 1 holds its size in the single byte 3, so 4 bytes come before the rest; otherwise the
// size fills bytes 3-4 and the header is 5 bytes long.
std::size_t nvmHeaderSize(int format) { return format == 1 ? 4 : 5; }

// 0 marks a format that has no write block; sendData() answers it with an invalid-field check.
std::size_t nvmWriteSize(int format)
{
    return format == 1 ? kNvmFormat1WriteSize : format == 2 ? kNvmFormat2WriteSize : 0;
}

Sense endSense(DataEnd end)
{
    switch (end) {
    case DataEnd::Image:
        return sense::endOfImage();
    case DataEnd::Scan:
        return sense::endOfScan();
    case DataEnd::Page:
        break;
    }
    return sense::endOfPage();
}

}  // namespace

// Must depend on the block alone: acceptCommand() calls it before dispatch(), and a refused
// command still runs the phase given here.
Device::Framing Device::frame() const
{
    const auto& b = ex_.block;
    switch (b[0]) {
    case opcode::kInquiry:
        return {Flow::In, inquiryLength(b[4], b[10])};
    case opcode::kRequestSense:
        return {Flow::In, b[10]};
    case opcode::kSetWindow:
        return {Flow::Out, getBe24(&b[8])};
    case opcode::kMediaCheck:
        return {b[9] == 2 ? Flow::Out : Flow::In, b[10]};
    case opcode::kReadData:
        return {Flow::In, getBe32(&b[7])};
    case opcode::kSendData:
        return {Flow::Out, getBe32(&b[7])};
    default:
        // Unknown commands name no data phase the device could follow.
        return {Flow::None, 0};
    }
}

uint64_t Device::inquiryLength(uint8_t page, uint8_t requested) const
{
    // The block carries only the low 8 bits of the length the host wants. A page longer than 255
    // bytes goes out whole when those bits are its own length's: that is how the host asks for it.
    const auto it = inquiryPages_.find(page);
    if (it == inquiryPages_.end())
        return requested;
    const std::vector<uint8_t>& bytes = it->second;
    // With a declared length of 300 (0x012C), a request for 0x2C yields 300 bytes and a request
    // for 0x60 yields 96. A page under 5 bytes has no bytes 3-4 to read, so its stored size is
    // used.
    const uint64_t declared = bytes.size() >= 5 ? getBe16(&bytes[3]) : bytes.size();
    if (declared > 0xFF && (declared & 0xFF) == requested)
        return declared;
    return requested;
}

bool Device::stampsControlId(const std::array<uint8_t, kCommandBlockSize>& block)
{
    // The host checks the control ID in the data unless bytes 3-4 name image, raw image or background
    // data (for commands without a data-type code these bytes are 0 or a page number).
    const uint16_t type = getBe16(&block[3]);
    return type != datatype::kImage && type != datatype::kRawImage && type != datatype::kBackground;
}

// Bytes without an assignment stay zero. Bytes 0-1 are among them, because startDataIn() has the
// control ID stamped over them.
std::array<uint8_t, kSenseSize> Device::senseRecord(const Sense& s)
{
    std::array<uint8_t, kSenseSize> r{};
    r[4] = s.responseCode;
    r[5] = static_cast<uint8_t>(s.key & 0x0F);
    r[7] = s.asc;
    r[8] = s.ascq;
    putBe32(&r[9], s.info);
    putBe32(&r[19], s.image.width);
    putBe32(&r[23], s.image.height);
    putBe32(&r[27], s.image.size);
    putBe16(&r[31], s.image.jpegRestartInterval);
    putBe32(&r[33], s.image.bytesPerLine);
    putBe32(&r[37], s.image.scanMode);
    return r;
}

// Copies into answer_ so that callers may pass locals and temporaries; dataIn_ keeps only a
// pointer, so answer_ must not change until the phase has been read or reset. The phase is exactly
// `length` bytes: 8 bytes of content for a length of 12 give 8 bytes and 4 zeros, and for a length
// of 5 the last 3 are cut.
void Device::answerCopy(std::span<const uint8_t> content, uint64_t length)
{
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(content.size(), length));
    answer_.assign(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(n));
    dataIn_.addBytes(answer_.data(), n);
    dataIn_.addZeros(length - n);
}

void Device::dispatch(const Framing& framing)
{
    switch (ex_.block[0]) {
    case opcode::kInquiry:
        inquiry(framing);
        break;
    case opcode::kRequestSense:
        requestSense(framing);
        break;
    case opcode::kReserveUnit:
        reserveUnit();
        break;
    case opcode::kReleaseUnit:
        releaseUnit();
        break;
    case opcode::kMediaCheck:
        mediaCheck(framing);
        break;
    case opcode::kSetWindow:
        setWindow(framing);
        break;
    case opcode::kReadData:
        readData(framing);
        break;
    case opcode::kSendData:
        sendData(framing);
        break;
    default:
        ex_.check = sense::invalidOpcode();
        break;
    }
}

void Device::inquiry(const Framing& framing)
{
    const auto it = inquiryPages_.find(ex_.block[4]);
    // An unknown page is answered with zeros and no check, so the host sees a good status.
    if (it == inquiryPages_.end())
        answerZeros(framing.length);
    else
        answerCopy(it->second, framing.length);
}

void Device::requestSense(const Framing& framing)
{
    const uint8_t mode = ex_.block[11];
    // A held sense takes precedence over the state sense and is used up by this read. A second
    // request therefore gets the state sense in mode 1, or no sense in other modes.
    const Sense reported = heldSense_ ? *heldSense_ : mode == 1 ? stateSense_ : sense::none();
    heldSense_.reset();
    answerCopy(senseRecord(reported), framing.length);
}

void Device::reserveUnit()
{
    const uint8_t parameter = ex_.block[11];
    if (parameter != 0 && parameter != 2 && parameter != 3) {
        ex_.check = sense::invalidField();
        return;
    }
    // No test for another owner is needed: acceptCommand() has already answered busy to a
    // different control ID. A refused parameter returns above and leaves the reservation as it
    // was.
    reservation_ = ex_.controlId;
    trimLog(job_.log.reserves);
    job_.log.reserves.push_back(parameter);
}

void Device::releaseUnit()
{
    const uint8_t link = ex_.block[11];
    if (link > 3) {
        ex_.check = sense::invalidField();
        return;
    }
    reservation_.reset();
    trimLog(job_.log.releases);
    job_.log.releases.push_back(link);
    endSheetOnRelease(link);
}

void Device::mediaCheck(const Framing& framing)
{
    std::array<uint8_t, kMediaStatusSize> status{};
    switch (ex_.block[9]) {
    case 0:
        status[4] = paperInFeeder() ? 0x01 : 0x00;
        answerCopy(status, framing.length);
        // The answer is filled before the event is taken, so the host gets both the paper status
        // and the check. acceptCommand() puts in zeros only when no answer exists.
        if (auto event = takeEvent(EventCommand::MediaCheck, true, true))
            ex_.check = *event;
        break;
    case 2:
        break;
    case 3:
        status[4] = selectionNumber_;
        answerCopy(status, framing.length);
        break;
    default:
        ex_.check = sense::invalidField();
        break;
    }
}

void Device::readData(const Framing& framing)
{
    const uint16_t type = getBe16(&ex_.block[3]);
    // Queued data comes first, so a test can replace the answer for any data type, image data
    // included.
    if (readQueuedData(type, framing.length))
        return;
    if (type == datatype::kImage) {
        readImage(framing);
        return;
    }
    if (readJobData(type, framing))
        return;
    if (isNvmTag(type)) {
        readNvmTag(framing);
        return;
    }
    if (isImprinterType(type)) {
        readImprinter(framing);
        return;
    }
    switch (type) {
    case datatype::kNvmRecord:
        if (can(ability::kReadNvmRecord))
            answerCopy(nvm_, framing.length);
        else
            ex_.check = sense::invalidField();
        break;
    default:
        ex_.check = sense::invalidField();
        break;
    }
}

bool Device::readQueuedData(uint16_t dataType, uint64_t length)
{
    const auto it = queuedData_.find(dataType);
    if (it == queuedData_.end() || it->second.empty())
        return false;
    QueuedData& queued = it->second.front();
    // With 100 bytes queued and reads of 64, the first read sends 64 and moves the position on
    // with good status. The second finds 36 left, pads with 28 zeros, and ends in a check whose
    // info is 36. An exact fit also counts as reaching the end.
    const uint64_t available = queued.bytes->size() - queued.position;
    // pop_front() below drops the queue's reference while dataIn_ still points into these bytes,
    // so the phase has to share ownership.
    dataIn_.keepAlive(queued.bytes);
    if (available > length) {
        dataIn_.addBytes(queued.bytes->data() + queued.position, length);
        queued.position += length;
        return true;
    }
    // The read that reaches the end still fills the whole length and says how much of it is valid.
    dataIn_.addBytes(queued.bytes->data() + queued.position, available);
    dataIn_.addZeros(length - available);
    Sense end = endSense(queued.end);
    end.info = static_cast<uint32_t>(available);
    end.image = queued.image;
    ex_.check = end;
    it->second.pop_front();
    return true;
}

void Device::sendData(const Framing& framing)
{
    const uint16_t type = getBe16(&ex_.block[3]);
    if (sendJobData(type, framing))
        return;
    if (isNvmTag(type)) {
        sendNvmTag(framing);
        return;
    }
    if (isImprinterType(type)) {
        sendImprinter(framing);
        return;
    }
    switch (type) {
    case datatype::kSoftReset:
        sendSoftReset(framing);
        break;
    case datatype::kNvmWrite: {
        const int format = nvm_.size() >= 3 ? nvm_[2] : 0;
        const std::size_t size = nvmWriteSize(format);
        // The record size test is what lets writeNvm() read nvm_[2] and copy a full record without
        // a range check. On either check outAction stays Discard, so the data phase runs but
        // nothing is stored.
        if (size == 0 || nvm_.size() < nvmRecordSize(format) || !can(ability::kWriteNvmRecord))
            ex_.check = sense::invalidField();
        else if (framing.length != size)
            ex_.check = sense::lengthError();
        else {
            ex_.outAction = OutAction::NvmWrite;
            outData_.reserve(size);
        }
        break;
    }
    default:
        ex_.check = sense::invalidField();
        break;
    }
}

// The size test comes first because a data-out phase may be empty or a single byte.
bool Device::outCarriesControlId() const { return outData_.size() >= 2 && getBe16(outData_.data()) == ex_.controlId; }

void Device::writeNvm()
{
    const int format = nvm_[2];
    const std::size_t header = nvmHeaderSize(format);
    const uint8_t* block = outData_.data();
    const bool sizeOk = format == 1 ? block[3] == kNvmFormat1WriteSize : getBe16(&block[3]) == kNvmFormat2WriteSize;
    // All fields are verified before nvm_ is touched, so a rejected block leaves the record
    // unchanged.
    if (getBe16(block) != ex_.controlId || block[2] != format || !sizeOk ||
        getBe16(&block[header]) != kNvmWriteMarker) {
        ex_.check = sense::invalidValue();
        return;
    }
    // The marker takes two bytes that the record does not have, hence the source offset of header
    // + 2. The stored header is kept; for format 1, block byte 6 lands on record byte 4.
    std::memcpy(nvm_.data() + header, block + header + 2, nvmRecordSize(format) - header);
}

}  // namespace scansim::detail
