// Command blocks of a transcript named after the command set.
#include "sim/CommandLog.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "sim/Bytes.h"

namespace scansim {

namespace {

// Turns recorded control transfers into short text lines and builds the lines expected from a
// host's start-up, so that a test can compare the two lists. commandLines filters the records with
// isCommand and has describe word each block; startUpCommands writes its list from the model's
// abilities. Both use typed for read and send lines, which keeps the wording identical. Nothing is
// kept between calls.
constexpr std::size_t kHostInquiryBuffer = 512;

std::string typed(const char* verb, uint16_t type, uint32_t length)
{
    char text[48];
    std::snprintf(text, sizeof text, "%s %04X length %u", verb, type, length);
    return text;
}

// Reads as far as b[11] without a length check, so the caller must pass a complete command block.
std::string describe(const uint8_t* b)
{
    using detail::getBe16;
    using detail::getBe24;
    using detail::getBe32;
    switch (b[0]) {
    case opcode::kInquiry:
        return "inquiry page " + std::to_string(b[4]) + " length " + std::to_string(b[10]);
    case opcode::kRequestSense:
        return "sense length " + std::to_string(b[10]);
    case opcode::kSetWindow:
        return "window length " + std::to_string(getBe24(&b[8]));
    case opcode::kReserveUnit:
        return "reserve " + std::to_string(b[11]);
    case opcode::kReleaseUnit:
        return "release " + std::to_string(b[11]);
    case opcode::kMediaCheck:
        return "media " + std::to_string(b[9]) + " length " + std::to_string(b[10]);
    case opcode::kReadData:
        return typed("read", getBe16(&b[3]), getBe32(&b[7]));
    case opcode::kSendData:
        return typed("send", getBe16(&b[3]), getBe32(&b[7]));
    default: {
        char text[16];
        std::snprintf(text, sizeof text, "command %02X", b[0]);
        return text;
    }
    }
}

// Tests the recorded length, not the stored bytes, so a block whose data was cut short still
// counts as a command.
bool isCommand(const TranscriptRecord& r)
{
    return r.direction == Direction::Out && r.kind == PipeKind::Control && r.setup.requestType == request::kVendorOut &&
           r.setup.request == request::kCommand && r.length == kCommandBlockSize;
}

}  // namespace

std::vector<std::string> commandLines(const std::vector<TranscriptRecord>& transcript)
{
    std::vector<std::string> lines;
    for (const TranscriptRecord& r : transcript) {
        if (!isCommand(r))
            continue;
        // With fewer stored bytes than a block, describe would read past the end; the line becomes
        // "command ?" and keeps its place in the order.
        std::string line = r.bytes.size() >= kCommandBlockSize ? describe(r.bytes.data()) : "command ?";
        if (r.result == Result::Stall)
            line += " STALL";
        else if (r.result == Result::Gone)
            line += " GONE";
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> startUpCommands(const ScannerModel& model, int nvmFormat)
{
    const std::size_t recordSize = nvmRecordSize(nvmFormat);
    // A size of 0 marks an unknown format, refused even when the model announces no NVM record.
    if (recordSize == 0)
        throw std::invalid_argument("scansim: NVM format must be 1 or 2");
    const std::size_t inquiry = std::min(kInquiryPageSize, kHostInquiryBuffer);
    std::vector<std::string> lines{
        "inquiry page 0 length 5",
        "inquiry page 0 length " + std::to_string(inquiry & 0xFF),
    };
    if (model.abilities.test(ability::kReadNvmRecord)) {
        lines.push_back(typed("read", datatype::kNvmRecord, 5));
        lines.push_back(typed("read", datatype::kNvmRecord, static_cast<uint32_t>(recordSize)));
    }
    if (model.abilities.test(ability::kImprinter)) {
        lines.push_back(typed("read", datatype::kImprinterStatus, kImprinterStatusSize));
        // A present imprinter gives three lines in all: status, status again, then information.
        if (model.imprinter.present) {
            lines.push_back(typed("read", datatype::kImprinterStatus, kImprinterStatusSize));
            lines.push_back(typed("read", datatype::kImprinterInfo, kImprinterInfoSize));
        }
    }
    return lines;
}

}  // namespace scansim
