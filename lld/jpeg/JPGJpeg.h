// Own-codec wrappers (ids, encoder, strip decoder, JFIF reader) and the crop contexts' page conversions.
#pragma once

#include <cstdint>

#include "lld/jpeg/Public.h"

// Highest line count of an output JFIF and of a stored node: libjpeg reads no taller frame.
constexpr int32_t kJPGMaxJpegLines = 65500;

// Clears the run-IJL flag for the rest of the process (after the platform codec's exception). Returns 0.
int32_t jpgDoRunIntelJpeg();

// Resets the codec id held in *pbyImageId in both back-ends (the bridge through jpgCallBridgeReset) and
// sets the byte to 0. nAll != 0: every id (-1), and the byte, when given, is set to 0. Null and no
// nAll: nothing. Returns 0.
int32_t jpgReset(uint8_t* pbyImageId, int32_t nAll);

// Resets *pbyImageId, then gives it a fresh own-codec id (the id space both back-ends share).
// Null pStatus: -4003. Null id pointer: 0, nothing assigned.
int32_t jpgAssign(uint8_t* pbyImageId, int32_t* pStatus);

// Encodes one raw image into a JFIF. byJpegQuality: quality code (bits 0..3 level, 4..6 sampling
// selector 0..3; codec quality 20 + 78 x level / 15). lChannelSeq 0..5 (8 bits: 0). *pJFIF must be null
// on entry: the JFIF comes back in a buffer of the library allocator (FreeMemory), of at least
// *pulJFIFSize bytes; a non-null *pJFIF is refused (-4007/-1018).
int32_t jpgEncoder(uint8_t byJpegQuality, int32_t lCompactMode, const uint8_t* pImage, uint8_t** pJFIF,
                   int32_t lBitsPerPixel, int32_t lChannelSeq, int32_t lWidth, int32_t lHeight,
                   int32_t lBytesPerLine, int32_t lXResolution, int32_t lYResolution, uint32_t* pulJFIFSize,
                   int32_t* pStatus);

// Decodes a JFIF whole (lPosY 0, lStripLines 0 or >= height) or strip by strip. lPosY 0 parses pJFIF
// into a fresh id kept in *pbyImageId; later strips (lPosY > 0, a multiple of 16) continue that id,
// which is released by the strip that reaches the last line. lStripLines: a multiple of 16 unless the
// strip reaches the end. lRGBChannelSeq 2, 4, 5: 32-bit output in that sequence; 3: 24-bit BGR; other:
// 24-bit RGB (sequence 1); gray stays 8-bit. *pImage must be null on entry: the strip comes back in a
// buffer of lines x *plBytesPerLine bytes of the library allocator (FreeMemory); a non-null *pImage is
// refused (-4007/-1018). lPosY at or past the height: 0, nothing decoded. Damaged entropy data: 0 with
// status -1007 and the lines decoded so far (the id is then released).
int32_t jpgDecoder(const uint8_t* pJFIF, uint8_t* pbyImageId, uint8_t** pImage, uint32_t ulJFIFSize,
                   int32_t lPosY, int32_t lStripLines, int32_t lRGBChannelSeq, int32_t* plBitsPerPixel,
                   int32_t* plWidth, int32_t* plHeight, int32_t* plBytesPerLine, int32_t* plXResolution,
                   int32_t* plYResolution, int32_t* pStatus);

// Reads the parameters of a JFIF without keeping anything. Every output pointer but pStatus may be
// null. plStripCount: entropy-data chunks; plStripMCUCount: restart interval. Resolution 0: no density.
int32_t jpgGetJFIFImageInfo(uint32_t ulJFIFSize, const uint8_t* pJFIF, int32_t* plBitsPerPixel, int32_t* plWidth,
                            int32_t* plHeight, int32_t* plXResolution, int32_t* plYResolution,
                            int32_t* plMCUCount, int32_t* plStripCount, int32_t* plStripMCUCount,
                            int32_t* pStatus);

// Converts a page complete in memory; the output covers the whole page (lDoCrop is not acted on: no
// page is cut to its content). Input: a JFIF of ulJpegSizeSrc bytes (lDoInputJpeg), or raw lines of
// lBitsPerPixel 8, 24, 32 in lChannelSeq. Output: JPEG (lDoOutputJpeg; lQuality is the quality code,
// selector 0..3, codec quality 25 + 5 x level), or raw lines: lDesRGBChannelSeq 0 keeps the input's
// bytes per pixel, 1 / 3 give 3 bytes RGB / BGR, 2 / 4 / 5 give 4 bytes RGBA / BGRA / ARGB; 8-bit stays
// 8-bit. *pDes null: the output comes back in a buffer of the library allocator (FreeMemory). *pDes ==
// pSrc: converted in place, the output must fit the source (raw: height x stride, JPEG: ulJpegSizeSrc
// bytes), else -4007/-1018. Any other non-null *pDes: -4007/-1018. JPEG output: *pulJpegSizeDes = JFIF
// size, *plDesBytesPerLine = 0; raw output: *pulJpegSizeDes = 0, *plDesBytesPerLine = output stride.
// Damaged JPEG input fails (-4005/-1007 for entropy data): no page is handed out with lines missing.
int32_t JPGTLJpegCrop(int32_t lBitsPerPixel, uint32_t ulJpegSizeSrc, int32_t lDoCrop, int32_t lDoInputJpeg,
                      const uint8_t* pSrc, int32_t lChannelSeq, int32_t lSrcWidth, int32_t lSrcHeight,
                      int32_t lSrcBytesPerLine, int32_t lXResolution, int32_t lYResolution, int32_t lDoOutputJpeg,
                      int32_t lQuality, uint8_t** pDes, uint32_t* pulJpegSizeDes, int32_t lDesRGBChannelSeq,
                      int32_t* plDesWidth, int32_t* plDesHeight, int32_t* plDesBytesPerLine, int32_t* pStatus);

// Hands out the next output strip of a page held in a crop context, from nNowPosOfImage on; lDoCrop is
// not acted on. The nodes of pJPGCrop, checked before use: raw lines (nChannels x nDepth bits in
// nChannelSeq, nImageWidthStep apart; nLines x nImageWidthStep <= nImageSize <= nMemorySize), or with
// lDoInputJpeg one JFIF each of nImageWidth x nLines (3 or 4 channels decode to nChannels bytes in
// nChannelSeq). A JPEG output strip may run up to one MCU row into the next node.
// The first call (nNowPosOfImage 0) sets the output range to the whole page. Status -1036: a strip
// was delivered and more follow; 0: the page is complete (nNowPosOfImage = page height).
// lLineLimit: most lines of one strip, 65500 when above; JPEG output always has a limit (65500 when
// below 1), rounded down to the MCU height so that every strip but the last is whole MCU rows; raw
// output with a limit below 1 has none. Raw output: the input's bytes per pixel, or 4 for lDesRGBChannelSeq 2, 4, 5,
// in that sequence. *pDes must be null on entry (else -4007/-1018); the strip comes back in a buffer
// of the library allocator (FreeMemory). After a failure nNowPosOfImage keeps its value on entry.
int32_t JPGTLJpegCropStrip(int32_t lLineLimit, int32_t lDoCrop, int32_t lDoInputJpeg, JPGCrop* pJPGCrop,
                           int32_t lDoOutputJpeg, int32_t lQuality, uint8_t** pDes, uint32_t* pulJpegSizeDes,
                           int32_t lDesRGBChannelSeq, int32_t* plDesStripHeight, int32_t* plDesWidth,
                           int32_t* plDesHeight, int32_t* plDesBytesPerLine, int32_t* pStatus);
