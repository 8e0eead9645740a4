// Working tables of the own codec, the standard tables, the restart-interval calculation and the
// assembler that joins JPEG strips of the platform codec into one JFIF with restart markers.
#include "lld/jpeg/JPGInfoSettings.h"

#include <cstring>

#include "lld/jpeg/JPGCommon.h"
#include "lld/jpeg/JPGDebugLog.h"
#include "lld/jpeg/Public.h"

// Turns raw quantiser and Huffman definitions into lookup-ready tables, and joins separately coded
// strips into one JPEG stream. The joining state lives in a JPGJFIF: jpgJFIFWrite appends strip
// after strip behind an empty head room, swapping the end marker between strips for a restart
// marker. One last call with the header flag fills the head room backwards and closes the state to
// further writes. The restart interval written there comes from jpgJFIFGetDRI, so the strips must
// really be of equal MCU count. jpgJFIFFree releases the buffer and clears the state.
const int32_t jpgAANScale[64] = {
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,  22725, 31521, 29692, 26722, 22725,
    17855, 12299, 6270,  21407, 29692, 27969, 25172, 21407, 16819, 11585, 5906,  19266, 26722,
    25172, 22654, 19266, 15137, 10426, 5315,  16384, 22725, 21407, 19266, 16384, 12873, 8867,
    4520,  12873, 17855, 16819, 15137, 12873, 10114, 6967,  3552,  8867,  12299, 11585, 10426,
    8867,  6967,  4799,  2446,  4520,  6270,  5906,  5315,  4520,  3552,  2446,  1247,
};

// Stored in row order, not zigzag, so the joiner needs lZigZag 0 when this table is its pLumTable;
// PutQuant then reorders it for the DQT segment.
const uint8_t jpgStdLumQuant[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
};

const uint8_t jpgStdChromQuant[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

namespace {

constexpr uint8_t kDCLumBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDCChromBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kDCVals[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

constexpr uint8_t kACLumBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t kACLumVals[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

constexpr uint8_t kACChromBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kACChromVals[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

}  // namespace

// The third value must equal the sum of the code-length counts, because PutHuffman copies that
// many values and derives the segment length from it. For this table the counts add up to 1 + 5 +
// 6 x 1 = 12.
const JPGStdHuffman jpgStdDCLum = {kDCLumBits, kDCVals, 12};
const JPGStdHuffman jpgStdDCChrom = {kDCChromBits, kDCVals, 12};
const JPGStdHuffman jpgStdACLum = {kACLumBits, kACLumVals, 162};
const JPGStdHuffman jpgStdACChrom = {kACChromBits, kACChromVals, 162};

// Folds the DCT scale factors into the quantiser, so that one multiplication does both jobs. The
// factors are fixed-point with 14 fraction bits (16384 is 1.0) and in row order, so byQuant must
// be in row order too.
int32_t jpgBuildQuantTb(int32_t lShift, int32_t lDirection, JPGQuantTable* pTable)
{
    JPG_LOG(4, "[%s:%d] %s In: lShift=%d, lDirection=%d\n", lShift, lDirection);
    if (!pTable || lShift < 1 || lShift > 16) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadArgument);
        return JPGMsg_BadArgument;
    }
    // Half of the divisor, for rounding to nearest; a shift of 0 would make this a negative shift,
    // hence the lower bound of 1. With byQuant 16, factor 16384 and lShift 12: (262144 + 2048) >>
    // 12 = 64.
    const int32_t round = 1 << (lShift - 1);
    for (int i = 0; i < 64; ++i) {
        pTable->lScaled[i] = (pTable->byQuant[i] * jpgAANScale[i] + round) >> lShift;
    }
    return JPGMsg_Ok;
}

// Checks that 16 code-length counts can form a prefix code at all. pBits must point to 16 readable
// bytes.
bool jpgHuffBitsValid(const uint8_t* pBits)
{
    uint32_t code = 0;
    uint32_t count = 0;
    for (int len = 1; len <= 16; ++len) {
        code += pBits[len - 1];
        count += pBits[len - 1];
        // A length offers at most 2^len codes, less those under shorter ones. Two codes of length
        // 1 give 2, which fills the space and passes; one more of length 2 gives 2 x 2 + 1 = 5 > 4
        // and fails.
        if (code > (1u << len)) {
            return false;
        }
        code <<= 1;
    }
    // Checked separately because 16-bit codes leave room for far more than 256 entries, while a
    // symbol is one byte.
    return count <= 256;
}

// Records, for each number of leading one bits, the index of the first code that starts with that
// many. It needs lCount, wCodes and bySizes filled in, which is why jpgBuildHuffTb calls it after
// assigning the codes.
int32_t jpgSortHuffTb(JPGHuffTable* pTable)
{
    if (!pTable) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadArgument);
        return JPGMsg_Ok;
    }
    const int32_t count = pTable->lCount;
    for (auto& first : pTable->wFirstIndexByOnes) {
        // The count serves as the "no such code" value, one past the last valid index.
        first = static_cast<uint16_t>(count);
    }
    pTable->wFirstIndexByOnes[0] = 0;
    int previous = -1;
    for (int k = 0; k < count; ++k) {
        const int size = pTable->bySizes[k];
        int ones = 0;
        while (ones < size && (pTable->wCodes[k] >> (size - 1 - ones)) & 1) {
            ++ones;
        }
        // Canonical codes rise when aligned to the left, so the number of leading ones does not
        // fall from one code to the next and a change marks a new group. The lengths 2,3,3,3,3,3,4
        // give 00, 010, 011, 100, 101, 110, 1110, so the groups for 0, 1, 2 and 3 ones start at 0,
        // 3, 5 and 6.
        if (ones != previous) {
            pTable->wFirstIndexByOnes[ones] = static_cast<uint16_t>(k);
            previous = ones;
        }
    }
    return JPGMsg_Ok;
}

