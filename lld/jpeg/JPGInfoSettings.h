// Working tables of the own codec (quantisation divisors and multipliers, Huffman codes and look-ups),
// the standard tables, the restart-interval calculation and the assembler that joins JPEG strips.
#pragma once

#include <cstdint>

struct JPGQuantTable {
    uint8_t byQuant[64];   // natural order
    int32_t lScaled[64];   // natural order: encoder divisors (shift 11) or decoder multipliers (shift 12)
};

struct JPGHuffTable {
    int32_t lCount;                  // sum of BITS
    uint8_t byBits[16];              // codes of each length 1..16
    uint8_t byHuffVal[256];          // symbols in code order
    uint16_t wCodes[256];            // code of each symbol index
    uint8_t bySizes[256];            // code length of each symbol index
    uint8_t bySymbolIndex[256];      // index of each symbol value (encoder tables)
    uint16_t wFirstIndexByOnes[17];  // first index of the codes that begin with exactly n 1-bits
    int32_t lShortCount;             // codes of 8 bits or less
    uint8_t byPrefix[256];           // code index of every byte that begins with a short code, else 255
    // Decoder look-ups: short codes resolve in one step, longer ones with one compare per length.
    uint16_t wFastLookup[256];       // size << 8 | symbol for a byte that begins with a short code, else 0
    int32_t lMaxCode[17];            // largest code of each length, -1 for a length without codes
    int32_t lValOffset[17];          // index of a code of that length = code + offset
};

// Natural position of the k-th coefficient in zig-zag order.
inline constexpr uint8_t jpgZigZagOrder[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};
// Scale factors of the scaled integer DCT in units of 2^14, natural order.
extern const int32_t jpgAANScale[64];
// Base quantisation tables (luminance, chrominance), natural order.
extern const uint8_t jpgStdLumQuant[64];
extern const uint8_t jpgStdChromQuant[64];

struct JPGStdHuffman {
    const uint8_t* pBits;     // 16 entries
    const uint8_t* pHuffVal;
    int32_t lCount;
};
extern const JPGStdHuffman jpgStdDCLum;
extern const JPGStdHuffman jpgStdDCChrom;
extern const JPGStdHuffman jpgStdACLum;
extern const JPGStdHuffman jpgStdACChrom;

// value[i] = (Q[i] x scale[i] + 2^(shift-1)) >> shift. The direction flag does not change the result.
int32_t jpgBuildQuantTb(int32_t lShift, int32_t lDirection, JPGQuantTable* pTable);
// Codes, sizes, the index by leading ones, the short-code count and the look-ups from BITS and
// HUFFVAL. Codes that do not fit their length (damaged BITS) enter no look-up. Always 1.
int32_t jpgBuildHuffTb(JPGHuffTable* pTable);
int32_t jpgSortHuffTb(JPGHuffTable* pTable);
// True when BITS describe at most 256 codes that all fit their lengths.
bool jpgHuffBitsValid(const uint8_t* pBits);
int32_t jpgBuildZeroPositionTable(uint8_t* pTable);

// Restart interval in MCUs of one strip.
int32_t jpgJFIFGetDRI(int32_t lSampling, int32_t lBitsPerPixel, int32_t lWidth, int32_t lStripHeight,
                      int32_t* plDRI);

// Assembly of one JFIF from strips. The caller clears it and fills the input fields.
struct JPGJFIF {
    uint8_t* pJFIF;                 // output (the caller's buffer, or the JFIF inside pLibBuffer)
    int32_t lSize;                  // bytes written so far; after the header the JFIF length
    int32_t lCapacity;              // bytes available at pJFIF
    int32_t lBitsPerPixel;          // 8 or 24
    int32_t lWidth;                 // 1..65535
    int32_t lHeight;                // 0..65535, 0 = not known
    int32_t lStripHeight;           // lines per strip, for the restart interval
    int32_t lXResolution;
    int32_t lYResolution;
    int32_t lSampling;              // luminance factors: 0 = 1x1, 16 = 2x1, 32 = 1x2, 48 = 2x2 (h x v)
    int32_t lRestartInterval;       // -1 computed from the strip height, 0 none, else MCUs
    int32_t lZigZag;                // 1: the tables below are in zig-zag order
    const uint8_t* pLumTable;       // 64 quantisation bytes, for a header built from scratch
    const uint8_t* pChromTable;
    int32_t lAdobe;                 // the first strip carried APP14
    uint8_t* pLibBuffer;            // output allocation of the assembler, null with a caller's buffer
    int32_t lHasHeader;             // the first strip was a complete JPEG
    int32_t lRSTCount;              // strips appended while a restart interval is set
    int32_t lHeightPos;             // output offset of the frame header's height field
    int32_t lDRIPos;                // output offset of the first strip's own restart-interval value
    int32_t lHeaderDone;            // the header is written: nothing more may be appended
};

// Appends one strip, or writes the header when nDoWriteHeader is not 0.
int32_t jpgJFIFWrite(const uint8_t* pInput, JPGJFIF* pJFIF, int32_t lInputLength, int32_t nDoWriteHeader);
// Frees the library buffer and clears the whole record.
void jpgJFIFFree(JPGJFIF* pJFIF);
