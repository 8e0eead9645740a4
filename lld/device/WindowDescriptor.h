// The 96-byte set-window descriptor that tells the device the scan window and the image format.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kWindowDescriptorSize = 96;

// Bit 3 of byOption0: the device defers its multi-feed report, so the command layer's filter stays off.
inline constexpr uint8_t kWindowOption0MultifeedOff = 0x08;

#pragma pack(push, 1)

// Multi-byte fields are big-endian on the wire and set through the byte-order helpers; the signed
// window values travel as their two's-complement bits.
struct WindowDescriptor {
    uint16_t wControlId;
    uint8_t byDescriptorType;    // 2
    uint16_t wDescriptorLength;  // 3: kWindowDescriptorSize
    uint16_t wUnit;              // 5: dots per inch of the window coordinates
    uint32_t dwLeft;             // 7
    uint32_t dwTop;              // 11
    uint32_t dwWidth;            // 15
    uint32_t dwLength;           // 19
    uint16_t wXRes;              // 23
    uint16_t wYRes;              // 25
    uint32_t dwPixelNum;         // 27
    uint32_t dwLineNum;          // 31
    uint32_t dwBytesPerLine;     // 35
    uint32_t dwColorCode;        // 39
    uint16_t wScanMethod;        // 43
    uint8_t byTransferForm;      // 45
    uint8_t byTransferSubForm;   // 46
    uint8_t byCompression;       // 47
    uint8_t abyReserved48[2];
    uint8_t byContrast;    // 50
    uint8_t byBrightness;  // 51
    uint8_t byDitherIndex;
    uint8_t byHighlight;
    uint8_t byShadow;
    uint8_t bySpeedFilterInvert;  // 55: bits 5-7 speed, 1-4 colour filter, 0 invert
    uint8_t byThreshold;          // 56
    uint16_t wPageCount;          // 57
    uint8_t byBackgroundLines;    // 59
    uint16_t wFeedLengthMargin;   // 60: multi-feed detection length beyond the window length
    uint8_t byOption0;            // 62
    uint8_t byOption1;            // 63
    uint8_t byOption2;            // 64
    uint8_t byReserved65;
    uint16_t wWindowValue82;  // 66
    uint8_t abyReserved68[2];
    uint8_t byDynamicThreshold;  // 70
    uint8_t abyReserved71[25];
};

#pragma pack(pop)

static_assert(sizeof(WindowDescriptor) == kWindowDescriptorSize);
static_assert(offsetof(WindowDescriptor, wDescriptorLength) == 3 && offsetof(WindowDescriptor, dwLeft) == 7 &&
              offsetof(WindowDescriptor, wXRes) == 23 && offsetof(WindowDescriptor, dwPixelNum) == 27 &&
              offsetof(WindowDescriptor, dwBytesPerLine) == 35 && offsetof(WindowDescriptor, dwColorCode) == 39 &&
              offsetof(WindowDescriptor, wScanMethod) == 43 && offsetof(WindowDescriptor, byTransferForm) == 45 &&
              offsetof(WindowDescriptor, byContrast) == 50 && offsetof(WindowDescriptor, bySpeedFilterInvert) == 55 &&
              offsetof(WindowDescriptor, wPageCount) == 57 && offsetof(WindowDescriptor, byBackgroundLines) == 59 &&
              offsetof(WindowDescriptor, wFeedLengthMargin) == 60 && offsetof(WindowDescriptor, byOption0) == 62 &&
              offsetof(WindowDescriptor, wWindowValue82) == 66 && offsetof(WindowDescriptor, byDynamicThreshold) == 70);