// Derives the canonical codes from byBits and builds three ways to look them up: the range per
// length, the index by leading ones, and a direct table for codes of up to 8 bits. byBits and
// byHuffVal are inputs and stay unchanged.
int32_t jpgBuildHuffTb(JPGHuffTable* pTable)
{
    if (!pTable) {
        JPG_LOG(1, "[%s:%d] %s Error!!Null Huffman table.\n");
        return JPGMsg_Ok;
    }
    int32_t count = 0;
    for (uint8_t n : pTable->byBits) {
        count += n;
    }
    // The cap keeps the code index within 256 entries when the counts ask for more; the loop below
    // then stops assigning codes at that point.
    if (count > 256) {
        count = 256;
    }
    pTable->lCount = count;

    uint32_t code = 0;
    int k = 0;
    for (int len = 1; len <= 16; ++len) {
        const int first = k;
        // -1 marks a length without usable codes: no code value compares as less than or equal to
        // it.
        pTable->lMaxCode[len] = -1;
        pTable->lValOffset[len] = 0;
        for (int i = 0; i < pTable->byBits[len - 1] && k < count; ++i, ++k) {
            pTable->wCodes[k] = static_cast<uint16_t>(code);
            pTable->bySizes[k] = static_cast<uint8_t>(len);
            ++code;
        }
        // A length whose codes run past its bit width keeps the -1 above and so gets no range.
        if (k > first && code <= (1u << len)) {
            // The offset turns a code into its table index by addition. If index 1 is the first of
            // five 3-bit codes 2..6, code is 7 here and the offset is 1 - (7 - 5) = -1, so code 4
            // maps to index 3; the largest code is 6.
            pTable->lValOffset[len] = first - static_cast<int32_t>(code - (k - first));
            pTable->lMaxCode[len] = static_cast<int32_t>(code - 1);
        }
        code <<= 1;
    }
    pTable->lMaxCode[0] = -1;
    pTable->lValOffset[0] = 0;

    jpgSortHuffTb(pTable);

    // 255 in byPrefix and 0 in wFastLookup mean that no code of up to 8 bits starts this byte. A
    // filled wFastLookup entry cannot be 0, since its high byte holds a length of at least 1.
    std::memset(pTable->byPrefix, 255, sizeof(pTable->byPrefix));
    std::memset(pTable->wFastLookup, 0, sizeof(pTable->wFastLookup));
    int32_t shortCount = 0;
    for (int i = 0; i < count; ++i) {
        const int size = pTable->bySizes[i];
        if (size > 8) {
            continue;
        }
        ++shortCount;
        const uint32_t c = pTable->wCodes[i];
        // A code wider than its own length would push the index below past the end of the 256
        // entries.
        if (c >= (1u << size)) {
            continue;
        }
        // Every byte that begins with the code gets the same entry. The 3-bit code 010 is shifted
        // to 64 and covers 32 entries, 64 to 95; with symbol 1 each of them holds 0x0301, length 3
        // in the high byte and the symbol in the low one.
        const uint32_t start = c << (8 - size);
        const uint32_t span = 1u << (8 - size);
        for (uint32_t j = 0; j < span; ++j) {
            pTable->byPrefix[start + j] = static_cast<uint8_t>(i);
            pTable->wFastLookup[start + j] = static_cast<uint16_t>(size << 8 | pTable->byHuffVal[i]);
        }
    }
    pTable->lShortCount = shortCount;
    return JPGMsg_Ok;
}

