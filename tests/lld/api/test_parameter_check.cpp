// The scan-parameter rules as a table of accepted and refused records, read against inquiry bytes
// written out by hand, and the byte layout of the two parameter records.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "include/TLDrv.h"
#include "lld/device/ScanParameterCheck.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low 16 bits of v, high byte first: 600 is 0x0258 and becomes 02 58. The vector is not
// grown, so at + 1 must lie inside it.
void Be16(Bytes& b, size_t at, uint32_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

void Be24(Bytes& b, size_t at, uint32_t v)
{
    b[at] = static_cast<uint8_t>(v >> 16);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
    b[at + 2] = static_cast<uint8_t>(v);
}

// A device that offers everything the rules ask about: every image type, IR and UV, every scan
// method, 600 dpi (1200 on the flatbed), 75 dpi at least, differing X/Y resolutions, all eject
// directions, YCC and JPEG, pixel bounds 8, 1, 1, 8, 8, 2.
Bytes CapableInquiry()
{
    // Zero means "not offered" for the support bits, so each one has to be set below. A new rule
    // that asks for another bit needs it here as well, or the accepted cases start to fail.
    Bytes b(265, 0);
    b[2] = 2;
    // Bits 0 to 16 set. The cases tie them to types: 0 lineart, 1 halftone, 2 error diffusion, 3-5
    // gray, 7-9 colour, 10 YCC, 11 dynamic threshold, 12 and 16 JPEG colour and gray, 13-15 JBIG.
    Be24(b, 51, 0x1FFFF);
    // Scan sources, bits 2 to 7: 80h or 20h serves the flatbed, 10h to 40h feeder method 1, 08h
    // method 3, and 04h methods 4 and 5.
    Be16(b, 54, 0xFC);
    Be16(b, 56, 0x3000);
    Be16(b, 58, 600);
    // Bytes 60-61 limit YRes on the feeder and bytes 62-63 on the flatbed. The two values differ
    // so that a rule reading the wrong pair gives the wrong answer for YRes 1200.
    Be16(b, 60, 600);
    Be16(b, 62, 1200);
    // In byte order 70 to 75: lineart, 8-bit gray, colour, halftone, error diffusion, 4-bit.
    // PixelNum must be a multiple of the bound its mode selects: with 8, 2400 passes, while 2404
    // leaves 4 and fails.
    const uint8_t bounds[6] = {8, 1, 1, 8, 8, 2};
    std::memcpy(&b[70], bounds, sizeof bounds);
    b[88] = 0x04;
    // Eject direction n asks for bit n - 1: direction 3 for 0x04, direction 7 for 0x40. 0x7F
    // covers directions 1 to 7.
    b[92] = 0x7F;
    // 0xC8 is bit 7 for YCC 4:2:0, bit 6 for YCC 4:2:2 and bit 3 for JPEG. Cases drop one by
    // writing the others back: 0x48 loses 4:2:0 and 0xC0 loses JPEG.
    b[93] = 0xC8;
    Be16(b, 94, 75);
    return b;
}

// Passes every rule on the capable device, so a case that changes one thing is refused for that
// thing. Compression and ExtParam0 stay zero from the braces, which means no compression argument
// and no eject direction.
ScanParameter ColorRecord()
{
    ScanParameter p{};
    p.Version = 200;
    p.Size = sizeof p;
    p.BaseRes = 300;
    p.XRes = 300;
    p.YRes = 300;
    // 2400 is 8 x 300, so switching to lineart, halftone or error diffusion does not trip their
    // bound of 8. The boundary cases set a count of their own.
    p.PixelNum = 2400;
    // An open length. Read as unsigned, -1 is 0xFFFFFFFF, so the duplex rule has to let it through
    // while refusing -2, which is 0xFFFFFFFE and also above 7FFFFFFFh.
    p.LineNum = -1;
    p.ScanMode = 4;
    p.ScanMethod = 1;
    p.BitsPerPixel = 24;
    return p;
}

struct Case {
    const char* what;  // the fault the case would catch
    // Edits a fresh record, fresh inquiry bytes and the set of capability numbers the model will
    // answer yes for. The set starts empty, so a capability applies only where the case inserts
    // its number.
    std::function<void(ScanParameter&, Bytes&, std::set<int>&)> change;
    // Compared by content down to the last letter, so rewording a message in the checker fails its
    // case here.
    const char* fault;  // null: accepted
};

// Sets the depth along with the mode because depth selects rules too: IR at 4 bits takes bound
// byte 75 but UV at 8 bits takes byte 71, and JPEG colour needs image-type bit 12 at 8 bits but
// not at 24.
void Mode(ScanParameter& p, uint32_t mode, uint8_t bits)
{
    p.ScanMode = mode;
    p.BitsPerPixel = bits;
}

// Removes some image types and leaves the rest, so a refusal proves the need for just those bits.
// ClearType(b, 0x380) turns 0x1FFFF into 0x1FC7F, bytes 01 FC 7F: colour is gone while gray and
// lineart remain.
void ClearType(Bytes& b, uint32_t bits)
{
    uint32_t t = static_cast<uint32_t>(b[51] << 16 | b[52] << 8 | b[53]);
    Be24(b, 51, t & ~bits);
}

// Replaces the whole field, unlike ClearType: 0x20 leaves bit 5 as the only type offered, which
// shows that one bit of a group is enough.
void SetType(Bytes& b, uint32_t bits) { Be24(b, 51, bits); }

// ScanMode carries the image type in its low bits and the transfer form in its top byte: 0x1000004
// is form 1 of type 4. Form 0 is plain, 1 and 2 are YCC 4:2:2 and 4:2:0, 3 to 6 JPEG, 7 JBIG, and
// 8, 9 and 0A add IR, UV and both. Where a rule could read the wrong byte, the case makes the
// neighbour pass: halftone has byte 70 at 1 and byte 73 at 8, so 2404 pixels are refused only if
// byte 73 is used.
const Case kCases[] = {
    {"the capable device takes the colour record", [](auto&, auto&, auto&) {}, nullptr},

    // Image types.
    {"lineart needs image-type bit 0", [](auto& p, auto& b, auto&) { Mode(p, 0, 1); ClearType(b, 0x1); },
     "Not support Lineart (threshold control)"},
    {"halftone needs bit 1", [](auto& p, auto& b, auto&) { Mode(p, 1, 1); ClearType(b, 0x2); }, "Not support Halftone"},
    {"gray with bit 5 alone is gray: any of bits 3-5 counts",
     [](auto& p, auto& b, auto&) { Mode(p, 2, 8); p.PixelNum = 2401; SetType(b, 0x20); }, nullptr},
    {"gray without bits 3-5", [](auto& p, auto& b, auto&) { Mode(p, 2, 8); ClearType(b, 0x38); }, "Not support Gray"},
    {"dynamic threshold needs bit 11, not bit 0",
     [](auto& p, auto& b, auto&) { Mode(p, 3, 1); ClearType(b, 0x800); }, "Not support Lineart (Dynamic threshold)"},
    {"colour with bit 9 alone: any of bits 7-9 counts", [](auto&, auto& b, auto&) { SetType(b, 0x200); }, nullptr},
    {"colour without bits 7-9", [](auto&, auto& b, auto&) { ClearType(b, 0x380); }, "Not support color"},
    {"error diffusion needs bit 2", [](auto& p, auto& b, auto&) { Mode(p, 5, 1); ClearType(b, 0x4); },
     "Not support Error Diffusion"},
    {"IR needs extra-channel bit 12", [](auto& p, auto& b, auto&) { Mode(p, 6, 8); Be16(b, 56, 0x2000); },
     "Not support IR"},
    {"UV needs extra-channel bit 13", [](auto& p, auto& b, auto&) { Mode(p, 7, 8); Be16(b, 56, 0x1000); },
     "Not support UV"},

    // YCC forms.
    {"YCC without any sign of YCC support",
     [](auto& p, auto& b, auto&) { p.ScanMode = 0x1000004; ClearType(b, 0x400); b[93] = 0x48; }, "Not support YCC"},
    {"YCC 4:2:2 with the model's capability 3 but no 4:2:2 bit",
     [](auto& p, auto& b, auto& caps) { p.ScanMode = 0x1000004; ClearType(b, 0x400); b[93] = 0x08; caps.insert(3); },
     "Not support YCC422"},
    {"YCC 4:2:2 with capability 7 and the 4:2:2 bit",
     [](auto& p, auto& b, auto& caps) { p.ScanMode = 0x1000004; ClearType(b, 0x400); b[93] = 0x48; caps.insert(7); },
     nullptr},
    {"YCC 4:2:0 with image-type bit 10 but no 4:2:0 bit",
     [](auto& p, auto& b, auto&) { p.ScanMode = 0x2000004; b[93] = 0x48; }, "Not support YCC420"},
    {"YCC 4:2:0: the 4:2:0 bit alone says YCC too",
     [](auto& p, auto& b, auto&) { p.ScanMode = 0x2000004; ClearType(b, 0x400); b[93] = 0x80; }, nullptr},
    {"YCC takes no compression argument", [](auto& p, auto&, auto&) { p.ScanMode = 0x1000004; p.Compression = 1; },
     "Not support YCC compression argument"},

    // JPEG forms.
    {"JPEG on a model with capability 65", [](auto& p, auto&, auto& caps) { p.ScanMode = 0x3000004; caps.insert(65); },
     "Not supported JPEG"},
    {"JPEG without inquiry byte 93 bit 3", [](auto& p, auto& b, auto&) { p.ScanMode = 0x4000004; b[93] = 0xC0; },
     "Not support set 0 JPEG"},
    {"JPEG colour at 8 bits without image-type bit 12",
     [](auto& p, auto& b, auto&) { Mode(p, 0x5000004, 8); ClearType(b, 0x1000); }, "Not supported JPEG(Color mode)"},
    {"JPEG colour at 24 bits needs no bit 12",
     [](auto& p, auto& b, auto&) { Mode(p, 0x3000004, 24); ClearType(b, 0x1000); }, nullptr},
    {"JPEG gray at 24 bits without image-type bit 16",
     [](auto& p, auto& b, auto&) { Mode(p, 0x6000002, 24); ClearType(b, 0x10000); }, "Not supported JPEG(Gray mode)"},
    {"JPEG gray at 8 bits needs no bit 16",
     [](auto& p, auto& b, auto&) { Mode(p, 0x6000002, 8); ClearType(b, 0x10000); }, nullptr},
    {"JPEG compression 4 is the top of the low range",
     [](auto& p, auto&, auto&) { p.ScanMode = 0x3000004; p.Compression = 4; }, nullptr},
    {"JPEG compression 5", [](auto& p, auto&, auto&) { p.ScanMode = 0x3000004; p.Compression = 5; },
     "Not support Jpeg compression argument"},
    {"JPEG compression 128", [](auto& p, auto&, auto&) { p.ScanMode = 0x3000004; p.Compression = 128; },
     "Not support Jpeg compression argument"},
    {"JPEG compression 129 starts the high range",
     [](auto& p, auto&, auto&) { p.ScanMode = 0x3000004; p.Compression = 129; }, nullptr},
    {"JPEG compression 132 ends it", [](auto& p, auto&, auto&) { p.ScanMode = 0x4000004; p.Compression = 132; },
     nullptr},
    {"JPEG compression 133", [](auto& p, auto&, auto&) { p.ScanMode = 0x5000004; p.Compression = 133; },
     "Not support Jpeg compression argument"},

    // JBIG forms.
    {"JBIG lineart needs bit 13", [](auto& p, auto& b, auto&) { Mode(p, 0x7000000, 1); ClearType(b, 0x2000); },
     "Not support JBIG Lineart"},
    {"JBIG dynamic threshold is JBIG lineart",
     [](auto& p, auto& b, auto&) { Mode(p, 0x7000003, 1); ClearType(b, 0x2000); }, "Not support JBIG Lineart"},
    {"JBIG halftone needs bit 14", [](auto& p, auto& b, auto&) { Mode(p, 0x7000001, 1); ClearType(b, 0x4000); },
     "Not support JBIG Halftone"},
    {"JBIG error diffusion needs bit 15",
     [](auto& p, auto& b, auto&) { Mode(p, 0x7000005, 1); ClearType(b, 0x8000); }, "Not support JBIG ErrorDiffusion"},

    // With IR, with UV, with both.
    {"gray with IR needs the IR bit", [](auto& p, auto& b, auto&) { Mode(p, 0x8000002, 8); Be16(b, 56, 0x2000); },
     "Not support with IR"},
    {"gray with IR needs gray too", [](auto& p, auto& b, auto&) { Mode(p, 0x8000002, 8); ClearType(b, 0x38); },
     "Not support Gray"},
    {"colour with IR needs colour too", [](auto& p, auto& b, auto&) { p.ScanMode = 0x8000004; ClearType(b, 0x380); },
     "Not support color"},
    {"gray with UV needs the UV bit", [](auto& p, auto& b, auto&) { Mode(p, 0x9000002, 8); Be16(b, 56, 0x1000); },
     "Not support with UV"},
    {"colour with UV needs colour too", [](auto& p, auto& b, auto&) { p.ScanMode = 0x9000004; ClearType(b, 0x380); },
     "Not support color"},
    {"IR with UV needs both bits, not one", [](auto& p, auto& b, auto&) { Mode(p, 0x9000006, 8); Be16(b, 56, 0x1000); },
     "Not support with IR+UV"},
    {"UV with IR is checked as IR with UV",
     [](auto& p, auto& b, auto&) { Mode(p, 0x8000007, 8); Be16(b, 56, 0x2000); }, "Not support with IR+UV"},
    {"gray with IR and UV needs gray", [](auto& p, auto& b, auto&) { Mode(p, 0xA000002, 8); ClearType(b, 0x38); },
     "Not support Gray"},
    {"colour with IR and UV", [](auto& p, auto&, auto&) { p.ScanMode = 0xA000004; }, nullptr},
    {"colour with IR and UV needs colour", [](auto& p, auto& b, auto&) { p.ScanMode = 0xA000004; ClearType(b, 0x380); },
     "Not support color"},
    {"image type 8 is no mode", [](auto& p, auto&, auto&) { p.ScanMode = 8; }, "Unknown scan mode"},
    {"transfer form 0B is no form", [](auto& p, auto&, auto&) { p.ScanMode = 0xB000004; }, "Unknown scan mode"},
    {"JPEG form with an image type it does not carry", [](auto& p, auto&, auto&) { p.ScanMode = 0x3000002; },
     "Unknown scan mode"},

    // Scan methods.
    {"flatbed with source bit 80h", [](auto& p, auto& b, auto&) { p.ScanMethod = 0; Be16(b, 54, 0x80); }, nullptr},
    {"flatbed without 80h or 20h", [](auto& p, auto& b, auto&) { p.ScanMethod = 0; Be16(b, 54, 0x5C); },
     "Device does not support this scan method"},
    {"feeder method 1 with 10h alone", [](auto&, auto& b, auto&) { Be16(b, 54, 0x10); }, nullptr},
    {"feeder method 1 without 10h-40h", [](auto&, auto& b, auto&) { Be16(b, 54, 0x8C); },
     "Device does not support this scan method"},
    {"method 3 needs 08h", [](auto& p, auto& b, auto&) { p.ScanMethod = 3; Be16(b, 54, 0xF4); },
     "Device does not support this scan method"},
    {"duplex method 4 with 04h", [](auto& p, auto& b, auto&) { p.ScanMethod = 4; Be16(b, 54, 0x04); }, nullptr},
    {"method 5 needs 04h", [](auto& p, auto& b, auto&) { p.ScanMethod = 5; Be16(b, 54, 0xF8); },
     "Device does not support this scan method"},
    {"method 6 does not exist", [](auto& p, auto& b, auto&) { p.ScanMethod = 6; Be16(b, 54, 0xFFFF); },
     "Device does not support this scan method"},

    // Resolutions.
    {"XRes above the maximum", [](auto& p, auto&, auto&) { p.XRes = p.YRes = 601; },
     "Resolution exceed device's Maxmum resolution"},
    {"feeder YRes is held to bytes 60-61, not the flatbed's 1200", [](auto& p, auto&, auto&) { p.YRes = 1200; },
     "Resolution exceed device's Maxmum resolution"},
    {"flatbed YRes is held to bytes 62-63",
     [](auto& p, auto& b, auto&) { p.ScanMethod = 0; p.XRes = 600; p.YRes = 1200; Be16(b, 54, 0x80); }, nullptr},
    {"below the device's minimum of bytes 94-95",
     [](auto& p, auto& b, auto&) { p.XRes = p.YRes = 99; Be16(b, 94, 100); },
     "Resolution exceed device's Minimum resolution"},
    {"capability 67 makes 75 the minimum whatever bytes 94-95 say",
     [](auto& p, auto& b, auto& caps) { p.XRes = p.YRes = 75; Be16(b, 94, 100); caps.insert(67); }, nullptr},
    {"capability 67: 74 is below it",
     [](auto& p, auto& b, auto& caps) { p.XRes = p.YRes = 74; Be16(b, 94, 0); caps.insert(67); },
     "Resolution exceed device's Minimum resolution"},
    {"XRes and YRes differ without inquiry byte 88 bit 2",
     [](auto& p, auto& b, auto&) { p.YRes = 200; b[88] = 0x00; }, "Device does not support X/Y resolution different"},
    {"XRes and YRes may differ with it", [](auto& p, auto&, auto&) { p.YRes = 200; }, nullptr},

    // Pixel boundary.
    {"capability 28, lineart: 1001 pixels",
     [](auto& p, auto&, auto& caps) { Mode(p, 0, 1); p.PixelNum = 1001; caps.insert(28); },
     "Pixel boundary is error"},
    {"capability 28, lineart: 1000 pixels",
     [](auto& p, auto&, auto& caps) { Mode(p, 0, 1); p.PixelNum = 1000; caps.insert(28); },
     nullptr},
    {"capability 28, 4-bit gray: odd pixels",
     [](auto& p, auto&, auto& caps) { Mode(p, 2, 4); p.PixelNum = 1001; caps.insert(28); },
     "Pixel boundary is error"},
    {"capability 28, colour: bound 1 whatever byte 72 says",
     [](auto& p, auto& b, auto& caps) { p.PixelNum = 2401; b[72] = 8; caps.insert(28); }, nullptr},
    {"colour takes byte 72", [](auto& p, auto& b, auto&) { p.PixelNum = 2401; b[72] = 8; }, "Pixel boundary is error"},
    {"JPEG colour takes byte 72 too",
     [](auto& p, auto& b, auto&) { p.ScanMode = 0x3000004; p.PixelNum = 2404; b[72] = 8; },
     "Pixel boundary is error"},
    {"JPEG gray takes byte 71, not the 4-bit byte 75",
     [](auto& p, auto& b, auto&) { Mode(p, 0x6000002, 8); p.PixelNum = 2402; b[71] = 4; b[75] = 2; },
     "Pixel boundary is error"},
    {"halftone takes byte 73", [](auto& p, auto& b, auto&) { Mode(p, 1, 1); p.PixelNum = 2404; b[70] = 1; b[73] = 8; },
     "Pixel boundary is error"},
    {"error diffusion takes byte 74",
     [](auto& p, auto& b, auto&) { Mode(p, 5, 1); p.PixelNum = 2404; b[70] = 1; b[74] = 8; },
     "Pixel boundary is error"},
    {"4-bit IR takes byte 75", [](auto& p, auto& b, auto&) { Mode(p, 6, 4); p.PixelNum = 2401; b[71] = 1; b[75] = 2; },
     "Pixel boundary is error"},
    {"8-bit UV takes byte 71", [](auto& p, auto& b, auto&) { Mode(p, 7, 8); p.PixelNum = 2401; b[71] = 1; b[75] = 2; },
     nullptr},
    {"a bound of 0 counts as 1 and divides nothing by zero",
     [](auto& p, auto& b, auto&) { p.PixelNum = 2401; b[72] = 0; }, nullptr},
    {"JBIG forms have bound 1", [](auto& p, auto& b, auto&) { Mode(p, 0x7000000, 1); p.PixelNum = 2401; b[70] = 8; },
     nullptr},

    // Line count.
    {"duplex with a line count above 7FFFFFFFh",
     [](auto& p, auto&, auto&) { p.ScanMethod = 4; p.LineNum = -2; }, "Line count is too large"},
    {"duplex with an open length (-1)", [](auto& p, auto&, auto&) { p.ScanMethod = 4; p.LineNum = -1; }, nullptr},
    {"the line-count rule is for method 4 only", [](auto& p, auto&, auto&) { p.LineNum = -2; }, nullptr},

    // Paper-eject direction.
    {"direction 3 with inquiry byte 92 bit 2", [](auto& p, auto& b, auto&) { p.ExtParam0 = 3; b[92] = 0x04; }, nullptr},
    {"direction 3 without it", [](auto& p, auto& b, auto&) { p.ExtParam0 = 3; b[92] = 0x03; },
     "FW not support this direction of paper eject"},
    {"direction 7 needs bit 6", [](auto& p, auto& b, auto&) { p.ExtParam0 = 0x27; b[92] = 0x3F; },
     "FW not support this direction of paper eject"},
    {"other option bits are no direction", [](auto& p, auto& b, auto&) { p.ExtParam0 = 0x38; b[92] = 0; }, nullptr},
};

}  // namespace

