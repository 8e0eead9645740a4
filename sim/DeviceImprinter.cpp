// The imprinter unit: its status, information and NVM blocks, and the blocks that set what it prints.
#include <cstring>

#include "sim/Bytes.h"
#include "sim/Device.h"

namespace scansim::detail {

namespace {

// Answers host reads of the imprinter's status, information and NVM blocks, and takes the blocks
// the host sends to it. A send has two steps: sendImprinter checks type and length and sets the
// out action, then completeImprinterSend checks the bytes in outData_ and commits them to
// imprinter_ and imprinterNvm_. Both find the data type in bytes 3-4 of the command block. The
// completion indexes fixed offsets without size checks, so it relies on the minimum lengths from
// sendLengths. A refusal sets ex_.check and leaves the imprinter's state as it was.
constexpr std::size_t kBlockHeader = 7;         // control ID, 01h, 32-bit block length
constexpr std::size_t kCommandBlock = 8;        // head, motor and print mode
constexpr std::size_t kParametersBlock = 39;
constexpr std::size_t kClockBlock = 14;
constexpr std::size_t kCounterHeader = 29;      // then the digit glyphs
constexpr std::size_t kDateTimeHeader = 21;     // then the symbol glyphs
constexpr std::size_t kDigits = 10;
constexpr std::size_t kSymbols = 6;
constexpr uint32_t kModeBlockValue = 1;         // bytes 3-6 of the 8-byte mode block

// nvmLength counts the payload alone, while a block carries the 7 header bytes too: nvmLength 256
// makes a block of 263 bytes.
std::size_t imprinterNvmSize(const ImprinterUnit& unit) { return std::size_t{unit.nvmLength} + kBlockHeader; }

// The shortest and longest block a send type takes; 0 and 0 for a type the unit does not take.
std::pair<uint64_t, uint64_t> sendLengths(uint16_t type, const ImprinterUnit& unit)
{
    switch (type) {
    case datatype::kImprinterParameters:
        return {kParametersBlock, kParametersBlock};
    case datatype::kImprinterMode:
        // The lower bound admits the 8-byte form; longer blocks are the multi-page form, told
        // apart in completeImprinterSend.
        return {kCommandBlock, kMaxImprinterBlock};
    case datatype::kImprinterDateTimeGlyphs:
        return {kDateTimeHeader, kMaxImprinterBlock};
    case datatype::kImprinterCounter:
        return {kCounterHeader, kMaxImprinterBlock};
    case datatype::kImprinterImage:
        return {kBlockHeader, kMaxImprinterBlock};
    case datatype::kImprinterClock:
        return {kClockBlock, kClockBlock};
    case datatype::kImprinterNvm:
        return {imprinterNvmSize(unit), imprinterNvmSize(unit)};
    case datatype::kImprinterHead:
    case datatype::kImprinterMotor:
        return {kCommandBlock, kCommandBlock};
    default:
        return {0, 0};
    }
}

// Twice the sum of `count` glyph lengths that follow their code bytes from byte 10 on.
uint64_t glyphBytes(const std::vector<uint8_t>& block, std::size_t count)
{
    // The lengths sit at bytes 10, 12, 14 and so on. For ten digits the last is byte 28, the final
    // byte of the 29-byte header, so a block of the minimum length is enough to read them all. Ten
    // lengths of 32 give 2 * 320 = 640.
    uint64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += block[10 + 2 * i];
    return 2 * sum;
}

bool validClock(const uint8_t* b)
{
    // Each field is held to its own range only; bytes 7 and 8 are not looked at here.
    const uint8_t month = b[9], day = b[10], hour = b[11], minute = b[12], second = b[13];
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 && second < 60;
}

}  // namespace

// The block is stored with its header in place, so a read can copy it out unchanged. Bytes 3-6
// hold the length including the header: 263 bytes gives 00 00 01 07.
std::vector<uint8_t> Device::initialImprinterNvm(const ImprinterUnit& unit)
{
    std::vector<uint8_t> block(imprinterNvmSize(unit), 0);
    block[2] = 1;
    putBe32(&block[3], static_cast<uint32_t>(block.size()));
    return block;
}

// This works only while the imprinter types are numbered without a break from status to motor.
// Types inside the range that a read or send does not handle are refused there.
bool Device::isImprinterType(uint16_t dataType)
{
    return dataType >= datatype::kImprinterStatus && dataType <= datatype::kImprinterMotor;
}

void Device::setImprinterPresent(bool present, bool headPresent)
{
    imprinterUnit_.present = present;
    imprinterUnit_.headPresent = headPresent;
}

// Returns a copy with the flags worked out afresh: the head counts as present only when the
// ability, the unit and the head are all there.
ImprinterState Device::imprinter() const
{
    ImprinterState state = imprinter_;
    const bool fitted = can(ability::kImprinter);
    state.present = fitted && imprinterUnit_.present;
    state.headPresent = state.present && imprinterUnit_.headPresent;
    state.nvmBlock = imprinterNvm_;
    return state;
}

void Device::readImprinter(const Framing& framing)
{
    const uint16_t type = getBe16(&ex_.block[3]);
    const ImprinterUnit& unit = imprinterUnit_;
    if (!can(ability::kImprinter)) {
        ex_.check = sense::invalidField();
        return;
    }
    switch (type) {
    case datatype::kImprinterStatus: {
        // Unlike the information and NVM blocks, status is answered without a unit too; byte 7
        // then stays 0, and it is 3 with both unit and head.
        if (framing.length != kImprinterStatusSize) {
            ex_.check = sense::lengthError();
            return;
        }
        std::array<uint8_t, kImprinterStatusSize> status{};
        status[2] = 1;
        putBe32(&status[3], kImprinterStatusSize);
        if (unit.present)
            status[7] = static_cast<uint8_t>(0x01 | (unit.headPresent ? 0x02 : 0x00));
        std::memcpy(&status[14], unit.statusBytes14.data(), unit.statusBytes14.size());
        std::memcpy(&status[18], unit.statusBytes18.data(), unit.statusBytes18.size());
        answerCopy(status, framing.length);
        return;
    }
    case datatype::kImprinterInfo: {
        if (!unit.present) {
            ex_.check = sense::invalidField();
            return;
        }
        if (framing.length != kImprinterInfoSize) {
            ex_.check = sense::lengthError();
            return;
        }
        std::array<uint8_t, kImprinterInfoSize> info{};
        info[2] = 1;
        putBe32(&info[3], kImprinterInfoSize);
        for (std::size_t i = 0; i < unit.information.size(); ++i)
            putBe32(&info[7 + 4 * i], unit.information[i]);
        // This is the payload length, so the host has to add the 7 header bytes to get the length
        // the NVM read demands.
        putBe16(&info[23], unit.nvmLength);
        answerCopy(info, framing.length);
        return;
    }
    case datatype::kImprinterNvm:
        if (!unit.present) {
            ex_.check = sense::invalidField();
            return;
        }
        if (framing.length != imprinterNvm_.size()) {
            ex_.check = sense::lengthError();
            return;
        }
        answerCopy(imprinterNvm_, framing.length);
        return;
    default:
        ex_.check = sense::invalidField();
        return;
    }
}

void Device::sendImprinter(const Framing& framing)
{
    const uint16_t type = getBe16(&ex_.block[3]);
    const auto [shortest, longest] = sendLengths(type, imprinterUnit_);
    // A longest length of 0 is how sendLengths marks a type that cannot be sent, such as status.
    if (!can(ability::kImprinter) || !imprinterUnit_.present || longest == 0) {
        ex_.check = sense::invalidField();
        return;
    }
    if (framing.length < shortest || framing.length > longest) {
        ex_.check = sense::lengthError();
        return;
    }
    ex_.outAction = OutAction::ImprinterSend;
    outData_.reserve(static_cast<std::size_t>(framing.length));
}

void Device::completeImprinterSend()
{
    const uint16_t type = getBe16(&ex_.block[3]);
    const std::vector<uint8_t>& b = outData_;
    const uint32_t declared = getBe32(&b[3]);
    const auto length = static_cast<uint32_t>(b.size());
    // These checks hold for each type; the cases below add their own and change state only while
    // good is still true.
    bool good = outCarriesControlId() && b[2] == 1;
    switch (type) {
    case datatype::kImprinterHead:
        good = good && declared == kCommandBlock && b[7] <= 1;
        if (good)
            imprinter_.headEnabled = b[7] == 1;
        break;
    case datatype::kImprinterMotor:
        good = good && declared == kCommandBlock && (b[7] == 0 || b[7] == 1 || b[7] == 2 || b[7] == 5);
        if (good) {
            imprinter_.motorCommand = b[7];
            // Commands 1 and 5 leave the motor running, 0 and 2 leave it stopped.
            imprinter_.motorRunning = b[7] == 1 || b[7] == 5;
        }
        break;
    case datatype::kImprinterMode:
        // The 8-byte mode block says 1 where the multi-page block gives its own length.
        if (good && length == kCommandBlock && declared == kModeBlockValue) {
            imprinter_.printMode = b[7];
            imprinter_.multiPage = false;
        } else {
            // An 8-byte block that declares 8 instead of 1 also lands here and counts as
            // multi-page; printMode keeps its last value.
            good = good && declared == length && length > kBlockHeader;
            if (good)
                imprinter_.multiPage = true;
        }
        break;
    case datatype::kImprinterCounter:
        // The declared length, the received length and the glyph table must agree: ten glyph
        // lengths of 32 need exactly 29 + 640 = 669 bytes.
        good = good && declared == length && b[8] == 0 && length == kCounterHeader + glyphBytes(b, kDigits);
        break;
    case datatype::kImprinterDateTimeGlyphs:
        good = good && declared == length && b[8] == 0 && length == kDateTimeHeader + glyphBytes(b, kSymbols);
        break;
    case datatype::kImprinterClock:
        good = good && declared == length && validClock(b.data());
        break;
    case datatype::kImprinterNvm:
    case datatype::kImprinterParameters:
    case datatype::kImprinterImage:
        good = good && declared == length;
        break;
    default:
        good = false;
        break;
    }
    if (!good) {
        ex_.check = sense::invalidValue();
        return;
    }
    if (type == datatype::kImprinterNvm) {
        imprinterNvm_ = b;
        // Clearing the first two bytes gives the stored block the same head as the initial one,
        // since reads return it as it stands.
        imprinterNvm_[0] = imprinterNvm_[1] = 0;
    }
    // Keeps the latest accepted block of each type as received, with its first two bytes intact.
    imprinter_.blocks[type] = b;
}

}  // namespace scansim::detail