// Fills a 256-byte table that gives, for each byte, the position of its first 0 bit counted from
// the top, which equals its number of leading ones.
int32_t jpgBuildZeroPositionTable(uint8_t* pTable)
{
    if (!pTable) {
        return JPGMsg_Ok;
    }
    for (int n = 0; n < 8; ++n) {
        // Bytes with n leading ones start here and fill half of what is left: n = 0 covers 0..127,
        // n = 1 covers 128..191, n = 7 covers just 254.
        const int first = 256 - (1 << (8 - n));
        for (int j = 0; j < (1 << (7 - n)); ++j) {
            pTable[first + j] = static_cast<uint8_t>(n);
        }
    }
    // A byte of all ones has no 0 bit, and none of the ranges above reaches it.
    pTable[255] = 255;
    return JPGMsg_Ok;
}

// Works out the MCUs in one strip, which is the restart interval that puts a restart marker at
// each strip border. *plDRI is written only on success. The strip height must be a multiple of 16,
// so that a strip ends on an MCU row with every sampling.
int32_t jpgJFIFGetDRI(int32_t lSampling, int32_t lBitsPerPixel, int32_t lWidth, int32_t lStripHeight,
                      int32_t* plDRI)
{
    int32_t msg = JPGMsg_Ok;
    if (lBitsPerPixel == 1) {
        msg = JPGMsg_Unsupported;
    } else if ((lBitsPerPixel == 8 || lBitsPerPixel == 24) && lWidth > 0 && lStripHeight > 0 &&
               lStripHeight % 16 == 0 && plDRI) {
        // Grey images keep 8 x 8 whatever lSampling says; for colour the code selects which sides
        // of the MCU double.
        int32_t mcuWidth = 8;
        int32_t mcuHeight = 8;
        if (lBitsPerPixel == 24) {
            switch (lSampling) {
            case 0: break;
            case 16: mcuWidth = 16; break;
            case 32: mcuHeight = 16; break;
            case 48: mcuWidth = 16; mcuHeight = 16; break;
            default: msg = JPGMsg_BadArgument; break;
            }
        }
        if (msg == JPGMsg_Ok) {
            // Partial MCUs at the right edge count as whole ones. Width 2480 with strips of 16
            // lines gives 155 x 1 = 155 for sampling 48 and 310 x 2 = 620 for sampling 0.
            const int64_t dri = static_cast<int64_t>((lWidth + mcuWidth - 1) / mcuWidth) *
                                ((lStripHeight + mcuHeight - 1) / mcuHeight);
            // The interval is stored in 16 bits. Width 65535, sampling 0 and 64 lines give 8192 x
            // 8 = 65536, one too many.
            if (dri > 65535) {
                msg = JPGMsg_BadArgument;
            } else {
                *plDRI = static_cast<int32_t>(dri);
            }
        }
    } else {
        JPG_LOG(1, "[%s:%d] %s Error!!Wrong parameters.\n");
        msg = JPGMsg_BadArgument;
    }
    JPG_LOG(4, "[%s:%d] %s Out: Msg=%d\n", msg);
    return msg;
}

