// Crop contexts: a page held between streaming conversion calls as a list of strips (raw lines, or JPEG
// strips joined into JFIFs with restart markers), flushed, converted whole or handed out strip by strip.
#pragma once

#include <cstdint>

#include "lld/jpeg/Public.h"

// Crop context ids are 1..8; 0 means none.
constexpr int32_t kJPGMaxCropId = 8;

// Resets the caller's crop context, then takes the lowest free id (up to 1000 passes over the table)
// and stores it. None free: -4000/-1015. Null pointer: -4007/-1013.
int32_t jpgLWAssignedImageId(uint8_t* pbyId, int32_t* pStatus);

// nAll: resets crop contexts 0..8; else the context of *pbyId (0 and ids above 8 are left alone). The byte,
// when given, becomes 0. Resetting frees every node, the waiting raw lines and clears the record.
void jpgLWReset(uint8_t* pbyId, int32_t nAll);

// A new node of nImageSize usable bytes (the buffer is 1024 bytes larger) appended to the context's
// list, or null.
JPGCropNode* jpgLWCreateImage(int32_t nId, int32_t nImageSize);

// Makes room for nAddSize more bytes in the node (nAddSize below 1: shrinks the buffer to its data).
// 1, or 0 when the room could not be made (the old buffer is kept).
int32_t jpgLWDoJpegResize(int32_t nAddSize, JPGCropNode* pNode);

// Stores one incoming strip: raw lines (lBitsPerPixel 8, 24, 32 in lChannelSeq, lWidthStep bytes a line)
// or a JFIF of ulSrcJFIFSize bytes (lIsJpeg). Raw lines are compressed instead when the context
// already holds JPEG, in compact mode, or once the page reaches 32 inches; a raw context that crosses
// into compression gets a fresh id (*pbyId may change). Any failure resets the context.
int32_t jpgLWSetInput(uint8_t* pbyId, int32_t lIsRearSide, int32_t lIsJpeg, int32_t lDoDirectJpegOut,
                      int32_t lIsCompactMode, int32_t lIsJpegOut, uint8_t byJpegQuality, const uint8_t* pSrc,
                      uint32_t ulSrcJFIFSize, int32_t lBitsPerPixel, int32_t lChannelSeq, int32_t lWidth,
                      int32_t lHeight, int32_t lWidthStep, int32_t lResolutionX, int32_t lResolutionY,
                      int32_t* pStatus);

// Compresses and stores the raw lines still waiting; frees the line buffer in every case.
int32_t jpgLWFinishInput(uint8_t* pbyId, int32_t lIsRearSide, int32_t lIsJpegOut, uint8_t byJpegQuality,
                         int32_t* pStatus);

// Converts a page complete in memory (pSrc, a JFIF of ulSrcJFIFSize bytes when InImage.ScanMode has bit
// 7) into the output the Ni asks for. *pDes must be null: the output comes back in a buffer of the
// library's allocator. On success OutImage.OutMode (bit 7 for JPEG), ImageWidth and ImageHeight describe
// the output; status -1035 when it was reached through the strip conversions after a memory shortage.
int32_t jpgLWJpegCrop(uint32_t* pulDesJFIFSize, int32_t lDoDirectJpegOutput, const uint8_t* pSrc,
                      uint32_t ulSrcJFIFSize, uint8_t** pDes, Ni* pNi, int32_t* pStatus);

// Hands out the next output strip of the crop context in pNi->LWJPGImageId: status -1036 while more
// strips follow, 0 with the last. *pDes must be null.
int32_t jpgLWJpegCropStrip(int32_t* pStatus, int32_t* plDesStripHeight, uint32_t* pulDesJFIFSize, uint8_t** pDes,
                           Ni* pNi);

// The record of a crop context in use, or null (for inspection).
const JPGCrop* jpgLWGetCrop(int32_t nId);
