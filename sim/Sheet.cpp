// The scanner's pattern, the window descriptor's fields, and the defaults of the job's data types.
#include "sim/Sheet.h"

#include <algorithm>

#include "sim/Bytes.h"
#include "sim/ScanSim.h"

namespace scansim {

using detail::getBe16;
using detail::getBe32;

// Fills the buffer in one pass, line after line with no padding, so byte x of a line lies at line
// * bytesPerLine + x. If either count is zero, the loops store nothing and the image is empty.
std::vector<uint8_t> patternImage(uint32_t sheet, Side side, uint32_t lines, uint32_t bytesPerLine)
{
    // The product is taken in 64 bits because two 32-bit counts can exceed 32 bits: 70000 lines of
    // 70000 bytes need 4900000000 bytes.
    std::vector<uint8_t> image(uint64_t{lines} * bytesPerLine);
    uint8_t* p = image.data();
    for (uint32_t line = 0; line < lines; ++line)
        for (uint32_t x = 0; x < bytesPerLine; ++x)
            *p++ = patternByte(sheet, side, line, x);
    return image;
}

std::optional<Window> parseWindow(std::span<const uint8_t> b)
{
    // The size test must come first, since it keeps the reads of bytes 2 to 4 inside the span.
    // Bytes after the first 96 are accepted and ignored.
    if (b.size() < kWindowSize || b[2] != 2 || getBe16(&b[3]) != kWindowSize)
        return std::nullopt;
    Window w;
    // The whole descriptor is kept because imageType() later reads byte 70, which has no field of
    // its own.
    std::copy_n(b.begin(), kWindowSize, w.bytes.begin());
    w.left = getBe32(&b[7]);
    w.top = getBe32(&b[11]);
    w.width = getBe32(&b[15]);
    w.length = getBe32(&b[19]);
    w.xRes = getBe16(&b[23]);
    w.yRes = getBe16(&b[25]);
    w.pixelNum = getBe32(&b[27]);
    // The cast turns FFFFFFFFh on the wire into -1, which sideLines() takes as "use the sheet's
    // length".
    w.lineNum = static_cast<int32_t>(getBe32(&b[31]));
    w.bytesPerLine = getBe32(&b[35]);
    w.colorCode = getBe32(&b[39]);
    w.scanMethod = getBe16(&b[43]);
    w.transferForm = b[45];
    w.transferSubForm = b[46];
    w.compression = b[47];
    w.pageCount = getBe16(&b[57]);
    w.backgroundLines = b[59];
    w.option62 = b[62];
    w.option63 = b[63];
    return w;
}

uint32_t Window::imageType() const
{
    // The mask drops the top byte, so capture bits 24-25 do not disturb the match: 01000004h still
    // gives 5. A code with two low bits set matches no case and gives 0.
    switch (colorCode & 0x00FFFFFF) {
    case 0x001:
        return bytes[70] == 1 ? 3 : 0;
    case 0x002:
        return 1;
    case 0x004:
        return 5;
    case 0x008:
    case 0x010:
    case 0x020:
        return 2;
    case 0x040:
    case 0x080:
    case 0x100:
    case 0x200:
        return 4;
    case 0x400:
        return 6;
    case 0x800:
        return 7;
    default:
        return 0;
    }
}

// Transfer form 3 with sub-form 2 and colour code 4 gives top 4 and image type 5, hence 04000005h.
// A form outside 1 to 6 leaves the top byte 0.
uint32_t Window::scanMode() const
{
    uint32_t top = 0;
    switch (transferForm) {
    case 1:
    case 2:
        top = transferSubForm == 2 ? 2 : 1;
        break;
    case 3:
    case 4:
        // Sub-forms 1 to 4 become 3 to 6; any other value falls back to 3, the same as sub-form 1.
        top = transferSubForm >= 1 && transferSubForm <= 4 ? 2u + transferSubForm : 3u;
        break;
    case 5:
    case 6:
        top = 7;
        break;
    default:
        break;
    }
    return (top << 24) | imageType();
}

uint32_t Window::sideLines(const Sheet& sheet, const SheetSide& side) const
{
    // This tests whether a count is present, not its value, so an explicit 0 gives a side without
    // lines. The count is returned as it is, even above the window's.
    if (side.lines)
        return *side.lines;
    if (lineNum >= 0)
        return static_cast<uint32_t>(lineNum);
    // Length is in 1/300 inch, so 3508 at 200 dpi gives 701600 / 300 = 2338 lines, the fraction
    // dropped. The 64-bit product keeps long sheets from overflowing before the division.
    return static_cast<uint32_t>(uint64_t{sheet.length} * yRes / 300);
}

std::array<uint8_t, 128> JobSettings::defaultJpegTables()
{
    // The example tables of the JPEG standard (luminance, chrominance), in natural order.
    static constexpr std::array<uint8_t, 128> kTables{
        16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
        69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55, 64,
        81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
        17, 18, 24, 47, 99,  99,  99,  99,  18, 21, 26, 66, 99,  99,  99,  99,  24, 26, 56, 99, 99,  99,
        99, 99, 47, 66, 99,  99,  99,  99,  99, 99, 99, 99, 99,  99,  99,  99,  99, 99, 99, 99, 99,  99,
        99, 99, 99, 99, 99,  99,  99,  99,  99, 99, 99, 99, 99,  99,  99,  99,  99, 99};
    return kTables;
}

// Returns copies in the order they were sent, or an empty list when no block had this data type.
std::vector<std::vector<uint8_t>> JobLog::sent(uint16_t dataType) const
{
    std::vector<std::vector<uint8_t>> blocks;
    for (const SentBlock& s : sends)
        if (s.dataType == dataType)
            blocks.push_back(s.bytes);
    return blocks;
}

}  // namespace scansim