namespace {

// Space kept free in front of the first strip for the header. The longest header written here, a
// colour one with both quantiser tables and a DRI, takes 689 bytes; check this sum when adding
// segments, as HeadWriter has no bounds check.
constexpr int32_t kHeadRoom = 1024;
// Segments of the first strip that start at or beyond this offset are copied unfiltered with the
// rest of the data.
constexpr int32_t kHeaderWalkLimit = 1020;
constexpr int32_t kEOISearch = 258;
constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kMaxCapacity = 0x7FFFFFFF;

constexpr char kJoinBanner[] = "TLJpeg Library 1.2.61.0: JFIF assembled from JPEG strips";
// PutAppAndSOI passes the length as a literal 56, so a change of the text has to change both
// numbers.
static_assert(sizeof(kJoinBanner) - 1 == 56);

uint32_t ReadBE16(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }

void PutBE16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Tells a strip with its own headers from bare entropy-coded data: SOI has to be followed directly
// by another marker.
bool IsCompleteJpeg(const uint8_t* in, int32_t length)
{
    return length > 3 && in[0] == 0xFF && in[1] == 0xD8 && in[2] == 0xFF;
}

// Length of a strip cut after the first EOI of its tail.
int32_t CutAfterFirstEOI(const uint8_t* in, int32_t length)
{
    // The scan covers just the last 258 bytes, so for 1000 bytes it starts at 742. Whatever
    // follows the marker, such as padding, is dropped.
    for (int32_t i = length > kEOISearch ? length - kEOISearch : 0; i + 1 < length; ++i) {
        if (in[i] == 0xFF && in[i + 1] == 0xD9) {
            return i + 2;
        }
    }
    return length;
}

// Offset of the last EOI of a strip's tail, or the length when there is none.
int32_t LastEOI(const uint8_t* in, int32_t length)
{
    const int32_t stop = length > kEOISearch ? length - kEOISearch : 0;
    // Searching backwards finds the last marker, and the returned offset is that of its 0xFF, so a
    // copy up to there leaves the marker out.
    for (int32_t i = length - 2; i >= stop; --i) {
        if (in[i] == 0xFF && in[i + 1] == 0xD9) {
            return i;
        }
    }
    return length;
}

// Offset behind the SOS segment of a complete JPEG, or -1 when its segments are damaged.
int32_t EntropyStart(const uint8_t* in, int32_t length)
{
    int32_t pos = 2;
    while (pos + 4 <= length) {
        if (in[pos] != 0xFF) {
            return -1;
        }
        const uint8_t marker = in[pos + 1];
        // A marker may be preceded by extra 0xFF fill bytes; step over them one at a time.
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        const int32_t segment = static_cast<int32_t>(ReadBE16(in + pos + 2));
        // The length field counts its own two bytes, so a value below 2 is damaged and would also
        // keep the walk from advancing properly.
        if (segment < 2 || pos + 2 + segment > length) {
            return -1;
        }
        pos += 2 + segment;
        if (marker == 0xDA) {
            return pos;
        }
    }
    return -1;
}

// Makes room for a total of needed bytes, counted from the start of the buffer. Growth may move
// the buffer, so pointers into pJFIF have to be taken again afterwards. On failure the old buffer
// and its contents stay in place.
int32_t GrowLibBuffer(JPGJFIF* r, int64_t needed)
{
    if (needed <= r->lCapacity) {
        return JPGMsg_Ok;
    }
    // Without pLibBuffer the buffer belongs to the caller and cannot be replaced, so a lack of
    // space there ends in JPGMsg_NoContext.
    if (!r->pLibBuffer) {
        JPG_LOG(1, "[%s:%d] %s Error!!Wrong calling sequence.\n");
        return JPGMsg_NoContext;
    }
    // Adds the new data plus 2 MiB spare to the old capacity, so that not every strip causes
    // another copy. Computed in 64 bits and then capped, as lCapacity is 32 bits wide.
    int64_t capacity = r->lCapacity + (needed - r->lSize) + 2 * kMiB;
    if (capacity > kMaxCapacity) {
        capacity = kMaxCapacity;
    }
    if (needed > capacity) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n", JPGMsg_NoMemory, -1);
        return JPGMsg_NoMemory;
    }
    auto* grown = static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(capacity)));
    if (!grown) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n", JPGMsg_NoMemory,
                static_cast<int32_t>(capacity));
        return JPGMsg_NoMemory;
    }
    std::memcpy(grown, r->pLibBuffer, static_cast<size_t>(r->lSize));
    FreeGlobalMemory(r->pLibBuffer);
    r->pLibBuffer = grown;
    r->pJFIF = grown;
    r->lCapacity = static_cast<int32_t>(capacity);
    return JPGMsg_Ok;
}

// Guesses the size of the whole output from the first strip, to save later growth. A poor guess
// does no harm, because AppendStrip calls GrowLibBuffer before it copies.
int32_t AllocateFirstBuffer(JPGJFIF* r, int32_t length)
{
    int64_t capacity;
    if (length > 0) {
        // Heights under 32, including 0, count as 256 block rows. A page of 2480 x 3508 has 439 x
        // 310 = 136090 blocks, so the factor below is 2 and a first strip of 1500000 bytes
        // reserves 3000000 bytes plus 2 MiB.
        const int64_t blocks = (r->lHeight < 32 ? 256 : (r->lHeight + 7) / 8) * int64_t{(r->lWidth + 7) / 8};
        const int64_t product = int64_t{length} * (blocks / 135000 + 1);
        capacity = product + 2 * kMiB;
        // Very small and very large estimates are both replaced by a flat 4 MiB.
        if (product < 2 * kMiB || product > 2048 * kMiB - 2 * kMiB) {
            capacity = 4 * kMiB;
        }
    } else {
        capacity = length + 6 * kMiB;
    }
    auto* buffer = static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(capacity)));
    if (!buffer) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n", JPGMsg_NoMemory,
                static_cast<int32_t>(capacity));
        return JPGMsg_NoMemory;
    }
    r->pLibBuffer = buffer;
    r->pJFIF = buffer;
    r->lCapacity = static_cast<int32_t>(capacity);
    return JPGMsg_Ok;
}

