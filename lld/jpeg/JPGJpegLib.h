// Interface of the own baseline codec: image ids with their codec contexts, the entropy-data chunk
// list, the growable byte buffer and the LWJPG operations that encode and decode strip by strip.
#pragma once

#include <cstdint>

#include "lld/jpeg/JPGInfoSettings.h"

constexpr int32_t kJPGMaxImageId = 64;

// One chunk of entropy-coded data (singly linked).
struct EcsNode {
    uint8_t* pData;        // owned; spare zero bytes behind the data for the bit readers
    uint32_t ulSize;       // capacity while filled, the data length once closed
    int32_t lBytePos;      // encoder: byte being filled; decoder: read position
    int32_t lBitPos;       // encoder: bits used in that byte; decoder: bit offset 0..7
    int32_t lMCUCount;     // MCUs coded into (encoder) or decoded from (decoder) this chunk
    int32_t lDCPred[4];    // DC predictor per component
    EcsNode* pNext;
};

// Spare zero bytes behind the data of every chunk.
constexpr uint32_t kJPGChunkSpare = 16;

// Samples of one MCU, filled by the encoder's MCU builders: per component up to 4 blocks and a count.
struct JPGBlockArea {
    struct Component {
        int32_t lBlock[4][64];
        int32_t lBlockCount;
    } comp[4];
};

struct JPGDecodeState;

enum JPGContextRole : int32_t {
    JPG_ROLE_NONE = 0,
    JPG_ROLE_ENCODER = 1,
    JPG_ROLE_DECODER = 2,
};

// Codec context of one image id.
struct JPGImageContext {
    uint8_t* pJFIF;             // finished JFIF of an encoder (owned)
    uint32_t ulJFIFSize;        // capacity while written, then the JFIF length
    int32_t lCompactMode;
    EcsNode* pFirstChunk;       // owned list
    EcsNode* pCurrentChunk;
    int32_t lChunkCount;
    int32_t lChunkOffset;       // decoder: index of the current chunk
    int32_t lRestartInterval;   // MCUs per restart interval, 0 = none
    int32_t lBytesPerPixel;     // of the caller's raw lines (1, 3 or 4)
    int32_t lChannelSeq;        // 0..5
    int32_t lComponents;        // 1 or 3
    int32_t lPrecision;         // 8
    int32_t lWidth;
    int32_t lHeight;
    uint32_t ulXResolution;
    uint32_t ulYResolution;
    int32_t lUntransformed;     // three components hold R, G, B
    uint32_t ulFrameMarker;     // 192 baseline, 194 progressive
    uint8_t byHFactor[4];
    uint8_t byVFactor[4];
    uint8_t byHStep[4];         // largest horizontal factor / the component's
    uint8_t byVStep[4];
    int32_t lMCUWidth;
    int32_t lMCUHeight;
    uint8_t byQuantSel[4];      // 255 = none
    JPGQuantTable* pQuant[4];   // owned
    uint8_t byDCSel[4];
    JPGHuffTable* pDCHuff[4];   // owned
    uint8_t byACSel[4];
    JPGHuffTable* pACHuff[4];   // owned
    uint8_t* pZeroPosition;     // decoder, owned
    int32_t lRole;              // JPGContextRole: which strip operation the context serves
    int32_t lScanComponents;    // decoder: components of the scan, 0 before SOS
    JPGDecodeState* pDecode;    // decoder: working rows kept between strips (owned)
};

// Id table.
int32_t jpgAssignImageId(int32_t* pnJPGImageId);
int32_t LWJPGResetJpeg(int32_t* pnJPGImageId);
// The context of an id in use, or null.
JPGImageContext* jpgGetContext(int32_t nJPGImageId);
void jpgClearContext(JPGImageContext* pContext);

// Chunk list.
EcsNode* jpgNewEcsNode(int32_t* plCounter, uint32_t ulCapacity);
void jpgFreeEcsList(EcsNode* pFirst);

// Growable byte buffer: returns the buffer with more than ulNeeded bytes of room, or null.
uint8_t* jpgGrowBuffer(uint32_t ulFirstSize, uint8_t* pBuffer, uint32_t ulFilled, uint32_t* pulCapacity,
                       uint32_t ulNeeded);

// Copies lines and repeats the last pixel up to the padded width and the last line down to the lines wanted.
void jpgPadStripLines(int32_t lBitsPerSample, const uint8_t* pSrc, uint8_t* pDst, int32_t lBytesPerPixel,
                      int32_t lWidth, int32_t lLinesAvailable, int32_t lSrcStride, int32_t lPaddedWidth,
                      int32_t lLinesWanted, int32_t lDstStride);

// Encoder.
int32_t LWJPGJpegEncoder(int32_t* pnJPGImageId, int32_t lCompactMode, int32_t lJpgSampling, int32_t lQuality,
                         int32_t lBitsPerPixel, int32_t lChannelSeq, int32_t lWidth, int32_t lHeight,
                         int32_t lXResolution, int32_t lYResolution);
int32_t LWJPGWriteImage(int32_t* pnJPGImageId, uint32_t* pulJFIFSize, const uint8_t* pBuffer, int32_t lBytesPerLine);
int32_t LWJPGWriteStrip(int32_t* pnJPGImageId, const uint8_t* pBuffer, int32_t lPosY, int32_t lLinesNum,
                        int32_t lBytesPerLine, uint32_t* pulJFIFSize);
int32_t LWJPGReadJFIF(int32_t* pnJPGImageId, uint8_t* pJFIF, uint32_t ulJFIFSize);

// Decoder.
int32_t LWJPGWriteJFIF(int32_t* pnJPGImageId, const uint8_t* pJFIF, uint32_t ulJFIFSize, int32_t nDoReadInfoOnly,
                       int32_t* plBitsPerPixel, int32_t* plWidth, int32_t* plHeight, int32_t* plXResolution,
                       int32_t* plYResolution, int32_t* plMCUCount, int32_t* plStripCount,
                       int32_t* plStripMCUCount, int32_t* plMCUWidth, int32_t* plMCUHeight);
int32_t LWJPGGetJFIFInfo(int32_t* pnJPGImageId, int32_t* plBitsPerPixel, int32_t* plWidth, int32_t* plHeight,
                         int32_t* plXResolution, int32_t* plYResolution);
int32_t LWJPGJpegDecoderStrip(int32_t* pnJPGImageId, uint8_t* pBuffer, int32_t lImgBitsPerPixel,
                              uint32_t lImgChannelSeq, int32_t lPosY, int32_t lLinesNum, int32_t lBytesPerLine);
