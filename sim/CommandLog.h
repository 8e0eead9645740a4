// The command blocks of a transcript in words, and the ones a host's device start-up sends, for tests
// that check which commands reached the device.
#pragma once

#include <string>
#include <vector>

#include "sim/ScanSim.h"

namespace scansim {

// One line per command block sent, in order: "inquiry page 0 length 5", "read 0069 length 261",
// "send 00FF length 12", "sense length 44", "reserve 2", "release 0", "window length 96",
// "media 0 length 5", "command 55" for any other opcode; a block the device did not take ends in
// " STALL" or " GONE". Lengths are those the block names (for inquiry its low 8 bits).
std::vector<std::string> commandLines(const std::vector<TranscriptRecord>& transcript);

// The commands of the host's device start-up on a device of this model whose NVM record has this
// format (1 or 2): the inquiry page in two reads, the NVM record in two reads when the model
// announces it, and the imprinter's status and information when it announces an imprinter.
// Throws std::invalid_argument for another format.
std::vector<std::string> startUpCommands(const ScannerModel& model, int nvmFormat);

}  // namespace scansim