TEST(ScanParameterCheck, RecordsAcceptedAndRefused)
{
    for (const Case& c : kCases) {
        // Record, inquiry bytes and capabilities are rebuilt for each case; an edit such as
        // ClearType would otherwise carry over into the cases after it.
        ScanParameter p = ColorRecord();
        Bytes inquiry = CapableInquiry();
        std::set<int> caps;
        c.change(p, inquiry, caps);
        // The checker asks about model capabilities by number through this callback, and the
        // answer is whether the case put the number in caps. The result is the message of the rule
        // that failed, or null if none did.
        const char* fault = FindScanParameterFault(p, inquiry, [&](int n) { return caps.count(n) != 0; });
        // EXPECT_STREQ treats a null pointer as a mismatch, so a record accepted by mistake is
        // reported without crashing the run.
        if (c.fault) {
            EXPECT_STREQ(fault, c.fault) << c.what;
        } else {
            // Acceptance is the null pointer itself, not an empty text. The message is appended so
            // that a wrong refusal shows which rule fired.
            EXPECT_EQ(fault, nullptr) << c.what << ": " << (fault ? fault : "");
        }
    }
}

// Plants faults together and repairs them in the order of the checks, so each call uncovers the
// next message. Only one message comes back per call, which makes the order of the rules part of
// the behaviour.
TEST(ScanParameterCheck, FirstFailingRuleGivesTheMessage)
{
    // Unsupported mode, method, resolution and boundary at once: the image type is checked first,
    // then the scan method, then the resolution.
    ScanParameter p = ColorRecord();
    Bytes inquiry = CapableInquiry();
    auto none = [](int) { return false; };
    p.ScanMode = 8;
    p.ScanMethod = 9;
    // 9999 is over the limit of 600 and stays in place through all three calls, yet it is reported
    // only once mode and method are in order.
    p.XRes = 9999;
    EXPECT_STREQ(FindScanParameterFault(p, inquiry, none), "Unknown scan mode");
    p.ScanMode = 4;
    EXPECT_STREQ(FindScanParameterFault(p, inquiry, none), "Device does not support this scan method");
    p.ScanMethod = 1;
    EXPECT_STREQ(FindScanParameterFault(p, inquiry, none), "Resolution exceed device's Maxmum resolution");
}

