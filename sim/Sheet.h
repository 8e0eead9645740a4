// Sheets the software scanner feeds, the scanner's test pattern, and the scan window it is told to use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace scansim {

enum class Side : uint8_t { Front = 0, Rear = 1 };

// The scanner's pattern: byte `offset` of line `line` of one side of sheet `sheet`. Every side image the
// scanner makes from its pattern is this function over the image's lines and bytes per line, so a test
// can compute each byte a side must carry.
constexpr uint8_t patternByte(uint32_t sheet, Side side, uint32_t line, uint64_t offset)
{
    const uint64_t v = offset * 7u + (offset >> 8) + uint64_t{line} * 13u + uint64_t{sheet} * 101u +
                       (side == Side::Rear ? 0x55u : 0u);
    return static_cast<uint8_t>(v ^ (line >> 3));
}

// The whole pattern image of a side: `lines` lines of `bytesPerLine` bytes.
std::vector<uint8_t> patternImage(uint32_t sheet, Side side, uint32_t lines, uint32_t bytesPerLine);

// What can happen to a sheet on its way through the scanner.
enum class EventKind : uint8_t {
    MultiFeed,  // 8005h, or 8016h when reported at the end of the page
    Skew,       // 801Ch
    Cancel,     // the cancel button: sense key 0Bh with ASC/ASCQ 0000h
    Blank,      // 8021h: the read ends with nothing received
};

// The command on which the device reports an event.
enum class EventCommand : uint8_t {
    Read,        // the sheet's first image read
    EndOfPage,   // the read that ends the sheet's page (a multi-feed becomes 8016h there)
    MediaCheck,  // a media check while the sheet is next in the feeder or being read
    Send,        // a send-data command (page set-up) before the sheet's first image read
    Release,     // the release that ends the sheet
};

struct SheetEvent {
    EventKind kind = EventKind::MultiFeed;
    EventCommand on = EventCommand::Read;
    bool operator==(const SheetEvent&) const = default;
};

struct SheetSide {
    // None: the window's lines (or the sheet's own length when the window's LineNum is -1). A count
    // below that ends the side early.
    std::optional<uint32_t> lines;
    // None: the scanner's pattern. Else served exactly as given, whatever the window says.
    std::optional<std::vector<uint8_t>> bytes;
    bool operator==(const SheetSide&) const = default;
};

struct Sheet {
    uint32_t number = 1;                     // the pattern's sheet argument
    SheetSide front{};
    std::optional<SheetSide> rear{SheetSide{}};  // none: a one-sided sheet
    uint32_t length = 3508;                  // 1/300 inch; the lines a side has when LineNum is -1
    bool endOfScan = false;                  // the sheet's last image ends with 8026h instead of 8004h
    std::vector<SheetEvent> events;
    bool operator==(const Sheet&) const = default;
};

inline constexpr std::size_t kWindowSize = 96;

// The fields of a 96-byte set-window descriptor the device acts on (big-endian on the wire).
struct Window {
    std::array<uint8_t, kWindowSize> bytes{};  // as received; bytes 0-1 carry the control ID
    uint32_t left = 0, top = 0, width = 0, length = 0;  // 1/300 inch
    uint16_t xRes = 0, yRes = 0;
    uint32_t pixelNum = 0;
    int32_t lineNum = 0;         // -1: the sheet decides its length
    uint32_t bytesPerLine = 0;
    uint32_t colorCode = 0;      // bits 24-25: IR (1), UV (2) or both (3) captured after the image
    uint16_t scanMethod = 0;     // 4: duplex; 5: rear only
    uint8_t transferForm = 0;    // 3, 4: JPEG
    uint8_t transferSubForm = 0;
    uint8_t compression = 0;     // byte 47: JPEG quality of the device's tables
    uint16_t pageCount = 0;
    uint8_t backgroundLines = 0;
    uint8_t option62 = 0;        // bit 0: continuous feed; bit 3: stop on multi-feed
    uint8_t option63 = 0;

    bool jpeg() const { return transferForm == 3 || transferForm == 4; }
    bool continuous() const { return (option62 & 0x01) != 0; }
    // 6 for IR, 7 for UV; the image type the colour code's low bits name (0 when unknown).
    uint32_t imageType() const;
    // The ScanMode the device reports in its end sense: transfer form in the top byte, image type below.
    uint32_t scanMode() const;
    // Lines of a side of a sheet of this length at this window (the window's LineNum unless -1).
    uint32_t sideLines(const Sheet& sheet, const SheetSide& side) const;
};

// Reads the descriptor's fields; none when it is shorter than 96 bytes or does not name itself (byte 2
// is 2 and bytes 3-4 hold 96).
std::optional<Window> parseWindow(std::span<const uint8_t> bytes);

}  // namespace scansim
