// Bridge of the codec library to the platform JPEG codec: whole-image encode, whole-image and strip
// decode, the crop conversions over it, the map of its codes and the smoothing of its decoded output.
#pragma once

#include <cstdint>

#include "lld/jpeg/Public.h"
#include "platform/jpeg/Jpeg.h"

// Start and stop of the bridge; neither calls the platform codec. jpgInitializeIJL returns 0.
int32_t jpgInitializeIJL();
void jpgReleaseIJL();

// Frees what the bridge keeps for a decoder id (0..64), or for every id with -1.
void jpgResetJpegIJL(int32_t nImageId);

// Maps a platform code to a result code; the status is written when pStatus is not null.
int32_t jpgIJLMsgToResult(int32_t nIJLMsg, int32_t* pStatus);

// Whole-image encode. *pJFIF null: the JFIF comes back in a buffer of the library's allocator.
// *pJFIF == pImage: the JFIF replaces the image, when it fits in lHeight x lBytesPerLine bytes.
// Any other buffer is refused (-4007/-1018): its size is not known.
int32_t jpgEncoderIJL(int32_t lQuality, uint8_t** pJFIF, uint8_t* pImage, int32_t lBitsPerPixel, int32_t lChannelSeq,
                      int32_t lWidth, int32_t lHeight, int32_t lBytesPerLine, int32_t lXResolution,
                      int32_t lYResolution, uint32_t* pulJFIFSize, int32_t* pStatus);

// Whole-image or strip decode, or parameters only (pImage null). Strips follow each other from line 0;
// the decoder state stays under the id byte until the strip that reaches the last line. The lines come
// back in a buffer of the library's allocator: *pImage must be null (else -4007/-1018). Damaged data
// after the first MCU of the image: 0 with status -1007, every line of the strip written.
int32_t jpgDecoderIJL(uint32_t ulJFIFSize, uint8_t* pbyId, const uint8_t* pJFIF, uint8_t** pImage,
                      int32_t lBytesPerLine, int32_t lPosY, int32_t lStripLines, int32_t lRGBChannelSeq,
                      int32_t* plBitsPerPixel, int32_t* plWidth, int32_t* plHeight, int32_t* plBytesPerLine,
                      int32_t* plXResolution, int32_t* plYResolution, int32_t* pStatus);

// Moves dark, nearly flat pixels of rows 3 and 4 of every 8 towards the row above (3) or below (4): the
// correction applied to every YCbCr image the platform decodes. In place when pSrc == pDes.
int32_t jpgCompensateIJLOutput(const uint8_t* pSrc, int32_t nSampling, uint8_t* pDes, int32_t lBitsPerPixel,
                               int32_t lWidth, int32_t lHeight, int32_t lSrcBytesPerLine, int32_t lDesBytesPerLine,
                               int32_t* plStatus);

// Whole-page conversion between raw and JPEG, channel sequences and pixel sizes, on the platform codec;
// the output covers the whole page (lDoCrop is not acted on). The output always comes back in a buffer
// of the library's allocator: *pDes must be null (else -4007/-1018).
int32_t JPGIJLJpegCrop(int32_t lBitsPerPixel, uint32_t ulJpegSizeSrc, int32_t lDoCrop, int32_t lDoInputJpeg,
                       const uint8_t* pSrc, int32_t lChannelSeq, int32_t lSrcWidth, int32_t lSrcHeight,
                       int32_t lSrcBytesPerLine, int32_t lXResolution, int32_t lYResolution, int32_t lDoOutputJpeg,
                       int32_t lQuality, uint8_t** pDes, uint32_t* pulJpegSizeDes, int32_t lDesRGBChannelSeq,
                       int32_t* plDesWidth, int32_t* plDesHeight, int32_t* plDesBytesPerLine, int32_t* pStatus);

// The next output strip of a crop context, on the platform codec: status -1036 while more follow, 0 with
// the last. lLineLimit caps a strip's lines; JPEG output always has a limit (below 1 or above 65500:
// 65500, so that libjpeg reads every strip), rounded down to the MCU height. *pDes must be null.
int32_t JPGIJLJpegCropStrip(int32_t lLineLimit, int32_t lDoCrop, int32_t lDoInputJpeg, JPGCrop* pJPGCrop,
                            int32_t lDoOutputJpeg, int32_t lQuality, uint8_t** pDes, uint32_t* pulJpegSizeDes,
                            int32_t lDesRGBChannelSeq, int32_t* plDesStripHeight, int32_t* plDesWidth,
                            int32_t* plDesHeight, int32_t* plDesBytesPerLine, int32_t* pStatus);

// The largest image side the platform codec takes; beyond it the platform reports an exception (-1).
constexpr int32_t kIJLMaxDimension = 65500;

// Test seam: while set, every call into the platform codec first asks the hook, which returns 0 to let
// the call run or a platform code that the call returns instead (Free still releases its state).
enum class JpgIJLCall : int32_t { Init, Free, Read, Write };
using JpgIJLFault = int32_t (*)(JpgIJLCall call, const platform::jpeg::Properties* props);
void jpgSetIJLFault(JpgIJLFault hook);