TEST(ScanParameterCheck, ShortInquiryReadsZeros)
{
    // Bytes beyond what the device sent are zero: no image type, so colour is refused, and nothing is
    // read past the span.
    Bytes inquiry = CapableInquiry();
    // Cuts the image-type field after its first byte, so it reads as 0x010000. Bit 16 survives,
    // but colour bits 7 to 9 lie in bytes 52 and 53 and are gone.
    inquiry.resize(52);
    ScanParameter p = ColorRecord();
    EXPECT_STREQ(FindScanParameterFault(p, inquiry, [](int) { return false; }), "Not support color");
    // With no bytes at all, the colour bound at byte 72 reads 0, and 0 counts as 1, so the result
    // can still be used as a divisor.
    EXPECT_EQ(ScanParameterPixelBoundary(p, std::span<const uint8_t>(), [](int) { return false; }), 1u);
}

// Every field of the records set to its own value, compared with the bytes written out by hand.
TEST(TLRecords, ScanParameterBytes)
{
    ScanParameter p;
    // The record has no initialiser, so it is cleared first: bytes 6-7 and 84-95, which no
    // assignment below reaches, are compared as zeros.
    std::memset(&p, 0, sizeof p);
    p.Version = 0x00C8;
    p.Size = 0x0074;
    p.BaseRes = 0x012C;
    p.Left = -2;
    // Wide values use a different byte in each place, so a wrong byte order or two exchanged
    // fields change the result: 0x01020304 is expected as 04 03 02 01.
    p.Top = 0x01020304;
    p.Width = 0x0A0B0C0D;
    p.Length = -1;
    p.XRes = 0x0258;
    p.YRes = 0x0190;
    p.PixelNum = 0x11223344;
    p.LineNum = 0x55667788;
    p.BytesPerLine = 0x99AABBCC;
    p.ScanMode = 0x05000004;
    p.ScanMethod = 0x0004;
    p.Compression = 0x0081;
    p.BitsPerPixel = 24;
    p.SpeedMode = 0x31;
    p.Contrast = -3;
    p.Brightness = 5;
    p.DitherIndex = 0x41;
    p.Highlight = 0x42;
    p.Shadow = 0x43;
    p.ColorFilter = 0x44;
    p.Invert = 0x45;
    // Two bytes wide at odd offset 57, straight after Invert at 56. This holds only while the
    // record is packed; normal alignment would move it to 58 and shift what follows.
    p.CtrlMode = 0x0506;
    p.CacheMode = 0x46;
    p.CacheSize = 0x0708090A;
    p.JobPages = 0x0B0C0D0E;
    p.DetectFeedLength = 0x0F101112;
    p.byBackgroundLines = 0x47;
    p.Threshold = 0x48;
    p.TuneScanLengthBottom = 0x1314;
    p.TuneScanLengthTop = 0x1516;
    p.TuneScanLengthLeft = 0x1718;
    p.TuneScanLengthRight = 0x191A;
    p.wWindowValue82 = 0x1B1C;
    p.ExtParam0 = 0x21222324;
    p.ExtParam1 = 0x25262728;
    p.ExtParam2 = 0x292A2B2C;
    p.ExtParam3 = 0x2D2E2F30;
    p.ExtParam4 = 0x31323334;
    // The number after each row is the offset of its first byte, so a mismatch at index 57 is
    // found in the row marked 56.
    const Bytes expected = {
        0xC8, 0x00, 0x74, 0x00, 0x2C, 0x01, 0x00, 0x00,                          // 0
        0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01,                          // 8 Left, Top
        0x0D, 0x0C, 0x0B, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF,                          // 16 Width, Length
        0x58, 0x02, 0x90, 0x01, 0x44, 0x33, 0x22, 0x11,                          // 24 XRes, YRes, PixelNum
        0x88, 0x77, 0x66, 0x55, 0xCC, 0xBB, 0xAA, 0x99,                          // 32 LineNum, BytesPerLine
        0x04, 0x00, 0x00, 0x05, 0x04, 0x00, 0x81, 0x00,                          // 40 ScanMode, method, compression
        0x18, 0x31, 0xFD, 0x05, 0x41, 0x42, 0x43, 0x44,                          // 48
        0x45, 0x06, 0x05, 0x46, 0x0A, 0x09, 0x08, 0x07,                          // 56 Invert, CtrlMode, cache
        0x0E, 0x0D, 0x0C, 0x0B, 0x12, 0x11, 0x10, 0x0F,                          // 64 JobPages, DetectFeedLength
        0x47, 0x48, 0x14, 0x13, 0x16, 0x15, 0x18, 0x17,                          // 72
        0x1A, 0x19, 0x1C, 0x1B, 0x00, 0x00, 0x00, 0x00,                          // 80 right, offset 82
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // 88 reserved
        0x24, 0x23, 0x22, 0x21, 0x28, 0x27, 0x26, 0x25,                          // 96 ExtParam0, 1
        0x2C, 0x2B, 0x2A, 0x29, 0x30, 0x2F, 0x2E, 0x2D, 0x34, 0x33, 0x32, 0x31,  // 104 ExtParam2-4
    };
    // 13 rows of 8 and a last one of 12 make 116 bytes, the 0x74 given as Size. A record of
    // another length stops the test here, before the bytes are compared.
    ASSERT_EQ(expected.size(), sizeof p);
    Bytes actual(sizeof p);
    std::memcpy(actual.data(), &p, sizeof p);
    EXPECT_EQ(actual, expected);
}

