// The scan-parameter rules, read against the device's inquiry data: the first rule that fails gives
// the message that the library logs.
#include "lld/device/ScanParameterCheck.h"

namespace {

// Inquiry offsets the rules read.
constexpr size_t kImageTypeBits = 51;     // 24-bit
constexpr size_t kScanMethodBits = 54;    // 16-bit
constexpr size_t kExtraChannelBits = 56;  // 16-bit
constexpr size_t kMaxXRes = 58;
constexpr size_t kMaxFeederYRes = 60;
constexpr size_t kMaxFlatbedYRes = 62;
constexpr size_t kPixelBoundLineart = 70;
constexpr size_t kPixelBoundGray = 71;
constexpr size_t kPixelBoundColor = 72;
constexpr size_t kPixelBoundHalftone = 73;
constexpr size_t kPixelBoundErrorDiffusion = 74;
constexpr size_t kPixelBoundGray4 = 75;
constexpr size_t kResolutionBits = 88;
constexpr size_t kEjectDirections = 92;
constexpr size_t kYccBits = 93;
constexpr size_t kMinRes = 94;

constexpr uint32_t kGrayBits = 0x38;    // image-type bits 3-5
constexpr uint32_t kColorBits = 0x380;  // image-type bits 7-9
constexpr uint32_t kIrBit = 1u << 12;   // extra-channel bits
constexpr uint32_t kUvBit = 1u << 13;

// Capabilities of the model that the rules test.
constexpr int kCapabilityPixelAlign = 28;
constexpr int kCapabilityNoJpeg = 65;
constexpr int kCapabilityMinRes75 = 67;

class Inquiry {
public:
    explicit Inquiry(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    // Bytes past the end read as 0, so a short inquiry makes a support bit look clear, a maximum
    // resolution look like 0 and a minimum resolution set no limit; the rules need no length
    // checks of their own.
    uint32_t Byte(size_t at) const { return at < bytes_.size() ? bytes_[at] : 0; }
    uint32_t Be16(size_t at) const { return Byte(at) << 8 | Byte(at + 1); }
    // The first byte is the most significant: for the image type at offset 51, byte 51 holds bits
    // 16-23, byte 52 bits 8-15 and byte 53 bits 0-7.
    uint32_t Be24(size_t at) const { return Byte(at) << 16 | Byte(at + 1) << 8 | Byte(at + 2); }

private:
    // A view, not a copy: the inquiry bytes must outlive the object, which the functions below
    // ensure by keeping it local to one call.
    std::span<const uint8_t> bytes_;
};

// Maps each scan mode to the inquiry bits or capabilities it needs. The result is null for a
// supported mode, else a string literal that is never freed.
const char* ImageTypeFault(const ScanParameter& p, const Inquiry& inq, const CapabilityTest& has)
{
    const uint32_t t = inq.Be24(kImageTypeBits);
    const uint32_t e = inq.Be16(kExtraChannelBits);
    const uint32_t ycc = inq.Byte(kYccBits);
    const bool gray = (t & kGrayBits) != 0;
    const bool color = (t & kColorBits) != 0;
    auto need = [](bool ok, const char* message) -> const char* { return ok ? nullptr : message; };
    // The left message wins: a device that lacks both IR and gray reports the IR message for mode
    // 0x8000002.
    auto first = [](const char* a, const char* b) { return a ? a : b; };

    switch (p.ScanMode) {
    case 0x0:
        return need(t & 0x1, "Not support Lineart (threshold control)");
    case 0x1:
        return need(t & 0x2, "Not support Halftone");
    case 0x2:
        return need(gray, "Not support Gray");
    case 0x3:
        return need(t & (1u << 11), "Not support Lineart (Dynamic threshold)");
    case 0x4:
        return need(color, "Not support color");
    case 0x5:
        return need(t & 0x4, "Not support Error Diffusion");
    case 0x6:
        return need(e & kIrBit, "Not support IR");
    case 0x7:
        return need(e & kUvBit, "Not support UV");
    case 0x1000004:
    case 0x2000004: {
        // A general sign of YCC is needed before the bit of the exact form. With YCC byte 0x40 and
        // no other sign, mode 0x1000004 still fails here; with 0xC0 it passes this test and the
        // next one.
        const bool anyYcc = has(7) || has(1) || has(2) || has(3) || has(4) || (t & (1u << 10)) || (ycc & 0x80);
        if (!anyYcc)
            return "Not support YCC";
        if (p.ScanMode == 0x1000004 && !(ycc & 0x40))
            return "Not support YCC422";
        if (p.ScanMode == 0x2000004 && !(ycc & 0x80))
            return "Not support YCC420";
        // Both YCC forms carry no compression, so a nonzero argument is refused even when the
        // device supports the form.
        return need(p.Compression == 0, "Not support YCC compression argument");
    }
    case 0x3000004:
    case 0x4000004:
    case 0x5000004:
    case 0x6000002: {
        if (has(kCapabilityNoJpeg))
            return "Not supported JPEG";
        if (!(ycc & 0x08))
            return "Not support set 0 JPEG";
        // Either the image-type bit or a depth of 24 is enough for the color modes; the gray mode
        // below does the same with bit 16 and a depth of 8.
        if (p.ScanMode != 0x6000002 && !(t & (1u << 12)) && p.BitsPerPixel != 24)
            return "Not supported JPEG(Color mode)";
        if (p.ScanMode == 0x6000002 && !(t & (1u << 16)) && p.BitsPerPixel != 8)
            return "Not supported JPEG(Gray mode)";
        // Two separate ranges are accepted, 0-4 and 129-132; 5 and 128, for example, are both
        // refused.
        const bool argument = p.Compression <= 4 || (p.Compression >= 129 && p.Compression <= 132);
        return need(argument, "Not support Jpeg compression argument");
    }
    case 0x7000000:
    case 0x7000003:
        return need(t & (1u << 13), "Not support JBIG Lineart");
    case 0x7000001:
        return need(t & (1u << 14), "Not support JBIG Halftone");
    case 0x7000005:
        return need(t & (1u << 15), "Not support JBIG ErrorDiffusion");
    case 0x8000002:
        return first(need(e & kIrBit, "Not support with IR"), need(gray, "Not support Gray"));
    case 0x8000004:
        return first(need(e & kIrBit, "Not support with IR"), need(color, "Not support color"));
    case 0x9000002:
        return first(need(e & kUvBit, "Not support with UV"), need(gray, "Not support Gray"));
    case 0x9000004:
        return first(need(e & kUvBit, "Not support with UV"), need(color, "Not support color"));
    case 0x8000007:
    case 0x9000006:
        // Both bits must be set. Comparing with the whole mask matters: a plain nonzero test would
        // pass a device that has IR (0x1000) without UV (0x2000).
        return need((e & (kIrBit | kUvBit)) == (kIrBit | kUvBit), "Not support with IR+UV");
    case 0xA000002:
        return first(need((e & (kIrBit | kUvBit)) == (kIrBit | kUvBit), "Not support with IR+UV"),
                     need(gray, "Not support Gray"));
    case 0xA000004:
        return first(need((e & (kIrBit | kUvBit)) == (kIrBit | kUvBit), "Not support with IR+UV"),
                     need(color, "Not support color"));
    // A mode not listed is refused, so a new mode needs a case here, and one in
    // ScanParameterPixelBoundary if it has a boundary other than 1.
    default:
        return "Unknown scan mode";
    }
}

// Any one bit of a method's mask is enough, and the masks of methods 0 and 1 share bit 0x20: a
// device word of 0x20 allows both, while 0x10 allows only method 1.
bool ScanMethodSupported(uint16_t method, uint32_t m)
{
    switch (method) {
    case 0:
        return m & 0xA0;
    case 1:
        return m & 0x70;
    case 2:
    case 3:
        return m & 0x08;
    case 4:
    case 5:
        return m & 0x04;
    default:
        return false;
    }
}

}  // namespace

// Capability 28 selects fixed boundaries; without it they come from the inquiry, one byte per kind
// of image. Modes with no case in the chosen switch, such as the YCC and JBIG ones, keep the
// boundary 1.
uint32_t ScanParameterPixelBoundary(const ScanParameter& p, std::span<const uint8_t> inquiry,
                                    const CapabilityTest& hasCapability)
{
    const Inquiry inq(inquiry);
    const bool gray4 = p.BitsPerPixel == 4;
    uint32_t bound = 1;
    if (hasCapability(kCapabilityPixelAlign)) {
        switch (p.ScanMode) {
        case 0x0:
        case 0x1:
        case 0x3:
        case 0x5:
            bound = 8;
            break;
        case 0x2:
        case 0x6:
        case 0x7:
        case 0x6000002:
            // Two 4-bit pixels share a byte, so an even count keeps the line in whole bytes.
            bound = gray4 ? 2 : 1;
            break;
        default:
            break;
        }
    } else {
        switch (p.ScanMode) {
        case 0x0:
        case 0x3:
            bound = inq.Byte(kPixelBoundLineart);
            break;
        case 0x1:
            bound = inq.Byte(kPixelBoundHalftone);
            break;
        case 0x2:
        case 0x6:
        case 0x7:
            // The 4-bit depth has its own inquiry byte here, whereas mode 0x6000002 below reads
            // the gray byte at any depth.
            bound = inq.Byte(gray4 ? kPixelBoundGray4 : kPixelBoundGray);
            break;
        case 0x6000002:
            bound = inq.Byte(kPixelBoundGray);
            break;
        case 0x4:
        case 0x3000004:
        case 0x4000004:
        case 0x5000004:
            bound = inq.Byte(kPixelBoundColor);
            break;
        case 0x5:
            bound = inq.Byte(kPixelBoundErrorDiffusion);
            break;
        default:
            break;
        }
    }
    // A device that reports no boundary puts no constraint on the pixel count.
    return bound == 0 ? 1 : bound;
}

// The rules run in a fixed order and stop at the first failure, so reordering them changes which
// message is logged for a record that breaks several.
const char* FindScanParameterFault(const ScanParameter& p, std::span<const uint8_t> inquiry,
                                   const CapabilityTest& hasCapability)
{
    const Inquiry inq(inquiry);
    if (const char* fault = ImageTypeFault(p, inq, hasCapability))
        return fault;

    if (!ScanMethodSupported(p.ScanMethod, inq.Be16(kScanMethodBits)))
        return "Device does not support this scan method";

    // Method 0 has its own Y limit; the other methods share the feeder's. The X limit is the same
    // for all of them.
    const uint32_t maxY = inq.Be16(p.ScanMethod == 0 ? kMaxFlatbedYRes : kMaxFeederYRes);
    if (p.XRes > inq.Be16(kMaxXRes) || p.YRes > maxY)
        return "Resolution exceed device's Maxmum resolution";

    // Capability 67 replaces the reported minimum with 75. A reported 0 sets no minimum, because
    // the comparison is unsigned.
    const uint32_t minRes = hasCapability(kCapabilityMinRes75) ? 75 : inq.Be16(kMinRes);
    if (p.XRes < minRes || p.YRes < minRes)
        return "Resolution exceed device's Minimum resolution";

    // Unequal resolutions, such as 300 x 200, need bit 2 of the resolution byte; equal ones pass
    // without it.
    if (p.XRes != p.YRes && !(inq.Byte(kResolutionBits) & 0x04))
        return "Device does not support X/Y resolution different";

    // The divisor cannot be 0, since the function turns a reported 0 into 1. With a boundary of 8,
    // 1704 pixels pass and 1700 leave a remainder of 4 and fail.
    if (p.PixelNum % ScanParameterPixelBoundary(p, inquiry, hasCapability) != 0)
        return "Pixel boundary is error";

    // The value -1 is exempt. For method 4 the cast turns any other negative count into a large
    // one, so -2 becomes 0xFFFFFFFE and is refused.
    if (p.LineNum != -1 && p.ScanMethod == 4 && static_cast<uint32_t>(p.LineNum) > 0x7FFFFFFFu)
        return "Line count is too large";

    // The low three bits hold the direction, and 0 skips the test. Direction n needs bit n - 1 of
    // the inquiry byte: direction 3 tests 0x04, and direction 7 tests 0x40.
    const uint32_t direction = p.ExtParam0 & 0x7;
    if (direction != 0 && !(inq.Byte(kEjectDirections) & (1u << (direction - 1))))
        return "FW not support this direction of paper eject";

    return nullptr;
}
