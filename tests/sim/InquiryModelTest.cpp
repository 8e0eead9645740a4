// Inquiry page 0 of a scanner model against bytes written out by hand, one setting and one ability at a time.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "tests/sim/ModelHost.h"

namespace scansim::test {
namespace {

// The default model's page, byte by byte.
Bytes defaultPage()
{
    // Thirteen rows of 16 bytes cover offsets 0 to 207. The setting tests lay their changes over
    // this page, so a changed default in the model has to be entered here too.
    Bytes page = {
        //   0: version 2, length 265, vendor at 128, model at 152, firmware at 184
        0x00, 0x00, 0x02, 0x01, 0x09, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x98, 0x00, 0xb8, 0x00, 0x00,
        //  16: base 300 dpi, flatbed 0 x 0, feeder 2550 x 4200, minimum 600 x ...
        0x01, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0xf6, 0x00, 0x10, 0x68, 0x00, 0x02,
        //  32: ... 600; six values 0
        0x58, 0x00, 0x02, 0x58, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        //  48: no long-page table, image types 01188Fh, feeder + duplex, no IR/UV, 600, 600, no flatbed
        0x00, 0x00, 0x00, 0x01, 0x18, 0x8f, 0x00, 0x44, 0x00, 0x00, 0x02, 0x58, 0x02, 0x58, 0x00, 0x00,
        //  64: halftone list at 200, pixel bounds 8 1 1 8 8 2, no ultrasonic sensors
        0x00, 0x00, 0x00, 0xc8, 0x00, 0x00, 0x08, 0x01, 0x01, 0x08, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00,
        //  80: no overscan; NVM record and tags read and write (1Eh), JPEG (08h), minimum 75 dpi
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x08, 0x00, 0x4b,
        //  96: whole JFIF files; no further abilities; white backgrounds
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        // 112: line alignments, JPEG 16; 8-bit gamma, no reset or tray
        0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        // 128: "QuorData"
        0x51, 0x75, 0x6f, 0x72, 0x44, 0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        // 144: "QM-870" at 152
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x51, 0x4d, 0x2d, 0x38, 0x37, 0x30, 0x00, 0x00,
        // 160: nothing
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        // 176: "1.00" at 184
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x31, 0x2e, 0x30, 0x30, 0x00, 0x00, 0x00, 0x00,
        // 192: 4 halftone patterns 0 to 3 at 200
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00,
    };
    // 265 is 0109h, the length stated in bytes 3 and 4. The zeros include offset 209, where the
    // long-page table goes when a model has one.
    page.resize(265, 0);  // 208 to 264: nothing
    return page;
}

// Builds the page directly, without a device, so a failure here lies in the page builder and not
// in the command handling. The comparison is made on hex text, which keeps a mismatch readable.
TEST(InquiryModel, DefaultPageMatchesTheHandWrittenBytes)
{
    EXPECT_EQ(hex(buildInquiryPage(ScannerModel{})), hex(defaultPage()));
}

// The first command fetches 5 bytes, just enough to reach the page length in bytes 3 and 4 (0109h
// = 265). The second asks for the page itself, but the length in this command is a single byte,
// which holds only the low part of 265: 09h. The device therefore must not take 09h as nine bytes,
// while 05h in the first step still means five.
TEST(InquiryModel, HostReadsThePageInTwoStepsAsTheStartUpDoes)
{
    ScanSim sim(modelConfig());
    Reply head = runIn(sim, Block{0xE2, 0x12, 0x34, 0, 0x00, 0, 0, 0, 0, 0, 0x05, 0}, 5);
    EXPECT_EQ(hex(head.data), "0000020109");
    EXPECT_EQ(hex(head.status), hex(kGood));
    Reply whole = runIn(sim, Block{0xE2, 0x12, 0x34, 0, 0x00, 0, 0, 0, 0, 0, 0x09, 0}, 265);
    EXPECT_EQ(hex(whole.data), hex(defaultPage())) << "length byte 09h must bring the 265-byte page";
    EXPECT_EQ(hex(whole.status), hex(kGood));
}

// The model stays configured, so both sources for page 0 exist at once and the test settles which
// one wins. The given page is returned as it is, three bytes long, with nothing of the built page
// mixed in.
TEST(InquiryModel, AGivenPageZeroTakesThePlaceOfTheBuiltOne)
{
    Config c = modelConfig();
    c.inquiryPages[0] = {0xA1, 0xA2, 0xA3};
    ScanSim sim(c);
    EXPECT_EQ(hex(runIn(sim, Block{0xE2, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 3, 0}, 3).data), "a1a2a3");
}

// byte and mask are written out by hand and not derived from the ability value, so a wrong
// constant and a wrong position in the page both show up as a mismatch.
struct AbilityCase {
    const char* name;
    Ability ability;
    std::size_t byte;
    uint8_t mask;
    const char* catches;
};

// The default page has byte 89 = 1Eh = 02h + 04h + 08h + 10h, so the four NVM rows switch their
// bit off, and so does the JPEG row with 08h in byte 93. The remaining rows switch a bit on; the
// power-off timer, for example, turns 1Eh into 5Eh. The last three rows use raw bit positions to
// reach bytes that the named abilities here do not cover fully.
const AbilityCase kAbilityCases[] = {
    {"write_nvm_tags", ability::kWriteNvmTags, 89, 0x02, "single-tag writes announced at the wrong bit"},
    {"write_nvm_record", ability::kWriteNvmRecord, 89, 0x04, "whole-record writes announced at the wrong bit"},
    {"read_nvm_tags", ability::kReadNvmTags, 89, 0x08, "single-tag reads announced at the wrong bit"},
    {"read_nvm_record", ability::kReadNvmRecord, 89, 0x10, "the start-up's NVM read not announced by bit 4"},
    {"power_off_timer", ability::kPowerOffTimer, 89, 0x40, "the power-off timer at the wrong bit"},
    {"xy_resolutions", ability::kXYResolutionsDiffer, 88, 0x04, "X/Y resolutions at the wrong bit"},
    {"same_window", ability::kSameWindowEveryPage, 88, 0x08, "per-page window bit misplaced"},
    {"same_gamma", ability::kSameGammaEveryPage, 88, 0x10, "per-page gamma bit misplaced"},
    {"overscan_head_tail", ability::kOverscanHeadTail, 91, 0x01, "overscan ability of head and tail misplaced"},
    {"overscan_sides", ability::kOverscanSides, 91, 0x02, "overscan ability of the sides misplaced"},
    {"jpeg", ability::kJpeg, 93, 0x08, "JPEG ability outside byte 93 bit 3"},
    {"ycc422", ability::kYcc422, 93, 0x40, "YCC 4:2:2 misplaced"},
    {"ycc420", ability::kYcc420, 93, 0x80, "YCC 4:2:0 misplaced"},
    {"ultrasonic_mask", ability::kUltrasonicMask, 97, 0x01, "ultrasonic mask misplaced"},
    {"imprinter", ability::kImprinter, 97, 0x04, "imprinter not at byte 97 bit 2"},
    {"quick_reset", ability::kQuickReset, 120, 0x01, "quick reset not at byte 120 bit 0"},
    {"tray_list", ability::kTrayList, 120, 0x08, "tray list not at byte 120 bit 3"},
    {"asic_98_6", abilityBit(98, 6), 98, 0x40, "a raw ability bit of the hardware-processing bytes lost"},
    {"ext_102_7", abilityBit(102, 7), 102, 0x80, "the last ability byte not written"},
    {"byte_96_bit_4", abilityBit(96, 4), 96, 0x10, "an ability bit of byte 96 clobbering the JPEG form bits"},
};

class AbilityFlip : public ::testing::TestWithParam<AbilityCase> {};

// Compares two built pages rather than one page with the hand-written bytes, so it shows the
// effect of the single bit alone and does not depend on the other defaults being right.
TEST_P(AbilityFlip, ChangesExactlyItsBit)
{
    const AbilityCase& c = GetParam();
    SCOPED_TRACE(c.catches);
    ScannerModel flipped;
    // The default state is read first because some abilities start on and others off; inverting it
    // guarantees a change in either case.
    const bool wasOn = flipped.abilities.test(c.ability);
    flipped.abilities.set(c.ability, !wasOn);
    // Separates two failures: if this fails the ability set did not take the change, and if only
    // the loop below fails the page builder put the bit elsewhere.
    EXPECT_NE(flipped.abilities.test(c.ability), wasOn);

    const Bytes before = buildInquiryPage(ScannerModel{});
    const Bytes after = buildInquiryPage(flipped);
    // Has to stop the test on a size mismatch, since the loop indexes both pages up to the size of
    // the first.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        // XOR serves both directions. For read_nvm_record the expected byte is 1Eh ^ 10h = 0Eh,
        // for imprinter it is 00h ^ 04h = 04h, and the bytes around them must keep their value.
        const uint8_t expected = i == c.byte ? static_cast<uint8_t>(before[i] ^ c.mask) : before[i];
        EXPECT_EQ(after[i], expected) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Abilities, AbilityFlip, ::testing::ValuesIn(kAbilityCases),
                         [](const auto& info) { return std::string(info.param.name); });

// change is applied to a fresh default model, and bytes lists the offsets to overwrite in the
// hand-written default page. Bytes that keep their default value may be left out of the list.
struct SettingCase {
    const char* name;
    std::function<void(ScannerModel&)> change;
    std::vector<std::pair<std::size_t, Bytes>> bytes;  // the page bytes that must differ, and their values
    const char* catches;
};

// Some values traced: a feeder width of 2551 is 0009F7h, so only byte 26 differs from the default
// 2550. An overscan entry packs the mode above a 14-bit length: mode 1 with 0123h gives 4000h +
// 0123h = 4123h, mode 2 with 3FFFh gives BFFFh. Adding the flatbed turns source byte 44h into C4h.
// With two long pages, byte 49 becomes D1h = 209, the offset of a table made of the count 2 and
// two 6-byte rows, 13 bytes together. Without halftones both the pointer at 67 and the list at 200
// go to zero.
const SettingCase kSettingCases[] = {
    {"base_resolution", [](ScannerModel& m) { m.baseResolution = 200; }, {{16, {0x00, 0xc8}}},
     "base resolution not big-endian at 16"},
    {"flatbed", [](ScannerModel& m) { m.flatbedMax = {0x123456, 0x010203}; },
     {{18, {0x12, 0x34, 0x56, 0x01, 0x02, 0x03}}}, "flatbed sizes not 24-bit big-endian at 18 and 21"},
    {"feeder", [](ScannerModel& m) { m.feederMax = {2551, 0x010000}; }, {{26, {0xf7}}, {27, {0x01, 0x00, 0x00}}},
     "feeder sizes not 24-bit at 24 and 27"},
    {"minimum", [](ScannerModel& m) { m.minimum = {1, 2}; }, {{30, {0x00, 0x00, 0x01, 0x00, 0x00, 0x02}}},
     "minimum sizes not at 30 and 33"},
    {"image_types", [](ScannerModel& m) { m.imageTypes = imagetype::kJpegGray | imagetype::kColor; },
     {{51, {0x01, 0x00, 0x80}}}, "image types not 24-bit big-endian at 51"},
    {"flatbed_source", [](ScannerModel& m) { m.sources |= source::kFlatbed; }, {{55, {0xc4}}},
     "source bits not at 54-55"},
    {"channels", [](ScannerModel& m) { m.channels = channel::kInfrared | channel::kUltraviolet; },
     {{56, {0x30, 0x00}}}, "IR and UV not bits 12 and 13 of 56-57"},
    {"optical", [](ScannerModel& m) { m.opticalResolution = 1200; }, {{58, {0x04, 0xb0}}},
     "optical resolution not at 58"},
    {"feeder_y", [](ScannerModel& m) { m.maxFeederYResolution = 1200; }, {{60, {0x04, 0xb0}}},
     "feeder vertical resolution not at 60"},
    {"flatbed_y", [](ScannerModel& m) { m.maxFlatbedYResolution = 300; }, {{62, {0x01, 0x2c}}},
     "flatbed vertical resolution not at 62"},
    {"minimum_resolution", [](ScannerModel& m) { m.minimumResolution = 100; }, {{95, {0x64}}},
     "minimum resolution not at 94-95"},
    {"pixel_bounds", [](ScannerModel& m) { m.pixelBounds = {1, 2, 3, 4, 5, 6}; },
     {{70, {0x01, 0x02, 0x03}}, {73, {0x04, 0x05, 0x06}}}, "pixel bounds out of order"},
    {"ultrasonic", [](ScannerModel& m) { m.ultrasonicSensors = 3; }, {{77, {0x03}}}, "sensor count not at 77"},
    {"overscan_tail", [](ScannerModel& m) { m.overscan[1] = {1, 0x0123}; }, {{82, {0x41, 0x23}}},
     "overscan mode not in the top two bits, or the tail not at 82"},
    {"overscan_right", [](ScannerModel& m) { m.overscan[3] = {2, 0x3FFF}; }, {{86, {0xbf, 0xff}}},
     "overscan of the right edge not at 86"},
    {"jpeg_form", [](ScannerModel& m) { m.jpegForm = 2; }, {{96, {0x02}}}, "JPEG form not bits 0-1 of 96"},
    {"rear_background", [](ScannerModel& m) { m.background[1] = {1, 2, 3}; }, {{106, {0x01, 0x02, 0x03}}},
     "rear background not at 106"},
    {"line_alignments", [](ScannerModel& m) { m.lineAlignments = {2, 3, 4, 5, 6, 7, 8, 9}; },
     {{112, {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}}}, "line alignments out of order"},
    {"wide_gamma", [](ScannerModel& m) { m.wideGamma = true; }, {{120, {0x10}}},
     "16-bit gamma not the high nibble of 120"},
    {"no_halftones", [](ScannerModel& m) { m.halftones.clear(); },
     {{67, {0x00}}, {200, {0x00, 0x00, 0x00, 0x00, 0x00}}},
     "an empty halftone list still pointed to"},
    {"long_pages", [](ScannerModel& m) { m.longPages = {{1, 2, 0x00010203}, {4, 5, 6}}; },
     {{49, {0xd1}}, {209, {0x02, 0x01, 0x02, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00, 0x06}}},
     "long-page table not a count and 6-byte rows with a 32-bit length"},
    {"vendor", [](ScannerModel& m) { m.vendor = "ACME"; }, {{128, {0x41, 0x43, 0x4d, 0x45, 0x00, 0x00, 0x00, 0x00}}},
     "a shorter vendor text leaving the old one's tail"},
    {"firmware", [](ScannerModel& m) { m.firmware = "2.10b"; }, {{184, {0x32, 0x2e, 0x31, 0x30, 0x62}}},
     "firmware text not at its offset"},
};

class SettingChange : public ::testing::TestWithParam<SettingCase> {};

// The whole page is compared, so a setting that also touches a byte its row does not list fails
// just like one that misses its own.
TEST_P(SettingChange, WritesItsBytesAndNoOthers)
{
    const SettingCase& c = GetParam();
    SCOPED_TRACE(c.catches);
    ScannerModel m;
    c.change(m);
    // Starts from the hand-written page and not from buildInquiryPage, since an error made by the
    // builder in both pages would cancel out.
    Bytes expected = defaultPage();
    // Overwrites in place and does not grow the page, so offset plus length of each entry must
    // stay within the 265 bytes; nothing here checks that.
    for (const auto& [at, bytes] : c.bytes)
        std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
    EXPECT_EQ(hex(buildInquiryPage(m)), hex(expected));
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingChange, ::testing::ValuesIn(kSettingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each change puts one setting just outside what its place in the page can hold; catches says what
// would go wrong if the value were written regardless.
struct BadModel {
    const char* name;
    std::function<void(ScannerModel&)> change;
    const char* catches;
};

// The texts start at 128, 152 and 184 and the tables at 200, which leaves 24, 32 and 16 bytes
// including a terminating zero; the longest texts that fit have 23, 31 and 15 characters. The
// numbers are the first ones that need an extra bit: 1000000h for 24 bits, 4 for a two-bit mode or
// form, 4000h for a 14-bit length. The string with the embedded NUL passes its length explicitly,
// because the constructor would otherwise stop at the NUL.
const BadModel kBadModels[] = {
    {"vendor_24", [](ScannerModel& m) { m.vendor = std::string(24, 'V'); }, "vendor text running into the model's"},
    {"model_32", [](ScannerModel& m) { m.model = std::string(32, 'M'); }, "model text without its terminator"},
    {"firmware_16", [](ScannerModel& m) { m.firmware = std::string(16, 'F'); }, "firmware running into the tables"},
    {"nul_in_text", [](ScannerModel& m) { m.model = std::string("QM\0X", 4); }, "a text the host would cut"},
    {"width_25_bits", [](ScannerModel& m) { m.feederMax.width = 0x1000000; }, "a size cut to 24 bits silently"},
    {"nine_halftones", [](ScannerModel& m) { m.halftones.assign(9, 1); }, "a list longer than the host reads"},
    {"nine_long_pages", [](ScannerModel& m) { m.longPages.assign(9, LongPage{}); }, "a table past the page"},
    {"overscan_mode", [](ScannerModel& m) { m.overscan[0].mode = 4; }, "a mode spilling into the length"},
    {"overscan_length", [](ScannerModel& m) { m.overscan[2].length = 0x4000; }, "a length spilling into the mode"},
    {"jpeg_form", [](ScannerModel& m) { m.jpegForm = 4; }, "a form spilling into the ability bits"},
};

class BadModelSetting : public ::testing::TestWithParam<BadModel> {};

// A bad setting is reported as an exception instead of being cut to fit, so a wrong model cannot
// turn into a page that looks valid.
TEST_P(BadModelSetting, IsRefusedWhenThePageIsBuilt)
{
    const BadModel& c = GetParam();
    SCOPED_TRACE(c.catches);
    ScannerModel m;
    c.change(m);
    EXPECT_THROW(buildInquiryPage(m), std::invalid_argument);
    // The device must refuse the model in its constructor already, not at the first inquiry
    // command, where a host would be the one to notice.
    EXPECT_THROW(ScanSim{modelConfig(m)}, std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Settings, BadModelSetting, ::testing::ValuesIn(kBadModels),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes 94 and 95 hold the minimum resolution, bits 0 and 1 of byte 96 the JPEG form and the high
// nibble of byte 120 the gamma width. An ability set there would silently alter those settings.
// Bytes 87, 103 and 121 lie just outside the ability bytes and test the edges of the range.
TEST(AbilitySet, BitsThatBelongToOtherSettingsAreNotAbilities)
{
    // Minimum resolution, JPEG form, gamma width and the bytes around the ability area.
    const Ability notAbilities[] = {abilityBit(94, 0), abilityBit(95, 7), abilityBit(96, 0), abilityBit(96, 1),
                                    abilityBit(120, 4), abilityBit(87, 7), abilityBit(103, 0), abilityBit(121, 0)};
    for (Ability a : notAbilities) {
        // A new set for each position, so that a bit wrongly accepted in one round cannot affect
        // the next.
        AbilitySet set;
        EXPECT_THROW(set.set(a), std::invalid_argument) << "byte " << abilityByte(a) << " bit " << abilityBitIndex(a);
        // After a refused set the bit must still read as off. test() itself does not throw for
        // such a position, it answers false.
        EXPECT_FALSE(set.test(a));
    }
    AbilitySet set;
    // set() can be chained. The three bits include the lowest of byte 88, where the abilities
    // begin, and bit 3 of byte 120, the last one below the gamma nibble, so the accepted side of
    // the limits is covered as well.
    set.set(abilityBit(88, 0)).set(abilityBit(93, 7)).set(abilityBit(120, 3));
    EXPECT_EQ(set.byte(88), 0x01);
    EXPECT_EQ(set.byte(93), 0x80);
    EXPECT_EQ(set.byte(120), 0x08);
    // The second argument false clears the bit. Byte 93 held only bit 7, so it must fall from 80h
    // back to 00h.
    set.set(abilityBit(93, 7), false);
    EXPECT_EQ(set.byte(93), 0x00) << "clearing a bit did not clear it";
}

}  // namespace
}  // namespace scansim::test
