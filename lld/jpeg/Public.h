// Shared header of the JPEG codec library: the Ni image descriptor, result, status and message codes,
// the library allocator with its usage accounting, the message-to-result map and the process-wide flags.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes: the return value of every operation of the library.
enum JpgResult : int32_t {
    JPG_OK = 0,
    JPG_ERR_GENERAL = -4000,          // no data produced, busy, wrong size
    JPG_ERR_MEMORY = -4001,           // memory exhausted
    JPG_ERR_UNSUPPORTED = -4002,      // unsupported mode or format
    JPG_ERR_BAD_VALUE = -4003,        // bad value or null pointer
    JPG_ERR_IJL_EXCEPTION = -4004,    // the platform codec raised an exception: switch to the own codec
    JPG_ERR_FAILED = -4005,           // damaged data, wrong calling sequence
    JPG_ERR_ILLEGAL_BUFFER = -4007,   // illegal buffer combination
};

// Detail status written through the status pointer; 0 = none.
enum JpgStatus : int32_t {
    JPG_STATUS_NONE = 0,
    JPG_STATUS_BAD_MODE = -1006,          // scan mode, compression byte, channel sequence, encoder bit depth
    JPG_STATUS_BAD_VALUE = -1007,         // size, lines, quality, sampling; damaged JPEG data
    JPG_STATUS_BAD_DEPTH = -1008,         // unsupported bit depth of raw input
    JPG_STATUS_STRIP_PARAMS = -1009,      // illegal input parameters of a strip
    JPG_STATUS_IJL_MEMORY = -1011,        // memory error inside the platform codec
    JPG_STATUS_ALLOC_FAILED = -1012,      // memory allocation failed
    JPG_STATUS_NULL_POINTER = -1013,
    JPG_STATUS_UNSUPPORTED = -1014,
    JPG_STATUS_FAILED = -1015,
    JPG_STATUS_ILLEGAL_INPUT = -1018,     // illegal input buffer
    JPG_STATUS_OUTPUT_TOO_SMALL = -1023,  // output buffer too small (platform codec)
    JPG_STATUS_LOW_MEMORY_DONE = -1035,   // success reached through the crop contexts' low-memory path
    JPG_STATUS_MORE_STRIPS = -1036,       // an output strip was delivered and more strips of the page follow
};

// Message codes of the own codec's inner layers; jpgMsgToResult turns them into result and status.
enum JpgMsg : int32_t {
    JPGMsg_Ok = 1,
    JPGMsg_BadArgument = -2,        // invalid argument or state
    JPGMsg_Exception = -3,
    JPGMsg_Unsupported = -4,        // unsupported or out of range
    JPGMsg_NoContext = -6,          // no context for the id, or not ready
    JPGMsg_NoFreeId = -8,
    JPGMsg_NoMemory = -9,
    JPGMsg_NullPointer = -10,
    JPGMsg_BadEntropyData = -301,   // damaged entropy-coded data: the lines decoded so far stand
    JPGMsg_BadHeader = -302,        // damaged header or marker data
};

// Colour modes of InImage.ScanMode and OutImage.OutMode (bits 0..6).
enum : uint8_t {
    JPG_MODE_GRAY = 2,
    JPG_MODE_COLOR24 = 4,        // 3 bytes a pixel
    JPG_MODE_COLOR32_RGBA = 8,   // 4 bytes a pixel, channel sequence 2
    JPG_MODE_COLOR32_ARGB = 16,  // 4 bytes a pixel, channel sequence 5
    JPG_MODE_MASK = 0x7F,
    JPG_MODE_JPEG = 0x80,        // ScanMode: the input is JPEG; OutMode: the output is JPEG
};
constexpr uint16_t JPG_OUTMODE_COMPACT = 0x2000;
constexpr uint8_t JPG_COMPRESSION_JPEG = 2;

#pragma pack(push, 1)