// Copies the first strip behind the head room without its APP0, APP1, APP14 and COM segments and
// notes what the header needs from it. Returns the bytes written.
int32_t CopyFirstStrip(JPGJFIF* r, const uint8_t* in, int32_t length, int32_t* pWritten)
{
    // w counts bytes written and pos bytes read; they drift apart as segments are dropped, so
    // positions kept in r must be built from w.
    uint8_t* out = r->pJFIF + kHeadRoom;
    int32_t w = 0;
    int32_t pos = 2;
    const int32_t limit = length < kHeaderWalkLimit ? length : kHeaderWalkLimit;
    while (pos + 4 <= length && pos < limit && in[pos] == 0xFF) {
        const uint8_t marker = in[pos + 1];
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        const int32_t segment = static_cast<int32_t>(ReadBE16(in + pos + 2));
        if (segment < 2 || pos + 2 + segment > length) {
            JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg header data. MSGOut: %d\n", JPGMsg_BadHeader);
            return JPGMsg_BadHeader;
        }
        const uint8_t* seg = in + pos;
        bool keep = true;
        switch (marker) {
        case 0xC0:
            if (segment >= 8) {
                const int32_t components = seg[9];
                // Offsets from the 0xFF of the segment: 4 is the sample precision, 5 the height, 7
                // the width, 9 the component count. Three components of 8 bits give 24.
                r->lBitsPerPixel = seg[4] * components;
                r->lWidth = static_cast<int32_t>(ReadBE16(seg + 7));
                r->lStripHeight = static_cast<int32_t>(ReadBE16(seg + 5));
                // With restart markers the frame height is that of one strip, so the caller's
                // lHeight stays as the height of the whole image.
                if (r->lRestartInterval == 0) {
                    r->lHeight = r->lStripHeight;
                }
                // Buffer position of the height field, which WriteHeader overwrites with the total
                // height. If 69 bytes were kept before this segment, it is 1024 + 69 + 5 = 1098.
                r->lHeightPos = kHeadRoom + w + 5;
                if (r->lBitsPerPixel == 24 && segment >= 8 + 3) {
                    // Sampling factors of the first component, horizontal in the high half and
                    // vertical in the low: 0x21 is doubled horizontally and becomes 16.
                    switch (seg[11]) {
                    case 0x11: r->lSampling = 0; break;
                    case 0x21: r->lSampling = 16; break;
                    case 0x12: r->lSampling = 32; break;
                    case 0x22: r->lSampling = 48; break;
                    default: break;
                    }
                }
            }
            break;
        case 0xDD:
            // Points at the interval value behind marker and length. A nonzero position also tells
            // WriteHeader that the strip brought its own DRI segment.
            r->lDRIPos = kHeadRoom + w + 4;
            break;
        case 0xEE:
            // The segment itself is dropped, but the flag makes PutAppAndSOI write a new APP14 in
            // place of the APP0.
            r->lAdobe = 1;
            keep = false;
            break;
        case 0xE0:
        case 0xE1:
        case 0xFE:
            keep = false;
            break;
        default:
            break;
        }
        if (keep) {
            std::memcpy(out + w, seg, static_cast<size_t>(2 + segment));
            w += 2 + segment;
        }
        pos += 2 + segment;
        // Entropy-coded data follows the SOS segment, so the walk stops here and the rest is
        // copied as one block.
        if (marker == 0xDA) {
            break;
        }
    }
    JPG_LOG(4, "[%s:%d] %s Reset pJFIF->pJFIF buffer...\n");
    std::memcpy(out + w, in + pos, static_cast<size_t>(length - pos));
    *pWritten = w + (length - pos);
    return JPGMsg_Ok;
}

