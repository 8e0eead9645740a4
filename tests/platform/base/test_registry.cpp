// Registry hives as registry-export text: tolerant reads, atomic writes, exact file text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/fs/Fs.h"
#include "platform/registry/Registry.h"
#include "tests/support/TempRoot.h"

namespace reg = platform::registry;
using reg::Hive;

namespace {

// Exercises the registry store through its text files: some tests plant a hive file and read it
// through Key::Open, others write through the setters and inspect the resulting text or read the
// key again. The temporary root must exist before either, because the hives live in its Registry
// folder. Parsing and formatting are also checked in memory as a round trip, since every setter
// call has to preserve what earlier calls stored.
void WriteHive(const testsupport::TempRoot& root, const std::string& name, const std::string& text)
{
    // The stream does not create missing folders, so this comes first. The stream itself is a
    // temporary that closes at the end of its statement, so the text is on file before the caller
    // opens a key.
    std::filesystem::create_directories(root / "Registry");
    std::ofstream(root / ("Registry/" + name), std::ios::binary) << text;
}

}  // namespace

TEST(Registry, ReadsValuesAndSkipsDamage)
{
    testsupport::TempRoot root;
    // Damaged lines sit between good ones, so a parser that stopped at the first error would lose
    // Blob and the whole second section. The backslash ending the Blob line continues it, which
    // joins 01,02 and ff into three bytes.
    WriteHive(root, "HKEY_LOCAL_MACHINE.reg",
              "Windows Registry Editor Version 5.00\r\n"
              "\r\n"
              "[Software\\QuorData\\TWAIN]\r\n"
              "\"SAVEPATH\"=\"C:\\\\Logs\\\\\"\r\n"
              "\"DRIVERLEVEL\"=dword:0000000a\r\n"
              "garbage line without quotes\r\n"
              "\"BROKEN\"=dword:xyz\r\n"
              "\"TOO\"=dword:123456789\r\n"
              "\"NOEQUALS\" \"x\"\r\n"
              "\"Blob\"=hex:01,02,\\\r\n"
              "  ff\r\n"
              "[unterminated section\r\n"
              "\"AFTER\"=dword:00000001\r\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n"
              "\"HandEdited\"=\"C:\\\"\r\n");
    auto key = reg::Key::Open(Hive::LocalMachine, "Software\\QuorData\\TWAIN");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->GetString("SAVEPATH"), "C:\\Logs\\");
    EXPECT_EQ(key->GetString("savepath"), "C:\\Logs\\") << "value names ignore case";
    EXPECT_EQ(key->GetDword("DRIVERLEVEL"), 10u);
    EXPECT_FALSE(key->GetDword("BROKEN"));
    EXPECT_FALSE(key->GetDword("TOO")) << "a dword of nine digits overflows";
    EXPECT_FALSE(key->GetString("DRIVERLEVEL")) << "a dword is not a string";
    EXPECT_EQ(key->GetBinary("Blob"), (std::vector<uint8_t>{1, 2, 0xff})) << "continued hex lines";
    // AFTER follows a header with no closing bracket. Had that header been ignored, the value
    // would have landed in the TWAIN key, which was the last one open.
    EXPECT_FALSE(key->GetDword("AFTER")) << "values after a damaged section line belong to no key";

    // The file spells this key Software\Other behind a hive name. The lookup gives neither that
    // prefix nor the same case.
    auto other = reg::Key::Open(Hive::LocalMachine, "SOFTWARE\\other");
    ASSERT_TRUE(other) << "a section with the hive name in front, names ignore case";
    EXPECT_EQ(other->GetString("HandEdited"), "C:\\") << "a lone backslash before the closing quote";

    EXPECT_FALSE(reg::Key::Open(Hive::LocalMachine, "Software\\Missing"));
    EXPECT_FALSE(reg::Key::Open(Hive::CurrentUser, "Software\\QuorData\\TWAIN")) << "a missing hive file";
}

