// The command-line conventions of every tool, over CLI11: --help/-h prints the usage on stdout and
// exits 0; a usage error is one line "<tool>: ..." on stderr and exits 2.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>

namespace tools {

// Parses the command line into app. Empty when the tool goes on; else the exit code (0 after the
// usage was printed, 2 after a usage error was reported).
std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv);

// Refuses an empty value (--device '').
const CLI::Validator& NonEmpty();

}  // namespace tools
