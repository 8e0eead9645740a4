// Baseline encoder of the own codec: default tables and quality curve, MCU builders, forward DCT with
// quantisation, Huffman coding into entropy-data chunks and the writer of the finished JFIF.
#pragma once

#include <cstdint>

#include "lld/jpeg/JPGInfoSettings.h"
#include "lld/jpeg/JPGJpegLib.h"

// Entropy-data bytes one block can take at most (a 27-bit DC, 63 AC values of 26 bits, an end of block).
constexpr uint32_t kJPGMaxBlockBytes = 256;

// Fills the present tables (luminance first, chrominance second) from the quality curve (0..100).
int32_t jpgInitBaselineDCTQuantTb(JPGQuantTable* pTables[2], int32_t lQuality);
// Fills the present tables with the standard tables and the symbol index.
int32_t jpgInitBaselineDCTHuffmanTb(JPGHuffTable* pDC[2], JPGHuffTable* pAC[2]);

// The nine RGB to YCbCr product tables (R to Y, Cb, Cr, then G, then B; 256 entries each, units of
// 1/4096), built once per process on first use.
const int32_t* jpgBuildYCbCrTables();

// Pixels of one MCU as the builders read them.
struct JPGMCUSource {
    const uint8_t* pPixels;     // the MCU's top-left pixel
    int32_t lStride;            // bytes per line
    int32_t lBytesPerPixel;     // 1, 3 or 4
    int32_t lPositions[4];      // byte positions of R, G, B (and the fourth byte) in a pixel
};

// Fill the block area of one MCU with level-shifted samples. The colour builder works from the product
// tables; its SSE2 twin forms the same integer sums with multiply-adds and serves the encoder's own
// layouts (chrominance 1 x 1, luminance 1 or 2 each way).
void jpgBuildGrayMCU(const JPGMCUSource& src, const JPGImageContext& ctx, JPGBlockArea* pArea);
void jpgBuildColorMCU(const JPGMCUSource& src, const JPGImageContext& ctx, const int32_t* pYCbCrTables,
                      JPGBlockArea* pArea);
void jpgBuildColorMCUSIMD(const JPGMCUSource& src, const JPGImageContext& ctx, JPGBlockArea* pArea);

// Forward DCT and quantisation of one block of 64 samples in place (natural order), with the scaled
// divisors of a quantisation table. The scalar form is the same arithmetic, kept for tests.
void jpgForwardDCTQuantSIMD(int32_t* pBlock, const int32_t* pDivisors);
void jpgForwardDCTQuantScalar(int32_t* pBlock, const int32_t* pDivisors);

// Bit writer over a chunk: whole bytes go to pOut, the rest waits in the accumulator.
struct JPGBitWriter {
    uint8_t* pOut;
    uint64_t ullBits;
    int32_t lCount;
};

// Starts writing at a chunk's byte and bit position; jpgEndBits stores the position back.
void jpgBeginBits(JPGBitWriter* pWriter, EcsNode* pChunk);
void jpgEndBits(JPGBitWriter* pWriter, EcsNode* pChunk);

inline void jpgPutBits(JPGBitWriter* w, int32_t lCount, uint32_t ulValue)
{
    w->ullBits = (w->ullBits << lCount) | ulValue;
    w->lCount += lCount;
    if (w->lCount >= 32) {
        w->lCount -= 32;
        const uint32_t word = static_cast<uint32_t>(w->ullBits >> w->lCount);
        w->pOut[0] = static_cast<uint8_t>(word >> 24);
        w->pOut[1] = static_cast<uint8_t>(word >> 16);
        w->pOut[2] = static_cast<uint8_t>(word >> 8);
        w->pOut[3] = static_cast<uint8_t>(word);
        w->pOut += 4;
    }
}

// Transforms, quantises and codes one MCU. The chunk needs room for kJPGMaxBlockBytes a block.
void jpgEncodeMCU(JPGBlockArea* pArea, JPGBitWriter* pWriter, EcsNode* pChunk, const JPGImageContext& ctx);

// Huffman coding of one quantised block (natural order) against the component's DC predictor.
void jpgEncodeBlock(const int32_t* pCoef, int32_t* plDCPred, const JPGHuffTable& dc, const JPGHuffTable& ac,
                    JPGBitWriter* pWriter);

void jpgPutWordBE(uint32_t ulValue, uint8_t* pBuffer, uint32_t* pulPos);
void jpgPutDWordBE(uint32_t ulValue, uint8_t* pBuffer, uint32_t* pulPos);

// Writes the context's chunks as one JFIF into its JFIF buffer.
int32_t jpgWriteJFIFInfo(JPGImageContext* pContext);
