// Parses a tool's command line with CLI11 and reports its errors in the tools' one-line form.
#include "tools/common/CommandLine.h"

#include <iostream>
#include <string>
#include <vector>

namespace tools {
namespace {

// "--device: 1 required TEXT missing" -> option "--device", rest "1 required TEXT missing".
bool SplitOptionMessage(const std::string& message, std::string& option, std::string& rest)
{
    const size_t colon = message.find(": ");
    // rfind with position 0 can match only at the start, so this is a prefix test. A message
    // without a leading dash or without ": " returns false and leaves both outputs untouched.
    if (message.rfind("-", 0) != 0 || colon == std::string::npos)
        return false;
    option = message.substr(0, colon);
    rest = message.substr(colon + 2);
    return true;
}

std::string OneLine(std::string text)
{
    // Line breaks turn into spaces instead of being dropped, so words on either side stay apart;
    // those at the end are then trimmed.
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::string Describe(const CLI::App& app, const CLI::ParseError& error)
{
    const std::vector<std::string> extras = app.remaining();
    // Only the first leftover is reported, however many there are. A lone "-" is one character
    // long and so counts as an argument, not an option.
    if (dynamic_cast<const CLI::ExtrasError*>(&error) && !extras.empty()) {
        const std::string& first = extras.front();
        if (first.size() > 1 && first[0] == '-')
            return "unknown option '" + first + "'";
        return "unexpected argument '" + first + "'";
    }
    std::string option, rest;
    if (SplitOptionMessage(error.what(), option, rest)) {
        if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) && rest.find("missing") != std::string::npos)
            return "option '" + option + "' needs a value";
        return "option '" + option + "': " + rest;
    }
    return error.what();
}

}  // namespace

std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv)
{
    try {
        // CLI11 signals help by throwing, and its help exceptions derive from ParseError, so their
        // handlers must stay ahead of the general one or help would exit with 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::ParseError& error) {
        std::cerr << app.get_name() << ": " << OneLine(Describe(app, error)) << "\n";
        return 2;
    }
    return std::nullopt;
}

const CLI::Validator& NonEmpty()
{
    // CLI11 reads an empty result as acceptance and any other text as the error. The static keeps
    // the returned reference valid.
    static const CLI::Validator validator(
        [](std::string& value) { return value.empty() ? std::string("must not be empty") : std::string(); }, "", "");
    return validator;
}

}  // namespace tools