// Adds one strip and leaves the buffer ending in EOI, which the next call relies on. A complete
// first JPEG contributes its headers too; a later complete one only its entropy-coded data. Data
// without headers is taken as it stands.
int32_t AppendStrip(JPGJFIF* r, const uint8_t* in, int32_t length)
{
    const bool first = r->lSize == 0;
    const uint8_t* data = in;
    int32_t dataLength = length;
    const bool complete = IsCompleteJpeg(in, length);
    if (first && complete) {
        r->lHasHeader = 1;
        dataLength = CutAfterFirstEOI(in, length);
    } else if (complete) {
        const int32_t start = EntropyStart(in, length);
        if (start < 0) {
            JPG_LOG(1, "[%s:%d] %s Error!!Damaged Jpeg header data. MSGOut: %d\n", JPGMsg_BadHeader);
            return JPGMsg_BadHeader;
        }
        data = in + start;
        dataLength = LastEOI(in, length) - start;
        // The tail scan of a short strip can reach back into its headers and find the byte pair
        // there; then everything behind the SOS segment is taken.
        if (dataLength < 0) {
            dataLength = length - start;
        }
    }

    const int64_t base = first ? kHeadRoom : r->lSize;
    // The 2 extra bytes are for the EOI that may have to be added below.
    int32_t msg = GrowLibBuffer(r, base + dataLength + 2);
    if (msg != JPGMsg_Ok) {
        return msg;
    }
    if (first) {
        std::memset(r->pJFIF, 0, kHeadRoom);
        r->lSize = kHeadRoom;
    }

    JPG_LOG(4, "[%s:%d] %s Copy Jpeg data into output JFIF buffer...\n");
    uint8_t* out = r->pJFIF;
    if (r->lSize >= kHeadRoom + 2 && out[r->lSize - 2] == 0xFF && out[r->lSize - 1] == 0xD9) {
        // The old EOI becomes the restart marker between the strips. Numbers cycle through 0..7:
        // the second strip is preceded by 0xD0, the third by 0xD1, the tenth by 0xD0 again. An
        // interval of -1 counts as set here, as its value is worked out later.
        if (r->lRSTCount > 0 && r->lRestartInterval != 0) {
            out[r->lSize - 1] = static_cast<uint8_t>(0xD0 + (r->lRSTCount - 1) % 8);
        } else {
            // Without a restart interval the EOI is removed and the next data follows directly.
            r->lSize -= 2;
        }
    }
    int32_t written = 0;
    if (first && complete) {
        msg = CopyFirstStrip(r, data, dataLength, &written);
        if (msg != JPGMsg_Ok) {
            // Size 0 makes the next call count as the first strip again.
            r->lSize = 0;
            return msg;
        }
    } else {
        std::memcpy(out + r->lSize, data, static_cast<size_t>(dataLength));
        written = dataLength;
    }
    r->lSize += written;
    if (!(written >= 2 && out[r->lSize - 2] == 0xFF && out[r->lSize - 1] == 0xD9)) {
        out[r->lSize++] = 0xFF;
        out[r->lSize++] = 0xD9;
    }
    if (r->lRestartInterval != 0) {
        ++r->lRSTCount;
    }
    return JPGMsg_Ok;
}

// Writes segments backwards in the head room in front of position *pPos.
class HeadWriter {
public:
    HeadWriter(uint8_t* buffer, int32_t pos) : buffer_(buffer), pos_(pos) {}
    int32_t pos() const { return pos_; }
    // Moves the position down and returns the start of the freed space. Segments must therefore be
    // written in the reverse of their file order.
    uint8_t* Reserve(int32_t bytes)
    {
        pos_ -= bytes;
        return buffer_ + pos_;
    }
    void Marker(uint8_t marker, const uint8_t* payload, int32_t payloadLength)
    {
        uint8_t* p = Reserve(4 + payloadLength);
        p[0] = 0xFF;
        p[1] = marker;
        // The stored length includes its own two bytes but not the marker: a DRI payload of 2
        // gives FF DD 00 04.
        PutBE16(p + 2, static_cast<uint32_t>(payloadLength + 2));
        std::memcpy(p + 4, payload, static_cast<size_t>(payloadLength));
    }

private:
    uint8_t* buffer_;
    int32_t pos_;
};