struct NiInImage {
    uint8_t ScanType;          // 1 front, 3 rear, 2 duplex (side by CurPages parity)
    uint8_t ScanMode;          // bit 7 JPEG input; bits 0..6 colour mode
    uint8_t BitsPerPixel;      // 8, 24 or 32
    uint8_t SamplePerPixel;    // 1, 3 or 4
    uint16_t Left;             // first pixel inside the raw source buffer
    uint16_t Top;              // first line inside the raw source buffer
    int32_t Pixel;
    int32_t Line;
    uint16_t CurPages;
    uint8_t Reserved0[2];
    uint16_t XRes;
    uint16_t YRes;
    int32_t BytesPerLine;      // stride of the raw source buffer
};
static_assert(sizeof(NiInImage) == 28);

struct NiOutImage {
    uint16_t OutMode;          // bits 0..6 colour mode, bit 7 JPEG output, bit 13 compact mode
    uint8_t Reserved0[37];
    struct {
        uint8_t Compression;
        uint8_t Reserved[5];
        uint8_t JPEGQuality;   // quality code: bits 0..3 level, bits 4..6 sampling selector
    } Gray;
    uint8_t Reserved1[39];
    struct {
        uint8_t Compression;
        uint8_t JPEGQuality;
    } Color;
    uint8_t Reserved2[4];
    uint8_t CropMode;
    uint8_t DeskewMode;
    int32_t ImageWidth;
    int32_t ImageHeight;
    uint8_t Reserved3[7];
    uint8_t ReservedImageId;   // the descriptor's LWJPGImageId byte, reached by that name
    uint8_t Reserved4[3];
    uint8_t EdgeCleanup;
};
static_assert(sizeof(NiOutImage) == 113);

struct NiJpeg {
    uint16_t JPEGDecodeStart;  // first line of the strip to decode
    uint16_t JPEGDecodeLines;  // lines per strip, a multiple of 16; 0 = the whole image
};

// Image descriptor of every image operation. The caller owns and clears it and fills the input fields;
// the library writes the output fields. Byte layout is fixed: the ISIS driver passes the same record
// to its image plug-ins. The id byte lies inside the output block, so the two are overlaid.
struct Ni {
    uint8_t Reserved0[28];     // offset 4: the ISIS driver's hexadecimal identifier text
    NiInImage InImage;
    uint8_t Reserved56[8];     // offset 57: the ISIS driver's background gray value
    union {
        NiOutImage OutImage;
        struct {
            uint8_t ReservedOut[108];
            uint8_t LWJPGImageId;  // codec id or crop-context id of this descriptor; 0 = none
        };
    };
    uint8_t Reserved177[28];
    NiJpeg Jpeg;
    uint8_t Reserved209[32];   // offset 212 bit 0: set by the ISIS driver for its plug-ins
};

#pragma pack(pop)

static_assert(sizeof(Ni) == 241);
static_assert(offsetof(Ni, InImage) == 28);
static_assert(offsetof(Ni, InImage.ScanType) == 28);
static_assert(offsetof(Ni, InImage.ScanMode) == 29);
static_assert(offsetof(Ni, InImage.BitsPerPixel) == 30);
static_assert(offsetof(Ni, InImage.SamplePerPixel) == 31);
static_assert(offsetof(Ni, InImage.Left) == 32);
static_assert(offsetof(Ni, InImage.Top) == 34);
static_assert(offsetof(Ni, InImage.Pixel) == 36);
static_assert(offsetof(Ni, InImage.Line) == 40);
static_assert(offsetof(Ni, InImage.CurPages) == 44);
static_assert(offsetof(Ni, InImage.XRes) == 48);
static_assert(offsetof(Ni, InImage.YRes) == 50);
static_assert(offsetof(Ni, InImage.BytesPerLine) == 52);
static_assert(offsetof(Ni, OutImage) == 64);
static_assert(offsetof(Ni, OutImage.OutMode) == 64);
static_assert(offsetof(Ni, OutImage.Gray.Compression) == 103);
static_assert(offsetof(Ni, OutImage.Gray.JPEGQuality) == 109);
static_assert(offsetof(Ni, OutImage.Color.Compression) == 149);
static_assert(offsetof(Ni, OutImage.Color.JPEGQuality) == 150);
static_assert(offsetof(Ni, OutImage.CropMode) == 155);
static_assert(offsetof(Ni, OutImage.DeskewMode) == 156);
static_assert(offsetof(Ni, OutImage.ImageWidth) == 157);
static_assert(offsetof(Ni, OutImage.ImageHeight) == 161);
static_assert(offsetof(Ni, LWJPGImageId) == 172);
static_assert(offsetof(Ni, OutImage.ReservedImageId) == 172);
static_assert(offsetof(Ni, OutImage.EdgeCleanup) == 176);
static_assert(offsetof(Ni, Jpeg.JPEGDecodeStart) == 205);
static_assert(offsetof(Ni, Jpeg.JPEGDecodeLines) == 207);

