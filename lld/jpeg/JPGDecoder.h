// Baseline decoder of the own codec: the marker parser that fills a decoder context with its tables
// and entropy-data chunks, Huffman decoding of MCUs, and strip output through the inverse DCT,
// upsampling and colour conversion.
#pragma once

#include <cstdint>

#include "lld/jpeg/JPGJpegLib.h"

// Parses a JFIF into a cleared context. In information-only mode no working tables are built.
int32_t jpgReadJFIFInfo(JPGImageContext* pContext, const uint8_t* pJFIF, uint32_t ulSize, int32_t nInfoOnly);

// From *pPos, the code of the next marker (0 for a stuffed FF 00), with *pPos behind it; -1 at the end.
int32_t jpgNextMarker(uint32_t* pPos, const uint8_t* pBytes, uint32_t ulSize);

uint32_t jpgGetWordBE(const uint8_t* pBytes, uint32_t* pPos);
uint32_t jpgGetDWordBE(const uint8_t* pBytes, uint32_t* pPos);
uint32_t jpgGetWordLE(const uint8_t* pBytes, uint32_t* pPos);
uint32_t jpgGetDWordLE(const uint8_t* pBytes, uint32_t* pPos);

// Blocks of one MCU in coding order: component by component, each component's blocks row by row.
constexpr int32_t kJPGMaxBlocksPerMCU = 12;
using JPGMCUBlocks = int16_t[kJPGMaxBlocksPerMCU][64];

// Receives the quantised coefficients (natural order) of each MCU of a row, left to right.
using JPGMCUSink = void (*)(void* pUser, int32_t lColumn, JPGMCUBlocks& blocks);

// Entropy-decodes the next MCU row of a decoder context (rows come in order from row 0).
int32_t jpgDecodeMCURowCoefficients(JPGImageContext* pContext, JPGMCUSink sink, void* pUser);

// Decodes lines lPosY .. lStripEnd-1 into pBuffer (line lPosY first) in the context's output bytes
// per pixel and channel sequence.
int32_t jpgDecodeStripLines(JPGImageContext* pContext, uint8_t* pBuffer, int32_t lPosY, int32_t lStripEnd,
                            int32_t lBytesPerLine);

// Working rows of a decoder context.
void jpgFreeDecodeState(JPGDecodeState* pState);