// Writes the front of the file and must come last. Because of the backward writing, the result
// reads SOI, then APP14 or APP0, then the comment.
void PutAppAndSOI(HeadWriter& head, const JPGJFIF* r)
{
    head.Marker(0xFE, reinterpret_cast<const uint8_t*>(kJoinBanner), 56);
    if (r->lAdobe) {
        const uint8_t adobe[12] = {'A', 'd', 'o', 'b', 'e', 0, 0, 0, 0, 0, 0, 0};
        head.Marker(0xEE, adobe, 12);
    } else {
        uint8_t app0[14] = {'J', 'F', 'I', 'F', 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
        // Bytes 8 to 11 hold the two densities, and the 1 in byte 7 declares them as dots per
        // inch.
        PutBE16(app0 + 8, static_cast<uint32_t>(r->lXResolution));
        PutBE16(app0 + 10, static_cast<uint32_t>(r->lYResolution));
        head.Marker(0xE0, app0, 14);
    }
    uint8_t* soi = head.Reserve(2);
    soi[0] = 0xFF;
    soi[1] = 0xD8;
}

// The restart interval of the joined strips, computed from the strip height where that is known.
int32_t ResolveInterval(JPGJFIF* r)
{
    // The calculated interval replaces the caller's. If it cannot be calculated, a positive value
    // from the caller stays in use, whereas -1 asks for the calculation and so fails with its
    // code.
    if (r->lStripHeight > 0) {
        int32_t dri = 0;
        const int32_t msg = jpgJFIFGetDRI(r->lSampling, r->lBitsPerPixel, r->lWidth, r->lStripHeight, &dri);
        if (msg == JPGMsg_Ok && dri > 0) {
            r->lRestartInterval = dri;
        } else if (r->lRestartInterval == -1) {
            return msg == JPGMsg_Ok ? JPGMsg_BadArgument : msg;
        }
    }
    if (r->lRestartInterval < 1) {
        JPG_LOG(1, "[%s:%d] %s Error!!Wrong parameters.\n");
        return JPGMsg_BadArgument;
    }
    return JPGMsg_Ok;
}

void PutDRI(HeadWriter& head, int32_t interval)
{
    uint8_t value[2];
    PutBE16(value, static_cast<uint32_t>(interval));
    head.Marker(0xDD, value, 2);
}

// The high half of classSlot is the table class (0 for DC, 1 for AC), the low half the slot that
// the SOS segment refers to.
void PutHuffman(HeadWriter& head, uint8_t classSlot, const JPGStdHuffman& table)
{
    uint8_t payload[1 + 16 + 256];
    payload[0] = classSlot;
    std::memcpy(payload + 1, table.pBits, 16);
    std::memcpy(payload + 17, table.pHuffVal, static_cast<size_t>(table.lCount));
    head.Marker(0xC4, payload, 17 + table.lCount);
}

void PutQuant(HeadWriter& head, uint8_t slot, const uint8_t* table, bool zigZag)
{
    uint8_t payload[65];
    payload[0] = slot;
    for (int k = 0; k < 64; ++k) {
        // A DQT segment holds its values in zigzag order, so a table in row order is read through
        // jpgZigZagOrder.
        payload[1 + k] = zigZag ? table[k] : table[jpgZigZagOrder[k]];
    }
    head.Marker(0xDB, payload, 65);
}

// Completes the stream in one of two ways. When the first strip brought headers, they are patched
// in place; otherwise a full set is built from the fields of r and the standard Huffman tables.
// Data coded with other Huffman tables would not decode with the latter.
int32_t WriteHeader(JPGJFIF* r)
{
    JPG_LOG(4, "[%s:%d] %s Write JFIF header...\n");
    // Until a strip has been appended, lSize is below the head room and there is nothing to put a
    // header in front of.
    if (r->lSize < kHeadRoom) {
        JPG_LOG(1, "[%s:%d] %s Error!!Wrong calling sequence.\n");
        return JPGMsg_NoContext;
    }
    HeadWriter head(r->pJFIF, kHeadRoom);
    if (r->lHasHeader) {
        if (r->lHeight > 0 && r->lHeightPos > 0) {
            PutBE16(r->pJFIF + r->lHeightPos, static_cast<uint32_t>(r->lHeight));
        }
        // A single strip contains no restart marker from the joining, so it needs no interval.
        if (r->lRestartInterval != 0 && r->lRSTCount > 1) {
            if (r->lDRIPos == 0) {
                const int32_t msg = ResolveInterval(r);
                if (msg != JPGMsg_Ok) {
                    return msg;
                }
                PutDRI(head, r->lRestartInterval);
            } else if (ReadBE16(r->pJFIF + r->lDRIPos) == 0) {
                const int32_t msg = ResolveInterval(r);
                if (msg != JPGMsg_Ok) {
                    return msg;
                }
                PutBE16(r->pJFIF + r->lDRIPos, static_cast<uint32_t>(r->lRestartInterval));
            }
        }
    } else {
        if (r->lBitsPerPixel != 8 && r->lBitsPerPixel != 24) {
            JPG_LOG(1, "[%s:%d] %s Error!!Wrong parameters.\n");
            return JPGMsg_BadArgument;
        }
        const bool colour = r->lBitsPerPixel == 24;
        uint8_t lumaFactors = 0x11;
        if (colour) {
            switch (r->lSampling) {
            case 0: lumaFactors = 0x11; break;
            case 16: lumaFactors = 0x21; break;
            case 32: lumaFactors = 0x12; break;
            case 48: lumaFactors = 0x22; break;
            default:
                JPG_LOG(1, "[%s:%d] %s Error!!Wrong parameters.\n");
                return JPGMsg_BadArgument;
            }
        }
        if (!r->pLumTable) {
            JPG_LOG(1, "[%s:%d] %s Error!!Wrong parameters.\n");
            return JPGMsg_BadArgument;
        }
        // The SOS segment is written first because it has to stand last, directly before the
        // entropy-coded data.
        if (colour) {
            // Component 1 uses Huffman slot 0 and components 2 and 3 slot 1, matching the tables
            // written below; the scan covers coefficients 0 to 63.
            const uint8_t sos[10] = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
            head.Marker(0xDA, sos, 10);
        } else {
            const uint8_t sos[6] = {1, 1, 0x00, 0, 63, 0};
            head.Marker(0xDA, sos, 6);
        }
        if (r->lRestartInterval != 0) {
            const int32_t msg = ResolveInterval(r);
            if (msg != JPGMsg_Ok) {
                return msg;
            }
            PutDRI(head, r->lRestartInterval);
        }
        if (colour) {
            PutHuffman(head, 0x11, jpgStdACChrom);
            PutHuffman(head, 0x01, jpgStdDCChrom);
        }
        PutHuffman(head, 0x10, jpgStdACLum);
        PutHuffman(head, 0x00, jpgStdDCLum);
        uint8_t sof[6 + 9];
        sof[0] = 8;
        PutBE16(sof + 1, static_cast<uint32_t>(r->lHeight));
        PutBE16(sof + 3, static_cast<uint32_t>(r->lWidth));
        if (colour) {
            const uint8_t components[10] = {3, 1, lumaFactors, 0, 2, 0x11, 1, 3, 0x11, 1};
            std::memcpy(sof + 5, components, 10);
            head.Marker(0xC0, sof, 15);
        } else {
            const uint8_t components[4] = {1, 1, 0x11, 0};
            std::memcpy(sof + 5, components, 4);
            head.Marker(0xC0, sof, 9);
        }
        if (colour && r->pChromTable) {
            PutQuant(head, 1, r->pChromTable, r->lZigZag != 0);
        }
        PutQuant(head, 0, r->pLumTable, r->lZigZag != 0);
    }
    PutAppAndSOI(head, r);

    const int32_t start = head.pos();
    const int32_t length = r->lSize - start;
    if (r->pLibBuffer) {
        // The stream now starts inside the allocation, for example at 1024 - 80 = 944 when just
        // the front segments were added. pLibBuffer keeps the address to free, and lCapacity
        // shrinks to what lies behind the new start.
        r->pJFIF = r->pLibBuffer + start;
        r->lCapacity -= start;
    } else {
        // A caller's buffer must hold the stream from its first byte, so the data moves down; the
        // ranges can overlap, hence memmove.
        std::memmove(r->pJFIF, r->pJFIF + start, static_cast<size_t>(length));
    }
    r->lSize = length;
    r->lHeaderDone = 1;
    return JPGMsg_Ok;
}

}  // namespace