TEST(Registry, WrittenHiveReadsBackToTheSameKeys)
{
    // A path that kept a hive name or a separator in front would be written as it is, and the next
    // read would strip it and move the key with all its values.
    const struct {
        const char* section;
        const char* path;
        const char* fault;
    } cases[] = {
        {"[\\HKEY_LOCAL_MACHINE\\A]", "A", "a separator before the hive name"},
        {"[HKEY_LOCAL_MACHINE\\HKEY_CURRENT_USER\\A]", "A", "a second hive name"},
        {"[HKEY_CURRENT_USER\\\\HKEY_LOCAL_MACHINE\\\\A\\]", "A", "doubled separators between hive names"},
        {"[HKEY_LOCAL_MACHINE]", "HKEY_LOCAL_MACHINE", "a key named like the hive, without a separator"},
        {"[Software\\HKEY_LOCAL_MACHINE\\A]", "Software\\HKEY_LOCAL_MACHINE\\A", "a hive name further in stays"},
    };
    for (const auto& c : cases) {
        // The text has no version line and the dword has one digit, and both are accepted.
        const std::vector<reg::HiveKey> keys = reg::ParseHiveText(std::string(c.section) + "\r\n\"V\"=dword:1\r\n");
        ASSERT_EQ(keys.size(), 1u) << c.fault;
        EXPECT_EQ(keys[0].path, c.path) << c.fault;
        // The formatted text must parse to the same path: "[\HKEY_LOCAL_MACHINE\A]" becomes A, is
        // written as A and is read as A again. A prefix left in place by the first parse would
        // vanish in the second, and the two paths would differ.
        const std::vector<reg::HiveKey> again = reg::ParseHiveText(reg::FormatHiveText(keys));
        ASSERT_EQ(again.size(), 1u) << c.fault;
        EXPECT_EQ(again[0].path, c.path) << c.fault;
        ASSERT_EQ(again[0].values.size(), 1u) << c.fault;
        EXPECT_EQ(again[0].values[0].dword, 1u) << c.fault;
    }

    testsupport::TempRoot root;
    // Setters take the path through the same stripping as the parser, so this lands in Software\A.
    ASSERT_TRUE(reg::SetDword(Hive::LocalMachine, "\\HKEY_LOCAL_MACHINE\\Software\\A", "V", 2));
    auto key = reg::Key::Open(Hive::LocalMachine, "Software\\A");
    ASSERT_TRUE(key) << "a write and a read name the key alike";
    EXPECT_EQ(key->GetDword("V"), 2u);
}

TEST(Registry, BinaryGarbageNeverCrashes)
{
    testsupport::TempRoot root;
    std::string junk;
    // The multiplier is odd, so the low byte runs through all 256 values before repeating, 16
    // times in 4096 steps. Quotes, brackets, backslashes, line breaks and NUL therefore all occur.
    for (int i = 0; i < 4096; ++i)
        junk += static_cast<char>((i * 7919) & 0xff);
    WriteHive(root, "HKEY_LOCAL_MACHINE.reg", "[A]\n" + junk + "\n\"X\"=dword:1\n");
    auto key = reg::Key::Open(Hive::LocalMachine, "A");
    ASSERT_TRUE(key);
}

TEST(Registry, WritesTheExportFormatExactly)
{
    testsupport::TempRoot root;
    ASSERT_TRUE(reg::SetString(Hive::LocalMachine, "Software\\QuorData\\TWAIN", "SAVEPATH", "C:\\Logs\\"));
    ASSERT_TRUE(reg::SetDword(Hive::LocalMachine, "Software\\QuorData\\TWAIN", "DRIVERLEVEL", 10));
    ASSERT_TRUE(reg::SetBinary(Hive::LocalMachine, "Software\\QuorData\\TWAIN", "B", {0x00, 0xab}));
    // The match ignores case, but the stored name takes the new spelling. The value keeps its
    // place between SAVEPATH and B, as the expected text shows.
    ASSERT_TRUE(reg::SetDword(Hive::LocalMachine, "Software\\QuorData\\TWAIN", "driverlevel", 3))
        << "rewrites the value whatever the case of its name";
    auto text = platform::fs::ReadFile(root / "Registry/HKEY_LOCAL_MACHINE.reg");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "Windows Registry Editor Version 5.00\r\n"
              "\r\n"
              "[Software\\QuorData\\TWAIN]\r\n"
              "\"SAVEPATH\"=\"C:\\\\Logs\\\\\"\r\n"
              "\"driverlevel\"=dword:00000003\r\n"
              "\"B\"=hex:00,ab\r\n");
    ASSERT_TRUE(reg::DeleteValue(Hive::LocalMachine, "Software\\QuorData\\TWAIN", "B"));
    auto key = reg::Key::Open(Hive::LocalMachine, "Software\\QuorData\\TWAIN");
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->GetBinary("B"));
    EXPECT_EQ(key->GetDword("DRIVERLEVEL"), 3u);
    // Lock files may stay beside the hive, but a leftover with another extension means a write did
    // not finish its replacement.
    for (auto& entry : std::filesystem::directory_iterator(root / "Registry"))
        EXPECT_TRUE(entry.path().extension() == ".reg" || entry.path().extension() == ".lock")
            << "temp file left behind: " << entry.path();
}

TEST(Registry, ConcurrentWritersLoseNoValue)
{
    testsupport::TempRoot root;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // The names never collide: thread 0 writes V0 to V19, thread 3 writes V300 to V319,
            // which makes 4 times 20 distinct values. The hive does not exist at the start, so its
            // creation is contended too. Setter results are not checked here, since a failed write
            // shows up in the final count.
            for (int i = 0; i < 20; ++i)
                reg::SetDword(Hive::CurrentUser, "Software\\QuorData\\ISIS", std::string("V").append(std::to_string(t * 100 + i)),
                              static_cast<uint32_t>(i));
        });
    // Joining comes before the key is opened, so the count sees every write.
    for (auto& th : threads)
        th.join();
    auto key = reg::Key::Open(Hive::CurrentUser, "Software\\QuorData\\ISIS");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->Values().size(), 80u) << "a read-modify-write outside the lock drops values";
}