// Strip node of a crop context: one stored JFIF (strips joined with restart markers) or raw lines.
struct JPGCropNode {
    int32_t nJoined;          // incoming JPEG strips joined into this node
    int32_t nClosed;          // 1: no further strip may be joined
    uint8_t* pMemory;         // data buffer (owned; allocated 1024 bytes larger than nMemorySize)
    int32_t nMemorySize;      // usable size of pMemory
    int32_t nImageSize;       // bytes of data held
    int32_t nLines;           // page lines held
    int32_t nFirstLines;      // lines of the first strip put in
    int32_t nHeightPos;       // offset in the data of the frame header's 16-bit height
    JPGCropNode* pNext;
};

// Crop context: a page held between streaming conversion calls, as a list of strip nodes.
struct JPGCrop {
    JPGCropNode* pFirst;
    int32_t nIsJpeg;          // 1: the nodes hold JFIF data; 0: raw lines
    int32_t nDirectOut;       // 1: stored JPEG may be handed out as it is
    int32_t nChannels;        // bytes per pixel (1, 3, 4)
    int32_t nDepth;           // bits per sample (8)
    int32_t nChannelSeq;
    int32_t nResolutionX;
    int32_t nResolutionY;
    int32_t nImageWidth;
    int32_t nImageHeight;     // lines received so far
    int32_t nImageWidthStep;  // bytes per raw line
    int32_t nImageStripNum;   // number of nodes
    int32_t nOutTop;          // output range, set by the output functions
    int32_t nOutLeft;
    int32_t nOutRight;
    int32_t nOutBottom;
    int32_t nOutWidth;
    int32_t nOutHeight;
    int32_t nOutBytesPerLine;
    int32_t nNowPosOfImage;   // next page line to be handed out
    uint8_t* pLineBuffer;     // raw lines waiting to be compressed
    int32_t nLineBufferLines;
    int32_t nLineBufferCapacity;
};

// Allocator of every library buffer, including those handed to callers (not cleared). Null on failure.
void* AllocateGlobalMemory(uint32_t size);
void* AllocateMemory(uint32_t size);
// Frees a block of the allocator; null does nothing. Returns 0.
int32_t FreeGlobalMemory(void* p);
int32_t FreeMemory(void* p);

// Usage accounting, kept while debug mask bit JPG_DEBUG_MEMORY_USAGE is set (each block counts size + 12).
void MemoryUsage_Add(uint32_t size, void* p);
void MemoryUsage_Remove(void* p);
void MemoryUsage_Clear();
uint32_t MemoryUsage_Current();
uint32_t MemoryUsage_Maximum();

// Fault injection for tests of low-memory paths: while set, an allocation for which the hook returns
// true fails. Null removes it.
using JpgAllocationFault = bool (*)(uint32_t size);
void jpgSetAllocationFault(JpgAllocationFault hook);

// Maps a message code of the own codec to a result code and writes the status. Null status: -4003.
int32_t jpgMsgToResult(int32_t nMsg, int32_t* pStatus);

// Run-IJL flag: 1 at load; while 1 the encoder, the decoder and the crop contexts try the platform codec
// first. Cleared for the rest of the process after the platform codec's first exception; never set again.
bool jpgIsRunIntelJpeg();
void jpgClearRunIntelJpeg();

// Per-id reset of the platform bridge (id, or -1 for every id). The bridge registers it when it starts;
// jpgReset calls jpgCallBridgeReset, which does nothing while no bridge is registered.
using JpgBridgeReset = void (*)(int32_t nImageId);
void jpgSetBridgeReset(JpgBridgeReset reset);
void jpgCallBridgeReset(int32_t nImageId);