// Entry point for both steps: call it once per strip with nDoWriteHeader 0, then once with it set.
// The header call ignores pInput, so the last strip needs its own call before it. With neither
// pJFIF nor pLibBuffer set, the first call allocates the output.
int32_t jpgJFIFWrite(const uint8_t* pInput, JPGJFIF* pJFIF, int32_t lInputLength, int32_t nDoWriteHeader)
{
    JPG_LOG(4, "[%s:%d] %s In: lInputLength=%d, nDoWriteHeader=%d\n", lInputLength, nDoWriteHeader);
    // Width, height and interval go into 16-bit fields, hence 65535. A height of 0 is accepted,
    // and -1 as interval asks for it to be calculated from the strip height.
    if (!pJFIF || pJFIF->lWidth < 1 || pJFIF->lWidth > 65535 || pJFIF->lHeight < 0 || pJFIF->lHeight > 65535 ||
        pJFIF->lRestartInterval < -1 || pJFIF->lRestartInterval > 65535 || lInputLength < 0 ||
        (!nDoWriteHeader && (!pInput || lInputLength == 0))) {
        JPG_LOG(1, "[%s:%d] %s Error!!Wrong parameters.\n");
        return JPGMsg_BadArgument;
    }
    // After the header is written, pJFIF no longer points at the head room, so more strips or a
    // second header would land in the wrong place.
    if (pJFIF->lHeaderDone || pJFIF->lSize < 0 || (pJFIF->pJFIF && !pJFIF->pLibBuffer && pJFIF->lCapacity < 0)) {
        JPG_LOG(1, "[%s:%d] %s Error!!Wrong calling sequence.\n");
        return JPGMsg_NoContext;
    }
    int32_t msg = JPGMsg_Ok;
    if (!pJFIF->pJFIF && !pJFIF->pLibBuffer) {
        msg = AllocateFirstBuffer(pJFIF, nDoWriteHeader ? 0 : lInputLength);
    }
    if (msg == JPGMsg_Ok) {
        msg = nDoWriteHeader ? WriteHeader(pJFIF) : AppendStrip(pJFIF, pInput, lInputLength);
    }
    JPG_LOG(4, "[%s:%d] %s Out: Msg=%d\n", msg);
    return msg;
}

void jpgJFIFFree(JPGJFIF* pJFIF)
{
    if (!pJFIF) {
        return;
    }
    // Frees by pLibBuffer and not by pJFIF, which may point into the middle of the allocation. A
    // buffer supplied by the caller is not freed, but its pointer is cleared along with the other
    // fields.
    FreeGlobalMemory(pJFIF->pLibBuffer);
    std::memset(pJFIF, 0, sizeof(*pJFIF));
}