// The one-byte fields get running numbers, so an inserted or exchanged field shows up as a value
// at the wrong index.
TEST(TLRecords, HWImageProcParamBytes)
{
    HWImageProcParam p;
    std::memset(&p, 0, sizeof p);
    p.Version = 200;
    p.Size = 132;
    p.AutoColor = 1;
    p.BlurLevel = 2;
    p.SharpenLevel = 3;
    p.RemoveBG = 4;
    p.BlankDetect = 5;
    p.Hori_MagSwitch = 6;
    p.Ver_MagSwitch = 7;
    p.WatermarkSwitch = 8;
    p.ImageMode = 9;
    p.AutoOrientation = 10;
    p.CropDeskew = 11;
    // The one-byte fields before it end at offset 14, so the four margins start at odd offset 15
    // and depend on packing as CtrlMode does. Their order is bottom, right, top, left.
    p.CropDeskewMarginBottom = 0x0C0D;
    p.CropDeskewMarginRight = 0x0E0F;
    p.CropDeskewMarginTop = 0x1011;
    p.CropDeskewMarginLeft = 0x1213;
    p.Rotate = 0x14;
    p.ImageWidthResize = 0x15161718;
    p.ImageHeightResize = 0x191A1B1C;
    p.CropBgPaddingR = 0x1D;
    p.CropBgPaddingG = 0x1E;
    p.CropBgPaddingB = 0x1F;
    p.EraseVerticalLine = 0x20;
    p.Descreen = 0x21;
    p.ColorMatrix = 0x22;
    Bytes expected = {
        0xC8, 0x00, 0x84, 0x00, 1,    2,    3,    4,    5,    6, 7, 8, 9, 10, 11,  // 0-14
        0x0D, 0x0C, 0x0F, 0x0E, 0x11, 0x10, 0x13, 0x12,                            // 15-22 margins
        0x14, 0x18, 0x17, 0x16, 0x15, 0x1C, 0x1B, 0x1A, 0x19,                      // 23-31 rotate, resize
        0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22,                                        // 32-37
    };
    // The named fields fill bytes 0 to 37; the other 94 must be zero.
    expected.resize(132, 0);
    Bytes actual(sizeof p);
    std::memcpy(actual.data(), &p, sizeof p);
    // Comparing the vectors compares their lengths too, so a record that is not 132 bytes long
    // also fails here.
    EXPECT_EQ(actual, expected);
}
