// Entry points of the JPEG codec library: counted start and stop, debug settings, and the image
// operations (encode, decode, streaming conversion) described by an Ni record.
#pragma once

#include <cstdint>

#include "lld/jpeg/Public.h"

// The library's version, as its log reports it.
inline constexpr const char* kJPGLibraryVersion = "1.2.61.0";

// Counted start; the first start applies the debug defaults and resets every crop context and codec id.
// 0 on success.
int32_t InitializeLib();
// Counted stop; the last one resets every crop context and codec id and empties the usage list. 0.
int32_t TerminateLib();
// The debug mask and the log folder. The folder is a Windows-style path of the driver's (a POSIX path
// stays as it is), at most 143 characters (longer: no folder); a path with a "." loses what follows its
// last "\". An empty path leaves the log without a folder. 0.
int32_t SetDebugMode(uint32_t ulMask, const char* pszPath);

// Encodes the raw image described by pNi (InImage, and OutImage's compression and quality) into a JFIF.
// *pDes must be null: the JFIF comes back in a buffer of the library's allocator (FreeMemory).
// pSrc and pDes both null: resets the descriptor's codec id.
int32_t JpegEncoder(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulJFIFSize, int32_t* pStatus);

// Decodes a JFIF of *pulJpegSize bytes, whole or strip by strip (Jpeg.JPEGDecodeStart and
// JPEGDecodeLines), into raw lines in the layout of OutImage.OutMode, or reports its parameters when pDes
// is null. *pDes must be null: the lines come back in a buffer of the library's allocator. pSrc and
// pDes both null: resets the descriptor's codec id.
int32_t JpegDecoder(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulJpegSize, int32_t* pStatus);

// Streaming conversion of a page through a crop context: calls with pSrc feed strips (raw lines, or a
// JFIF of ulSrcJFIFSize bytes), calls with pDes take output strips until the status is 0 (-1036 while
// more follow), a call with both null abandons the page. *pDes must be null on entry.
int32_t JpegCropEx(const uint8_t* pSrc, uint8_t** pDes, Ni* pNi, uint32_t* pulDesJFIFSize, int32_t* pStatus,
                   uint32_t ulSrcJFIFSize, int32_t* plDesStripHeight);

// OutImage.ImageWidth and ImageHeight take InImage.Pixel and Line; the 260-byte block, when given, is
// cleared. 0.
int32_t SetOutImageSize(Ni* pNi, uint8_t* pBlock);

// The count of InitializeLib calls not yet ended by TerminateLib.
int32_t jpgGetInitializeCount();

// Test seam: while set, InitializeLib calls the hook first; a non-zero return is InitializeLib's result
// and the library does not start.
using JpgInitializeFault = int32_t (*)();
void jpgSetInitializeFault(JpgInitializeFault hook);
