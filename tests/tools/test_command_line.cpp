// The tools' command-line conventions: usage on stdout with exit 0, one line on stderr and exit 2
// for every usage error, both option spellings.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/CommandLine.h"

namespace {

// Runs the tools' parser inside the test process on a small app with one option and one flag, and
// compares what comes back. RunTool builds the app, captures both output streams around the parse
// and returns everything in one Outcome. The tests then check the exit code, the exact error line,
// the help text or the parsed values.
struct Outcome {
    // Empty means the parser wants the tool to go on; a value is the code to exit with.
    std::optional<int> exitCode;
    std::string out;
    std::string err;
    std::string device;
    bool verbose = false;
};

Outcome RunTool(std::vector<std::string> args)
{
    Outcome o;
    CLI::App app{"Test tool.", "k410-test"};
    app.add_option("--device", o.device, "Address")->type_name("ADDRESS")->check(tools::NonEmpty());
    app.add_flag("--verbose", o.verbose, "More output");
    // The messages are expected to start with the app's name alone, so a path in front of the
    // program name must not show up in them.
    args.insert(args.begin(), "/somewhere/k410-test");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here until the
    // parse is done. That is why the program name is inserted first.
    for (std::string& a : args)
        argv.push_back(a.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    o.exitCode = tools::ParseCommandLine(app, static_cast<int>(argv.size()), argv.data());
    std::fflush(stdout);
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

TEST(CommandLine, UsageErrorsAreOneLineAndExitTwo)
{
    // "--device=" counts as a missing value, while a separate empty argument is a value and gets
    // as far as the NonEmpty check, hence the different message.
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"--bogus"}, "k410-test: unknown option '--bogus'\n"},
        {{"-x"}, "k410-test: unknown option '-x'\n"},
        {{"--device", "usb:1", "--bogus=1"}, "k410-test: unknown option '--bogus=1'\n"},
        {{"stray"}, "k410-test: unexpected argument 'stray'\n"},
        {{"--device"}, "k410-test: option '--device' needs a value\n"},
        {{"--device="}, "k410-test: option '--device' needs a value\n"},
        {{"--device", ""}, "k410-test: option '--device': must not be empty\n"},
    };
    for (const Case& c : cases) {
        const Outcome o = RunTool(c.args);
        const std::string what = c.args.front();
        // An empty optional is not equal to 2, so a parser that simply went on would fail here as
        // well.
        EXPECT_EQ(o.exitCode, 2) << what;
        EXPECT_EQ(o.err, c.err) << what;
        EXPECT_EQ(o.out, "") << what;
    }
}

TEST(CommandLine, HelpGoesToStdoutAndExitsZero)
{
    for (const char* help : {"--help", "-h"}) {
        const Outcome o = RunTool({help});
        EXPECT_EQ(o.exitCode, 0) << help;
        EXPECT_EQ(o.err, "") << help;
        EXPECT_NE(o.out.find("Usage: k410-test [OPTIONS]"), std::string::npos) << help;
        EXPECT_NE(o.out.find("--device ADDRESS"), std::string::npos) << help;
        EXPECT_NE(o.out.find("--verbose"), std::string::npos) << help;
    }
}

TEST(CommandLine, BothSpellingsOfAValueAndFlagsGoOn)
{
    // The value contains colons, which must come through unchanged in both spellings.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--device", "usb:0x1A2B:0x3C4D"},
                                                 std::vector<std::string>{"--device=usb:0x1A2B:0x3C4D"}}) {
        const Outcome o = RunTool(args);
        EXPECT_FALSE(o.exitCode.has_value()) << args.front();
        EXPECT_EQ(o.device, "usb:0x1A2B:0x3C4D") << args.front();
        EXPECT_EQ(o.err, "");
    }
    const Outcome flag = RunTool({"--verbose"});
    EXPECT_FALSE(flag.exitCode.has_value());
    EXPECT_TRUE(flag.verbose);
    EXPECT_FALSE(RunTool({}).exitCode.has_value()) << "no arguments at all";
}

}  // namespace
