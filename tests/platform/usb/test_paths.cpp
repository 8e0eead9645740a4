// Image-interface paths: the exact shape, what parses back, what an instance may hold.
#include <gtest/gtest.h>

#include "platform/usb/InterfacePath.h"

namespace usb = platform::usb;

namespace {

// The braces belong to the class field: 36 characters of GUID plus 2 make 38, and all of them
// count towards the path length.
constexpr const char* kClass = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

TEST(InterfacePath, FormatsTheWindowsShape)
{
    // The ids are written in lower-case hex while the instance keeps its case: 0x1A2B becomes
    // 1a2b, but SN0001 stays as given.
    EXPECT_EQ(usb::FormatInterfacePath(0x1A2B, 0x3C4D, "SN0001"),
              R"(\\?\usb#vid_1a2b&pid_3c4d#SN0001#{6bdd1fc6-810f-11d0-bec7-08002be2092f})");
    // 0x0410 has to come out as 0410, not 410, because the parser refuses a three-digit id.
    EXPECT_EQ(usb::FormatInterfacePath(0x3F10, 0x0410, "5&1a&0&2"),
              R"(\\?\usb#vid_3f10&pid_0410#5&1a&0&2#{6bdd1fc6-810f-11d0-bec7-08002be2092f})")
        << "ids keep four digits; '&' is fine inside an instance";
}

// Runs each candidate through ValidInstance and FormatInterfacePath together, so the check and the
// formatter cannot drift apart on what an instance may hold.
TEST(InterfacePath, InstanceTable)
{
    const std::size_t longest = usb::kMaxInstanceLength;
    struct Case {
        std::string instance;
        bool valid;
        const char* fault;
    } cases[] = {
        {"SN0001", true, "a plain serial"},
        {"ABC_VS", true, "a virtual device's instance"},
        {std::string(longest, 'x'), true, "the longest instance that fits the 256-byte path buffer"},
        {std::string(longest + 1, 'x'), false, "a path longer than the transport's 256-byte buffer"},
        {"", false, "an empty field makes '##', which splits wrongly"},
        {"a#b", false, "'#' would split the path at the wrong place"},
        {"a\\b", false, "a path separator"},
        {"a/b", false, "a path separator"},
        {"a b", false, "a blank"},
        {"a\x01z", false, "a control character"},
        {"caf\xc3\xa9", false, "bytes outside ASCII"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(usb::ValidInstance(c.instance), c.valid) << c.fault;
        // A refused instance gives an empty string, not an exception or a partial path, so a
        // caller has to test for empty before using the result.
        EXPECT_EQ(usb::FormatInterfacePath(1, 2, c.instance).empty(), !c.valid) << c.fault;
    }
    // The fixed parts take 65 characters: 26 up to and including the '#' before the instance, 1
    // for the '#' after it and 38 for the class. The longest instance must fill the rest exactly,
    // so kMaxInstanceLength has to move with kMaxPathLength.
    EXPECT_EQ(usb::FormatInterfacePath(1, 2, std::string(longest, 'x')).size(), usb::kMaxPathLength);
}

TEST(InterfacePath, ParseTable)
{
    const std::string cls = kClass;
    // Rows that must not parse carry zero ids and an empty instance as filler; the loop skips them
    // before comparing fields.
    struct Case {
        std::string path;
        bool parses;
        uint16_t vid;
        uint16_t pid;
        std::string instance;
        const char* fault;
    } cases[] = {
        {R"(\\?\usb#vid_1a2b&pid_3c4d#SN0001#)" + cls, true, 0x1A2B, 0x3C4D, "SN0001", "the canonical shape"},
        {R"(\\?\USB#VID_1A2B&PID_3C4D#SN0001#{6BDD1FC6-810F-11D0-BEC7-08002BE2092F})", true, 0x1A2B, 0x3C4D,
         "SN0001", "Windows paths compare without case"},
        {R"(\\?\usb#vid_1a2b&pid_3c4d#SN0001)", false, 0, 0, "", "the class is missing"},
        {R"(\\?\usb#vid_1a2b&pid_3c4d#SN0001#{00000000-0000-0000-0000-000000000000})", false, 0, 0, "",
         "another interface class"},
        {R"(\\?\usb#vid_1a2g&pid_3c4d#SN0001#)" + cls, false, 0, 0, "", "a non-hex digit in the vendor id"},
        {R"(\\?\usb#vid_1a2&pid_3c4d#SN0001#)" + cls, false, 0, 0, "", "a three-digit id"},
        {R"(\\?\usb#vid_1a2b&pid_3c4d&mi_00#SN0001#)" + cls, false, 0, 0, "", "an interface of a composite device"},
        {R"(\\?\usb#vid_1a2b&pid_3c4d##)" + cls, false, 0, 0, "", "an empty instance"},
        {R"(\\?\usb#vid_1a2b&pid_3c4d#a#b#)" + cls, false, 0, 0, "", "an instance holding '#'"},
        {R"(\\?\hid#vid_1a2b&pid_3c4d#SN0001#)" + cls, false, 0, 0, "", "another bus"},
        {R"(\\.\usbscan0)", false, 0, 0, "", "the old device names"},
        {"", false, 0, 0, "", "nothing"},
        {R"(\\?\usb#vid_1a2b&pid_3c4d#)" + std::string(usb::kMaxInstanceLength + 1, 'x') + "#" + cls, false, 0, 0,
         "", "longer than the 256-byte buffer"},
    };
    for (const Case& c : cases) {
        const auto parsed = usb::ParseInterfacePath(c.path);
        // The outcome is settled first; past the continue below, the row is known to have parsed,
        // so the dereferences are valid.
        ASSERT_EQ(parsed.has_value(), c.parses) << c.fault;
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->vendorId, c.vid) << c.fault;
        EXPECT_EQ(parsed->productId, c.pid) << c.fault;
        EXPECT_EQ(parsed->instance, c.instance) << c.fault;
    }
}

TEST(InterfacePath, FormatParsesBack)
{
    // The last instance gives a path of exactly kMaxPathLength, which holds the parser to the same
    // upper limit as the formatter.
    const std::vector<std::string> instances{"A", "5&1a&0&2", "x_VS", std::string(usb::kMaxInstanceLength, 'z')};
    for (const std::string& instance : instances) {
        // 0xFFFF and 0x0000 are the two ends of the id range; zero has to survive as a real id and
        // not be taken for a missing one.
        const auto parsed = usb::ParseInterfacePath(usb::FormatInterfacePath(0xFFFF, 0x0000, instance));
        // A refused instance would reach the parser as an empty string, which does not parse, so a
        // failure on either side shows up here.
        ASSERT_TRUE(parsed) << instance;
        EXPECT_EQ(parsed->vendorId, 0xFFFF);
        EXPECT_EQ(parsed->productId, 0x0000);
        EXPECT_EQ(parsed->instance, instance);
    }
}

TEST(InterfacePath, SamePathIgnoresCaseOnly)
{
    // The class here is just {a}, which ParseInterfacePath would not accept; SamePath compares
    // text and does not need a well-formed path.
    EXPECT_TRUE(usb::SamePath(R"(\\?\usb#vid_1a2b&pid_3c4d#sn#{a})", R"(\\?\USB#VID_1A2B&PID_3C4D#SN#{A})"));
    EXPECT_FALSE(usb::SamePath(R"(\\?\usb#vid_1a2b&pid_3c4d#sn1#{a})", R"(\\?\usb#vid_1a2b&pid_3c4d#sn2#{a})"));
    EXPECT_FALSE(usb::SamePath("abc", "abcd")) << "a prefix is not the same path";
    // Letters fold to lower case while '#' and the braces stay, so paths that differ in case alone
    // share one key.
    EXPECT_EQ(usb::PathKey("AbC#{X}"), "abc#{x}");
}

}  // namespace
