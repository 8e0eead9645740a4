// One transcript record as a line of text, for golden tests and logs.
#include <string>

#include "sim/ScanSim.h"

namespace scansim {

namespace {

// Writes exactly `digits` digits, highest first, padding with zeros and dropping higher bits. For
// 1Ah with 4 digits the shifts 12, 8, 4, 0 give "001a".
void appendHex(std::string& out, unsigned value, int digits)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(kDigits[(value >> shift) & 0xF]);
}

// Each word brings its own leading space, so a successful record ends without a trailing blank.
// The last return serves values outside the four cases.
const char* resultWord(Result result)
{
    switch (result) {
    case Result::Ok:
        return "";
    case Result::Stall:
        return " STALL";
    case Result::Timeout:
        return " TIMEOUT";
    case Result::Gone:
        return " GONE";
    }
    return " ?";
}

}  // namespace

std::string formatTranscriptLine(const TranscriptRecord& record)
{
    std::string line = record.direction == Direction::In ? "IN " : "OUT ";
    switch (record.kind) {
    case PipeKind::Control:
        line += "CTRL ";
        appendHex(line, record.setup.requestType, 2);
        line += ' ';
        appendHex(line, record.setup.request, 2);
        line += ' ';
        appendHex(line, record.setup.value, 4);
        line += ' ';
        appendHex(line, record.setup.index, 4);
        break;
    case PipeKind::Bulk:
        line += "BULK";
        break;
    case PipeKind::Interrupt:
        line += "INT";
        break;
    }
    // A record of length 0 skips the separating space too, so the result word follows the pipe
    // part directly.
    if (record.length > 0) {
        line += ' ';
        line.reserve(line.size() + record.bytes.size() * 2);
        for (uint8_t b : record.bytes)
            appendHex(line, b, 2);
        // A record may hold fewer bytes than were transferred: 16 kept of 64 end in "..+48". The
        // test also keeps the subtraction from going below zero.
        if (record.bytes.size() < record.length)
            line += "..+" + std::to_string(record.length - record.bytes.size());
    }
    line += resultWord(record.result);
    return line;
}

}  // namespace scansim
