// Own-codec wrappers and page conversions; pages pass in 128-line chunks, so little is held decoded.
#include "lld/jpeg/JPGJpeg.h"

#include <cstddef>
#include <cstring>

#include "lld/jpeg/JPGCommon.h"
#include "lld/jpeg/JPGDebugLog.h"
#include "lld/jpeg/JPGJpegLib.h"
#include "lld/jpeg/Public.h"

namespace {

constexpr int32_t kChunkLines = 128;
constexpr int32_t kDecodeStep = 16;        // the strip decoder takes multiples of 16 lines
// GetDecoded holds at most one run of 128 lines plus up to 15 lines decoded beyond it, because a
// request is rounded up to a multiple of 16. 128 + 16 = 144 lines cover that, so a change to
// either constant has to keep this bound.
constexpr int32_t kHoldLines = kChunkLines + kDecodeStep;
constexpr int32_t kMaxWidth = 65535;
constexpr uint64_t kJFIFSlack = 4000000;   // room behind every JFIF the library hands out
// The allocators take 32-bit sizes, so a larger 64-bit size has to be refused before the cast.
// Otherwise 4294967300 would become 4 and the writes would run far past the block.
constexpr uint64_t kMaxAllocation = 0xFFFFFFFFu;
// AllocateRawStrip does not try AllocateMemory above this size but shortens the strip. With 7440
// bytes per line (2480 pixels of 3 bytes) that leaves room for 4510 lines, spare lines included.
constexpr uint64_t kRawStripTryLimit = 33554432;
constexpr int32_t kShortenLines = 512;
constexpr int32_t kShortenFloor = 2048;
constexpr int32_t kRawStripSpareLines = 16;
// jpgEncoder reads 44 as 0x2C: bits 4..6 hold selector 2, which becomes sampling code 16, and the
// low four bits hold 12, which gives quality 20 + 78 * 12 / 15 = 82 in integer arithmetic.
constexpr uint8_t kInPlaceQuality = 44;
// Multiplied by the vertical resolution to split short pages from long ones: at 300 lines per unit
// the border is 9600 lines, and a page of exactly 9600 already counts as long.
constexpr int32_t kInPlaceInches = 32;

struct Outcome {
    // The exported functions return result and store status through pStatus. Since ok() looks at
    // result alone, a status can accompany a success, as JPG_STATUS_MORE_STRIPS does.
    int32_t result;
    int32_t status;
    bool ok() const { return result == JPG_OK; }
};

constexpr Outcome kDone{JPG_OK, JPG_STATUS_NONE};

// A codec failure of a conversion. Damaged entropy data is not a failure of a strip decode, but a
// conversion cannot continue a page whose decoder was released.
Outcome CodecFailure(int32_t msg)
{
    int32_t status = JPG_STATUS_NONE;
    const int32_t result = jpgMsgToResult(msg, &status);
    // Callers come here with a message other than JPGMsg_Ok, so a JPG_OK from the mapping must not
    // pass through: their ok() test would let the conversion run on with lines that were not
    // produced.
    if (result == JPG_OK) {
        return {JPG_ERR_FAILED, JPG_STATUS_BAD_VALUE};
    }
    return {result, status};
}

// Keeps the mapping as it is, including a success for a message that is not JPGMsg_Ok. jpgDecoder
// relies on this to return a strip with damaged data; where that is not wanted, the caller adds
// its own test and uses CodecFailure.
Outcome FromMsg(int32_t msg)
{
    int32_t status = JPG_STATUS_NONE;
    const int32_t result = jpgMsgToResult(msg, &status);
    return {result, status};
}

// For v >= 0: RoundUp(104, 16) = 119 / 16 * 16 = 112, while a multiple such as 112 stays 112.
int32_t RoundUp(int32_t v, int32_t step) { return (v + step - 1) / step * step; }

int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }

// Densities of a JFIF are 16-bit; a negative value means none.
int32_t Density(int32_t v) { return v < 0 ? 0 : (v > 65535 ? 65535 : v); }

// A buffer of the library allocator, freed unless released to a caller.
class OwnedBuffer {
public:
    OwnedBuffer() = default;
    ~OwnedBuffer() { FreeMemory(p_); }
    OwnedBuffer(const OwnedBuffer&) = delete;
    OwnedBuffer& operator=(const OwnedBuffer&) = delete;
    // Frees what is held before taking p over, so p must not be the pointer already held.
    // Afterwards this object is the owner and p must not be freed elsewhere.
    void Reset(uint8_t* p)
    {
        FreeMemory(p_);
        p_ = p;
    }
    // Gives up ownership without freeing. The conversions call it as their last step, so that an
    // early return on an error still frees the output through the destructor.
    uint8_t* Release()
    {
        uint8_t* p = p_;
        p_ = nullptr;
        return p;
    }
    uint8_t* get() const { return p_; }

private:
    uint8_t* p_ = nullptr;
};

// For buffers that go out to the caller. The size is checked in 64 bits before the cast, and a
// size that does not fit gives null, which callers treat like any failed allocation.
uint8_t* AllocateExt(uint64_t size)
{
    return size > kMaxAllocation ? nullptr : static_cast<uint8_t*>(jpgAllocateRetryExt(static_cast<uint32_t>(size)));
}

// The counterpart for internal buffers, meaning the hold buffer and the copy of a JPEG source. It
// has the same size rule and the same null on failure.
uint8_t* AllocateWork(uint64_t size)
{
    return size > kMaxAllocation ? nullptr : static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(size)));
}

// An own-codec id, released when it goes out of scope.
class CodecId {
public:
    CodecId() = default;
    ~CodecId() { Reset(); }
    CodecId(const CodecId&) = delete;
    CodecId& operator=(const CodecId&) = delete;
    // The codec calls take the address because they store the id they hand out there. An object
    // whose id is 0 holds nothing and can start a new encoder or decoder.
    int32_t* ptr() { return &id_; }
    int32_t value() const { return id_; }
    void Reset()
    {
        // Skips an object that holds no id. Nothing here sets id_ to 0; that is left to
        // LWJPGResetJpeg, which gets the address.
        if (id_ != 0) {
            LWJPGResetJpeg(&id_);
        }
    }

private:
    int32_t id_ = 0;
};

// Resets an id that this thread holds in both back-ends: the platform bridge first, while the own
// codec's in-use flag still keeps the id from being handed to another thread.
void ResetBothBackEnds(int32_t* id)
{
    if (*id != 0) {
        jpgCallBridgeReset(*id);
        LWJPGResetJpeg(id);
    }
}

// Sampling selector of a quality code (bits 4..6) to the own codec's sampling code; 255 = invalid.
int32_t SamplingCode(int32_t selector)
{
    switch (selector) {
    case 0: return 32;
    case 1: return 0;
    case 2: return 16;
    case 3: return 48;
    default: return 255;
    }
}

struct CropQuality {
    int32_t sampling;    // 255: invalid
    int32_t quality;
    int32_t mcuHeight;   // lines of one MCU row of the output
};

// The crop functions' reading of a quality code. The MCU height follows the vertical factor of the
// sampling code (bit 0x10), which selectors 2 and 3 both double; gray output has 8-line MCUs.
CropQuality DecodeCropQuality(int32_t code, bool gray)
{
    // Bits 0..3 hold the quality step and bits 4..6 the selector. Codes with bit 0x40 are refused,
    // which leaves selectors 0..3; bit 0x80 is accepted and ignored, so 0x80 reads like 0x00. The
    // invalid result carries sampling 255, which the callers test before use.
    if (code < 0 || code > 255 || (code & 0x40) != 0) {
        return {255, 0, 8};
    }
    const int32_t sampling = SamplingCode((code >> 4) & 7);
    const int32_t mcuHeight = !gray && (sampling & 0x10) != 0 ? 16 : 8;
    // Steps 0..15 give quality 25..100, so step 12 means 85 here. jpgEncoder maps the same four
    // bits to another scale, where step 12 means 82; the two readings are not interchangeable.
    return {sampling, 25 + 5 * (code & 15), mcuHeight};
}

// Bytes per pixel, channel sequence and the byte positions of R, G, B in a pixel.
struct PixelFormat {
    int32_t bytes = 1;
    int32_t seq = 0;
    int32_t pos[4] = {};
};

bool SequenceFits(int32_t bytes, int32_t seq)
{
    // Sequences 2, 4 and 5 need a fourth byte, so 3-byte pixels accept 0, 1 and 3 only. Gray
    // callers pass 0, because a gray pixel has no channel order.
    if (seq < 0 || seq > 5) {
        return false;
    }
    return bytes != 3 || (seq != 2 && seq != 4 && seq != 5);
}

Outcome MakeFormat(int32_t bytes, int32_t seq, PixelFormat* f)
{
    // Gray drops the requested sequence, so one-byte formats compare and convert alike whatever
    // the caller asked for. The fields are set before the result is known; after a failure the
    // format must not be used.
    f->bytes = bytes;
    f->seq = bytes == 1 ? 0 : seq;
    const Outcome o = FromMsg(jpgGetRGBChannelSequence(f->pos, bytes, f->seq));
    if (!o.ok()) {
        JPG_LOG(1, "[%s:%d] %s Error!!Jpeg failed: Out=%d, Status=%d\n", o.result, o.status);
    }
    return o;
}

bool SameColourBytes(const PixelFormat& a, const PixelFormat& b)
{
    // The fourth byte of 4-byte pixels does not take part. If the colour positions agree,
    // SecondPass copies whole lines, and the input's fourth byte then goes along.
    return a.bytes == b.bytes && (a.bytes == 1 || (a.pos[0] == b.pos[0] && a.pos[1] == b.pos[1] && a.pos[2] == b.pos[2]));
}

// One piece of a page: a JFIF, or raw lines.
struct Piece {
    // Points into memory owned elsewhere: the caller's page, the in-place copy or a node. That
    // memory has to outlive the InputLines that reads it.
    const uint8_t* data = nullptr;
    uint32_t size = 0;      // JFIF bytes
    int32_t lines = 0;      // 0: as the JFIF states (a page in memory)
    int32_t stride = 0;     // raw bytes per line
};

// Walks the pieces of a page in order: the one piece of a page in memory, or the nodes of a crop
// context from a given node on. Every node is checked before its data is touched.
class PieceCursor {
public:
    // Copies the piece and hands it out once. Since node_ stays null, a second Next ends in the
    // bad-value error, so reading past the end of a page in memory is reported and does not repeat
    // the page.
    static PieceCursor Single(const Piece& piece)
    {
        PieceCursor c;
        c.single_ = piece;
        c.haveSingle_ = true;
        return c;
    }
    static PieceCursor Nodes(const JPGCropNode* node, bool jpeg, int32_t widthStep)
    {
        PieceCursor c;
        c.node_ = node;
        c.jpeg_ = jpeg;
        c.widthStep_ = widthStep;
        return c;
    }
    // The caller must test the outcome before using *out, which is left unchanged on an error. A
    // list that ends before the requested lines are delivered is an error too, not a quiet end.
    Outcome Next(Piece* out)
    {
        if (haveSingle_) {
            haveSingle_ = false;
            *out = single_;
            return kDone;
        }
        const JPGCropNode* node = node_;
        if (!node) {
            JPG_LOG(1, "[%s:%d] %s Error!!Telmora Jpeg failed: Out=%d, Status=%d\n", JPG_ERR_BAD_VALUE,
                    JPG_STATUS_BAD_VALUE);
            return {JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE};
        }
        node_ = node->pNext;
        // nImageSize is the used part of the node's memory and may not exceed nMemorySize.
        // Checking it here lets the readers rely on the size without testing it again.
        const bool sizesOk = node->pMemory && node->nLines >= 1 && node->nImageSize >= 1 &&
                             node->nImageSize <= node->nMemorySize;
        // A raw node has to hold all the lines it claims: 100 lines at a step of 7500 need
        // nImageSize >= 750000. The product is taken in 64 bits, so large values cannot wrap to a
        // small one. JPEG nodes state their own layout, so the step does not matter.
        const bool rawOk = jpeg_ || int64_t{node->nLines} * widthStep_ <= node->nImageSize;
        if (!sizesOk || !rawOk) {
            JPG_LOG(1, "[%s:%d] %s Error!!Wrong strip node: nLines=%d, nImageSize=%d, nMemorySize=%d\n",
                    node->nLines, node->nImageSize, node->nMemorySize);
            return {JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE};
        }
        out->data = node->pMemory;
        out->size = static_cast<uint32_t>(node->nImageSize);
        out->lines = node->nLines;
        out->stride = widthStep_;
        return kDone;
    }

private:
    Piece single_;
    bool haveSingle_ = false;
    const JPGCropNode* node_ = nullptr;
    bool jpeg_ = false;
    int32_t widthStep_ = 0;
};

struct JpegInfo {
    int32_t bits = 0, width = 0, height = 0, xRes = 0, yRes = 0;
};

// Input lines of a page, handed out in increasing runs of at most 128 contiguous lines. Raw pieces are
// read where they lie; JPEG pieces are decoded from their first line into a hold buffer that keeps the
// lines decoded ahead of the run (the decoder works in 16-line steps). A run that crosses into the next
// piece is gathered in the hold buffer.
class InputLines {
public:
    // firstLine is the page line at which the first piece begins, not the first line wanted. A
    // JPEG piece has to be decoded from its own start, so CropStrip passes nodeStart, and the
    // lines up to the wanted one are decoded and dropped.
    InputLines(PieceCursor cursor, bool jpeg, int32_t firstLine)
        : cursor_(cursor), jpeg_(jpeg), pieceStart_(firstLine), holdStart_(firstLine), holdEnd_(firstLine)
    {
    }
    InputLines(const InputLines&) = delete;
    InputLines& operator=(const InputLines&) = delete;

    // Loads the first piece; for JPEG its frame as the JFIF states it.
    Outcome Open(JpegInfo* info)
    {
        // Needed when the format is not known before the JFIF is read. NextPiece then runs with
        // width_ and format_ unset and skips the comparison with them. Without Open, the first Get
        // loads the piece, and with the format set by then the comparison takes place.
        const Outcome o = NextPiece();
        if (o.ok() && info) {
            *info = info_;
        }
        return o;
    }

    // The format the lines are wanted in; JPEG pieces must match it.
    void SetFormat(int32_t width, const PixelFormat& format)
    {
        // Has to come before the first Get: the hold buffer is allocated once from holdStride_ and
        // is not resized later.
        width_ = width;
        format_ = format;
        holdStride_ = width * format.bytes;
    }

    // Asks for n <= 128, and y must not go back, because earlier lines have been dropped or their
    // piece left behind. *lines may point into the hold buffer, so it is valid only until the next
    // Get; *stride may differ between calls.
    Outcome Get(int32_t y, int32_t n, const uint8_t** lines, int32_t* stride)
    {
        return jpeg_ ? GetDecoded(y, n, lines, stride) : GetRaw(y, n, lines, stride);
    }

private:
    Outcome NextPiece()
    {
        // Moves the page position behind the piece that is being left. piece_.lines must still
        // describe the old piece here, so this comes before the cursor overwrites it.
        if (havePiece_) {
            pieceStart_ += piece_.lines;
        }
        // Releases the decoder of the piece that is finished before another one is opened, so at
        // most one codec id is held for input however many nodes a strip spans.
        decoder_.Reset();
        Outcome o = cursor_.Next(&piece_);
        if (!o.ok()) {
            return o;
        }
        havePiece_ = true;
        pieceDecoded_ = 0;
        if (!jpeg_) {
            return kDone;
        }
        JpegInfo& i = info_;
        const int32_t msg = LWJPGWriteJFIF(decoder_.ptr(), piece_.data, piece_.size, 0, &i.bits, &i.width, &i.height,
                                           &i.xRes, &i.yRes, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (msg != JPGMsg_Ok) {
            o = CodecFailure(msg);
            JPG_LOG(1, "[%s:%d] %s Error!!Jpeg failed: ImageId=%d, Out=%d, Status=%d\n", decoder_.value(), o.result,
                    o.status);
            return o;
        }
        // A page in memory comes without a line count. Taking it from the frame makes the height
        // comparison below hold trivially and gives GetDecoded its limit.
        if (piece_.lines == 0) {
            piece_.lines = i.height;
        }
        // A stored piece must be the JFIF its node describes: the hold buffer is sized from the record.
        const bool bitsMatch = format_.bytes == 0 || (format_.bytes == 1 ? i.bits == 8 : i.bits == 24);
        if (i.height != piece_.lines || (width_ > 0 && i.width != width_) || !bitsMatch || i.height < 1) {
            JPG_LOG(1, "[%s:%d] %s Error!!Jpeg strip does not match its node: nWidth=%d, nHeight=%d, nLines=%d\n",
                    i.width, i.height, piece_.lines);
            return {JPG_ERR_FAILED, JPG_STATUS_BAD_VALUE};
        }
        return kDone;
    }

    Outcome EnsureHold(int32_t lines)
    {
        // The first call fixes the size. This works because jpeg_ does not change during the
        // object's life, so one object asks either for 128 lines (raw) or for 144 (JPEG), not for
        // both.
        if (hold_.get()) {
            return kDone;
        }
        // Multiplied in 64 bits and limited by AllocateWork. For a page of 2480 pixels of 3 bytes,
        // 144 lines take 2480 * 3 * 144 = 1071360 bytes.
        const uint64_t size = uint64_t(holdStride_) * static_cast<uint64_t>(lines);
        hold_.Reset(AllocateWork(size));
        if (!hold_.get()) {
            JPG_LOG(1, "[%s:%d] %s Error!!Memory allocated failed, size=%u\n", static_cast<uint32_t>(size));
            return {JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED};
        }
        // The decoder writes only the colour bytes of 4-byte pixels; the fourth stays defined.
        std::memset(hold_.get(), 0, size);
        return kDone;
    }

    Outcome GetRaw(int32_t y, int32_t n, const uint8_t** lines, int32_t* stride)
    {
        const int32_t lineBytes = width_ * format_.bytes;
        int32_t gathered = 0;
        while (gathered < n) {
            const int32_t line = y + gathered;
            // Loops rather than tests once, since a piece may end before the wanted line.
            // NextPiece advances pieceStart_, so line stays a page line and needs no change.
            while (!havePiece_ || line >= pieceStart_ + piece_.lines) {
                const Outcome o = NextPiece();
                if (!o.ok()) {
                    return o;
                }
            }
            const int32_t offset = line - pieceStart_;
            const uint8_t* src = piece_.data + static_cast<ptrdiff_t>(offset) * piece_.stride;
            const int32_t available = piece_.lines - offset;
            // The usual case: the whole run lies in one piece and is returned where it lies, with
            // the piece's own stride and without a copy. Once something has been gathered this is
            // no longer possible, as the lines must be contiguous.
            if (gathered == 0 && available >= n) {
                *lines = src;
                *stride = piece_.stride;
                return kDone;
            }
            const Outcome o = EnsureHold(kChunkLines);
            if (!o.ok()) {
                return o;
            }
            const int32_t take = Min(available, n - gathered);
            // Copies line by line because the strides differ: the piece may have padding behind
            // its pixels, while the hold buffer is packed.
            for (int32_t k = 0; k < take; ++k) {
                std::memcpy(hold_.get() + static_cast<ptrdiff_t>(gathered + k) * holdStride_,
                            src + static_cast<ptrdiff_t>(k) * piece_.stride, static_cast<size_t>(lineBytes));
            }
            gathered += take;
        }
        *lines = hold_.get();
        *stride = holdStride_;
        return kDone;
    }

    void DropBefore(int32_t y)
    {
        // y can lie beyond all held lines when a strip starts in the middle of a JPEG piece.
        // Limiting it to holdEnd_ then empties the buffer without skipping page lines, so holdEnd_
        // keeps matching the decoder's position.
        const int32_t keepFrom = Min(y, holdEnd_);
        if (keepFrom <= holdStart_) {
            return;
        }
        const ptrdiff_t shift = static_cast<ptrdiff_t>(keepFrom - holdStart_) * holdStride_;
        // The remaining lines move to the front of the buffer, so the line at holdStart_ is found
        // at offset 0. Old and new place can overlap, which memcpy does not allow.
        std::memmove(hold_.get(), hold_.get() + shift, static_cast<size_t>(holdEnd_ - keepFrom) * holdStride_);
        holdStart_ = keepFrom;
    }

    Outcome GetDecoded(int32_t y, int32_t n, const uint8_t** lines, int32_t* stride)
    {
        Outcome o = EnsureHold(kHoldLines);
        if (!o.ok()) {
            return o;
        }
        // Each round decodes the next part behind holdEnd_. Dropping first is what keeps the
        // buffer within 144 lines, and it also discards lines before y that had to be decoded
        // merely to get there.
        while (holdEnd_ < y + n) {
            DropBefore(y);
            // pieceDecoded_ counts from the piece's first line, holdEnd_ from the page's. Held
            // lines stay when the piece changes, so a run can consist of the end of one JFIF and
            // the start of the next.
            if (!havePiece_ || pieceDecoded_ >= piece_.lines) {
                o = NextPiece();
                if (!o.ok()) {
                    return o;
                }
            }
            const int32_t want = Min(y + n - holdEnd_, kChunkLines);
            // Requests stay multiples of 16 until the last one of a piece, which takes what is
            // left. So pieceDecoded_ is itself a multiple of 16 whenever more lines follow.
            const int32_t count = Min(RoundUp(want, kDecodeStep), piece_.lines - pieceDecoded_);
            uint8_t* dst = hold_.get() + static_cast<ptrdiff_t>(holdEnd_ - holdStart_) * holdStride_;
            JPG_LOG(3, "[%s:%d] %s Read input strip image, nPosY=%d, nStripLines=%d\n", pieceStart_ + pieceDecoded_,
                    count);
            const int32_t msg = LWJPGJpegDecoderStrip(decoder_.ptr(), dst, format_.bytes * 8,
                                                      static_cast<uint32_t>(format_.seq), pieceDecoded_, count,
                                                      holdStride_);
            // Damaged entropy data ends the conversion here, unlike in jpgDecoder, which passes
            // such a strip on to its caller.
            if (msg != JPGMsg_Ok) {
                o = CodecFailure(msg);
                JPG_LOG(1, "[%s:%d] %s Error!!Jpeg failed: ImageId=%d, Out=%d, Status=%d\n", decoder_.value(),
                        o.result, o.status);
                return o;
            }
            pieceDecoded_ += count;
            holdEnd_ += count;
        }
        // The last round may have decoded across y, or no round was needed at all. This brings
        // line y to the start of the buffer, which the returned pointer relies on.
        DropBefore(y);
        *lines = hold_.get();
        *stride = holdStride_;
        return kDone;
    }

    PieceCursor cursor_;
    bool jpeg_;
    Piece piece_;
    bool havePiece_ = false;
    int32_t pieceStart_;          // page line of the piece's first line
    int32_t pieceDecoded_ = 0;    // JPEG: lines of the piece decoded so far
    JpegInfo info_;
    CodecId decoder_;
    int32_t width_ = 0;
    PixelFormat format_{0, 0, {}};
    OwnedBuffer hold_;
    int32_t holdStride_ = 0;
    int32_t holdStart_;           // page line of the first held line
    int32_t holdEnd_;             // page line behind the last held line
};

// Where the lines of the second pass go.
struct PassOutput {
    bool jpeg = false;
    // Borrowed like the raw buffer: CropWhole and CropStrip own both, so they are released there
    // if the pass fails.
    CodecId* encoder = nullptr;   // JPEG
    uint32_t jfifSize = 0;        // JPEG, after the last chunk
    uint8_t* buffer = nullptr;    // raw
    int32_t bytesPerLine = 0;     // raw
    PixelFormat format;           // raw
};

void MovePixels(const uint8_t* src, const PixelFormat& in, uint8_t* dst, const PixelFormat& out, int32_t width)
{
    // Writes the three colour bytes and leaves the fourth byte of a 4-byte output untouched, which
    // is why the callers zero such a buffer beforehand. pos decides the order, so a change from 3
    // to 4 bytes or back needs no separate case.
    for (int32_t x = 0; x < width; ++x) {
        const uint8_t* s = src + static_cast<ptrdiff_t>(x) * in.bytes;
        uint8_t* d = dst + static_cast<ptrdiff_t>(x) * out.bytes;
        d[out.pos[0]] = s[in.pos[0]];
        d[out.pos[1]] = s[in.pos[1]];
        d[out.pos[2]] = s[in.pos[2]];
    }
}

// Produces output lines [start, end) of the page in chunks of 128 lines (fewer for the last).
Outcome SecondPass(InputLines& input, const PixelFormat& in, int32_t width, int32_t start, int32_t end, PassOutput* out)
{
    // Gray pages have one byte per pixel on both sides and so take the copy path; MovePixels,
    // which touches three bytes, runs between colour formats only.
    const bool copyLines = !out->jpeg && SameColourBytes(in, out->format);
    for (int32_t y = start; y < end;) {
        const int32_t chunk = Min(kChunkLines, end - y);
        const uint8_t* lines = nullptr;
        int32_t stride = 0;
        // Chunks follow each other without gaps from start on, which meets Get's rule that y does
        // not go back. A chunk of at most 128 lines meets its size limit.
        Outcome o = input.Get(y, chunk, &lines, &stride);
        if (!o.ok()) {
            return o;
        }
        if (out->jpeg) {
            // The encoder was set up for end - start lines, so its line numbers count from the
            // strip's first line and not from the page's. jfifSize is of use after the last chunk
            // only.
            const int32_t msg = LWJPGWriteStrip(out->encoder->ptr(), lines, y - start, chunk, stride, &out->jfifSize);
            if (msg != JPGMsg_Ok) {
                o = CodecFailure(msg);
                JPG_LOG(1, "[%s:%d] %s Error!!Jpeg failed: ImageId=%d, Out=%d, Status=%d\n", out->encoder->value(),
                        o.result, o.status);
                return o;
            }
        } else {
            for (int32_t k = 0; k < chunk; ++k) {
                const uint8_t* src = lines + static_cast<ptrdiff_t>(k) * stride;
                uint8_t* dst = out->buffer + static_cast<ptrdiff_t>(y - start + k) * out->bytesPerLine;
                if (copyLines) {
                    std::memcpy(dst, src, static_cast<size_t>(width) * in.bytes);
                } else {
                    MovePixels(src, in, dst, out->format, width);
                }
            }
        }
        y += chunk;
    }
    return kDone;
}

// Copies the finished JFIF of the encoder into a buffer of its size + 4,000,000 bytes, or into the
// caller's buffer of the given capacity.
Outcome TakeJFIF(CodecId* encoder, uint32_t jfifSize, uint8_t* target, uint64_t capacity, OwnedBuffer* allocated)
{
    // The chunks may all have been accepted and still no JFIF be finished. A size of 0 is
    // therefore an error and not an empty result.
    if (jfifSize == 0) {
        JPG_LOG(1, "[%s:%d] %s Error!!Wrong JFIF size=%d\n", 0);
        return {JPG_ERR_GENERAL, JPG_STATUS_BAD_VALUE};
    }
    if (target) {
        // Tested before the codec writes, so a JFIF that is too large leaves the caller's buffer
        // as it was. For an in-place JPEG source of 500000 bytes a result of 500001 is refused.
        if (jfifSize > capacity) {
            JPG_LOG(1, "[%s:%d] %s Error!!Output does not fit the source buffer: size=%u\n", jfifSize);
            return {JPG_ERR_ILLEGAL_BUFFER, JPG_STATUS_ILLEGAL_INPUT};
        }
    } else {
        capacity = uint64_t{jfifSize} + kJFIFSlack;
        allocated->Reset(AllocateExt(capacity));
        if (!allocated->get()) {
            JPG_LOG(1, "[%s:%d] %s Error!!Memory allocated failed, size=%u\n", static_cast<uint32_t>(capacity));
            return {JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED};
        }
        target = allocated->get();
    }
    // An in-place raw page can have a capacity above 32 bits (stride times height). The room
    // passed on is cut to the largest 32-bit value, since a plain cast could turn it into a small
    // number.
    const uint32_t room = capacity > kMaxAllocation ? static_cast<uint32_t>(kMaxAllocation) : static_cast<uint32_t>(capacity);
    const int32_t msg = LWJPGReadJFIF(encoder->ptr(), target, room);
    if (msg != JPGMsg_Ok) {
        const Outcome o = CodecFailure(msg);
        JPG_LOG(1, "[%s:%d] %s Error!!Jpeg failed: ImageId=%d, Out=%d, Status=%d\n", encoder->value(), o.result,
                o.status);
        return o;
    }
    return kDone;
}

Outcome StartEncoder(CodecId* encoder, const CropQuality& q, const PixelFormat& in, int32_t width, int32_t height,
                     int32_t xRes, int32_t yRes)
{
    // Assigns the id into encoder. The height is fixed here, so the caller must know the exact
    // number of lines first. The resolutions are clamped to 0..65535 on the way.
    const int32_t msg = LWJPGJpegEncoder(encoder->ptr(), 0, q.sampling, q.quality, in.bytes * 8, in.seq, width, height,
                                         Density(xRes), Density(yRes));
    if (msg != JPGMsg_Ok) {
        const Outcome o = CodecFailure(msg);
        JPG_LOG(1, "[%s:%d] %s Error!!Jpeg failed: ImageId=%d, Out=%d, Status=%d\n", encoder->value(), o.result,
                o.status);
        return o;
    }
    return kDone;
}

// ---- JPGTLJpegCrop ----

struct CropArgs {
    // The depth, sequence, size, stride and resolution describe raw input. For JPEG input
    // CropWhole takes these values from the JFIF and ignores what the caller passed.
    int32_t bits;
    uint32_t jpegSize;
    bool inJpeg;
    const uint8_t* src;
    int32_t seq;
    int32_t width, height, stride, xRes, yRes;
    bool outJpeg;
    int32_t quality;
    uint8_t** des;
    int32_t desSeq;
};

struct CropResult {
    uint32_t jpegSize = 0;
    int32_t width = 0, height = 0, bytesPerLine = 0;
};

// Raw output layout of a page conversion from the requested sequence.
bool WholePageOutput(int32_t inBytes, int32_t desSeq, int32_t* bytes, int32_t* seq)
{
    // Gray stays gray, but the requested sequence must still be in 0..5 for the call to succeed.
    if (inBytes == 1) {
        *bytes = 1;
        *seq = 0;
        return desSeq >= 0 && desSeq <= 5;
    }
    // Indexed by sequence; entry 0 is not read, since 0 keeps the input's pixel size. So 4-byte
    // input gives 4 bytes for sequence 0 but 3 bytes for sequence 1.
    static constexpr int32_t kBytes[] = {0, 3, 4, 3, 4, 4};
    if (desSeq < 0 || desSeq > 5) {
        return false;
    }
    *bytes = desSeq == 0 ? inBytes : kBytes[desSeq];
    *seq = desSeq;
    return true;
}

Outcome CropWhole(const CropArgs& a, CropResult* r)
{
    const Outcome nullPointer{JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER};
    if (!a.src || !a.des) {
        JPG_LOG(1, "[%s:%d] %s Error!!Telmora Jpeg failed: Out=%d, Status=%d\n", nullPointer.result, nullPointer.status);
        return nullPointer;
    }
    // The caller asks for in-place work by passing the source pointer as the output pointer. Any
    // other pointer that is not null is refused, since its size is not known and replacing it
    // would lose it.
    const bool inPlace = *a.des != nullptr && *a.des == a.src;
    if (*a.des && !inPlace) {
        JPG_LOG(1, "[%s:%d] %s Error!!Illegal output buffer: pDes=%p\n", static_cast<void*>(*a.des));
        return {JPG_ERR_ILLEGAL_BUFFER, JPG_STATUS_ILLEGAL_INPUT};
    }
    if (a.inJpeg && a.jpegSize == 0) {
        JPG_LOG(1, "[%s:%d] %s Error!!Telmora Jpeg failed: Out=%d, Status=%d\n", JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
        return {JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE};
    }
    int32_t inBytes = 0;
    int32_t inSeq = 0;
    if (!a.inJpeg) {
        if (a.bits != 8 && a.bits != 24 && a.bits != 32) {
            JPG_LOG(1, "[%s:%d] %s Error!!Telmora Jpeg unsupported: Out=%d, Status=%d\n", JPG_ERR_UNSUPPORTED,
                    JPG_STATUS_BAD_DEPTH);
            return {JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_DEPTH};
        }
        // The line must hold its pixels: a width of 2480 at 24 bits needs a stride of at least
        // 7440. The 64-bit product avoids overflow at large values. The line limit of JPEG output
        // is tested later, as raw output does not have it.
        if (a.width < 1 || a.width > kMaxWidth || a.height < 1 ||
            int64_t{a.stride} < int64_t{a.bits} * a.width / 8) {
            JPG_LOG(1, "[%s:%d] %s Error!!Telmora Jpeg failed: Out=%d, Status=%d\n", JPG_ERR_BAD_VALUE,
                    JPG_STATUS_BAD_VALUE);
            return {JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE};
        }
        inBytes = a.bits / 8;
        inSeq = inBytes == 1 ? 0 : a.seq;
        if (!SequenceFits(inBytes, inSeq)) {
            JPG_LOG(1, "[%s:%d] %s Error!!Jpeg failed: Out=%d, Status=%d\n", JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE);
            return {JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE};
        }
    }

    // In place: the source is read from a copy and the output written over it.
    OwnedBuffer inputCopy;
    const uint8_t* src = a.src;
    uint32_t jpegSize = a.jpegSize;
    bool inJpeg = a.inJpeg;
    uint64_t inPlaceCapacity = 0;
    if (inPlace && a.inJpeg) {
        // For an in-place JPEG the JFIF size is the only known size of the buffer, so whatever is
        // written back, JPEG or raw, has to fit into that many bytes.
        inPlaceCapacity = a.jpegSize;
        inputCopy.Reset(AllocateWork(uint64_t{a.jpegSize} + kJFIFSlack));
        if (!inputCopy.get()) {
            JPG_LOG(1, "[%s:%d] %s Error!!Memory allocated failed, size=%u\n", a.jpegSize);
            return {JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED};
        }
        std::memcpy(inputCopy.get(), a.src, a.jpegSize);
        src = inputCopy.get();
    } else if (inPlace) {
        // A raw source buffer is known to hold stride times height bytes, padding included. Packed
        // output can use that padding: 10 bytes of it per line add up to 10 * height bytes of
        // room.
        inPlaceCapacity = uint64_t(a.stride) * static_cast<uint64_t>(a.height);
        // Compared by multiplication: a page without a resolution counts as long.
        const bool shortPage = int64_t{a.height} < int64_t{kInPlaceInches} * a.yRes;
        if (shortPage) {
            // A short page is copied raw, which keeps its pixels exact. If that allocation fails,
            // the code goes on with the JPEG route, so this null is not an error yet.
            auto* copy = inPlaceCapacity <= kMaxAllocation
                             ? static_cast<uint8_t*>(AllocateGlobalMemory(static_cast<uint32_t>(inPlaceCapacity)))
                             : nullptr;
            if (copy) {
                // Copies the pixels of each line and leaves out the padding, yet keeps the
                // caller's stride. The copy can thus be read with the same layout as the source.
                const size_t lineBytes = (static_cast<size_t>(a.bits) * a.width + 7) / 8;
                for (int32_t y = 0; y < a.height; ++y) {
                    std::memcpy(copy + static_cast<ptrdiff_t>(y) * a.stride,
                                a.src + static_cast<ptrdiff_t>(y) * a.stride, lineBytes);
                }
                // AllocateGlobalMemory and AllocateMemory are one allocator: FreeMemory releases either.
                inputCopy.Reset(copy);
                src = copy;
            } else {
                JPG_LOG(1, "[%s:%d] %s Warning!!Memory allocated failed, convert to Jpeg.\n");
            }
        }
        if (!inputCopy.get()) {
            JPG_LOG(2, "[%s:%d] %s Convert RAW image into Jpeg format.\n");
            uint8_t* temp = nullptr;
            int32_t status = JPG_STATUS_NONE;
            // Sequence 0 would code 3-byte pixels as untransformed RGB; the temporary is plain YCbCr.
            const int32_t seq = inBytes == 3 && inSeq == 0 ? 1 : inSeq;
            // This route saves memory at the cost of exact pixels, as the page goes through lossy
            // JPEG once. From here on jpegSize and inJpeg describe the temporary, while a.jpegSize
            // and a.inJpeg still describe what the caller passed.
            const int32_t res = jpgEncoder(kInPlaceQuality, 1, a.src, &temp, a.bits, seq, a.width, a.height, a.stride,
                                           a.xRes, a.yRes, &jpegSize, &status);
            if (res != JPG_OK) {
                JPG_LOG(1, "[%s:%d] %s Error!!Telmora Jpeg failed: Out=%d, Status=%d\n", res, status);
                return {res, status};
            }
            inputCopy.Reset(temp);
            src = temp;
            inJpeg = true;
        }
    }

    // The output layout is the caller's choice over the caller's input, however the input is held.
    const int32_t callerBytes = a.inJpeg ? 0 : inBytes;
    CropQuality q{0, 0, 8};

    // Reads src without copying it. inputCopy is declared earlier and so is destroyed later, which
    // keeps the memory valid as long as input exists.
    InputLines input(PieceCursor::Single(Piece{src, jpegSize, inJpeg ? 0 : a.height, a.stride}), inJpeg, 0);
    int32_t width = a.width, height = a.height, xRes = a.xRes, yRes = a.yRes;
    if (inJpeg) {
        JpegInfo info;
        Outcome o = input.Open(&info);
        if (!o.ok()) {
            return o;
        }
        // Everything below relies on these ranges, among them the int32 product width * outBytes,
        // which stays small with a width of at most 65535.
        if ((info.bits != 8 && info.bits != 24) || info.width < 1 || info.width > kMaxWidth || info.height < 1 ||
            info.height > 65535) {
            JPG_LOG(1, "[%s:%d] %s Error!!Not supported mode: nBitsPerPixel=%d\n", info.bits);
            return {JPG_ERR_UNSUPPORTED, JPG_STATUS_UNSUPPORTED};
        }
        width = info.width;
        height = info.height;
        xRes = info.xRes;
        yRes = info.yRes;
        inBytes = info.bits / 8;
        // Colour JPEG input is always requested from the decoder as 3-byte pixels in sequence 1;
        // any other order is produced on the output side.
        inSeq = inBytes == 1 ? 0 : 1;
    }
    if (a.outJpeg) {
        q = DecodeCropQuality(a.quality, inBytes == 1);
        if (q.sampling == 255 || q.quality < 1 || q.quality > 100) {
            JPG_LOG(1, "[%s:%d] %s Error!!Bad value: lLWJpgSampling=%d, lLWQuality=%d\n", q.sampling, q.quality);
            return {JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE};
        }
        if (height > kJPGMaxJpegLines) {
            JPG_LOG(1, "[%s:%d] %s Error!!Too many lines for Jpeg output: nHeight=%d\n", height);
            return {JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE};
        }
    }

    PixelFormat in;
    Outcome o = MakeFormat(inBytes, inSeq, &in);
    if (!o.ok()) {
        return o;
    }
    PassOutput out;
    out.jpeg = a.outJpeg;
    if (!a.outJpeg) {
        int32_t outBytes = 0, outSeq = 0;
        if (!WholePageOutput(callerBytes ? callerBytes : inBytes, a.desSeq, &outBytes, &outSeq)) {
            JPG_LOG(1, "[%s:%d] %s Error!!Jpeg failed: Out=%d, Status=%d\n", JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE);
            return {JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE};
        }
        // The input decides: one gray byte per pixel cannot fill colour positions, so the output
        // is gray as well.
        if (inBytes == 1) {
            outBytes = 1;
            outSeq = 0;
        }
        o = MakeFormat(outBytes, outSeq, &out.format);
        if (!o.ok()) {
            return o;
        }
        // Raw output is packed without padding, so it can be narrower than the source stride: 2480
        // pixels of 3 bytes give 7440 bytes per line.
        out.bytesPerLine = width * outBytes;
    }
    input.SetFormat(width, in);

    OwnedBuffer allocated;
    CodecId encoder;
    if (a.outJpeg) {
        o = StartEncoder(&encoder, q, in, width, height, xRes, yRes);
        if (!o.ok()) {
            return o;
        }
        out.encoder = &encoder;
    } else {
        const uint64_t size = uint64_t(out.bytesPerLine) * static_cast<uint64_t>(height);
        if (inPlace) {
            // The output may need more than the source held. A 24-bit page of 100 pixels without
            // padding has 300 bytes per line, while 4-byte output needs 400, so it is refused
            // before anything is overwritten.
            if (size > inPlaceCapacity) {
                JPG_LOG(1, "[%s:%d] %s Error!!Output does not fit the source buffer: size=%u\n",
                        static_cast<uint32_t>(size > kMaxAllocation ? kMaxAllocation : size));
                return {JPG_ERR_ILLEGAL_BUFFER, JPG_STATUS_ILLEGAL_INPUT};
            }
            out.buffer = *a.des;
        } else {
            allocated.Reset(AllocateExt(size));
            if (!allocated.get()) {
                JPG_LOG(1, "[%s:%d] %s Error!!Memory allocated failed, size=%u\n",
                        static_cast<uint32_t>(size > kMaxAllocation ? kMaxAllocation : size));
                return {JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED};
            }
            out.buffer = allocated.get();
        }
        // In place this clears the caller's source, which is possible only because the input is
        // read from inputCopy by now. Keep it after the copy has been made.
        if (out.format.bytes == 4 || jpgDebugCheckBuffers()) {
            std::memset(out.buffer, 0, size);
        }
    }

    o = SecondPass(input, in, width, 0, height, &out);
    // For JPEG output the target is touched only here, after the whole input has been read. In
    // place the JFIF goes into the source buffer; otherwise TakeJFIF allocates one into allocated.
    if (o.ok() && a.outJpeg) {
        o = TakeJFIF(&encoder, out.jfifSize, inPlace ? *a.des : nullptr, inPlaceCapacity, &allocated);
    }
    if (!o.ok()) {
        return o;
    }
    // Set as the last step, so after a failure *a.des is still null and allocated frees the
    // memory. In place the pointer already holds the result.
    if (!inPlace) {
        *a.des = allocated.Release();
    }
    r->width = width;
    r->height = height;
    r->jpegSize = a.outJpeg ? out.jfifSize : 0;
    r->bytesPerLine = a.outJpeg ? 0 : out.bytesPerLine;
    return kDone;
}

// ---- JPGTLJpegCropStrip ----

struct StripArgs {
    // Most lines wanted per strip. Below 1 it means no wish: the rest of the node for raw output,
    // kJPGMaxJpegLines as the bound for JPEG.
    int32_t lineLimit;
    bool inJpeg;
    JPGCrop* crop;
    bool outJpeg;
    int32_t quality;
    uint8_t** des;
    int32_t desSeq;
};

struct StripResult {
    uint32_t jpegSize = 0;
    int32_t stripHeight = 0, width = 0, height = 0, bytesPerLine = 0;
    int32_t status = JPG_STATUS_NONE;
};

// The raw output buffer of a strip: shorter strips are tried while memory is short.
Outcome AllocateRawStrip(int32_t start, int32_t* end, int32_t bytesPerLine, OwnedBuffer* buffer)
{
    // *end is input and output: it may come back smaller, so the caller must use the new value for
    // everything that follows. Raw strips can be cut anywhere, and the lines left out come with
    // the next call.
    const int32_t wanted = *end - start;
    int32_t lines = wanted;
    auto sizeOf = [&](int32_t n) { return uint64_t(n + kRawStripSpareLines) * static_cast<uint64_t>(bytesPerLine); };
    uint8_t* p = nullptr;
    while (true) {
        // Example with 7440 bytes per line and 7016 lines wanted: the lengths 7016, 6496, 5984,
        // 5472 and 4960 all exceed the limit with their 16 spare lines and are passed over. 4448
        // lines need 33212160 bytes and are the first to be tried.
        const uint64_t size = sizeOf(lines);
        if (size <= kRawStripTryLimit) {
            p = static_cast<uint8_t*>(AllocateMemory(static_cast<uint32_t>(size)));
        }
        if (p) {
            break;
        }
        const int32_t shorter = (lines - kShortenLines) / kDecodeStep * kDecodeStep;
        // Ends the shortening and makes one last attempt with the current length, whatever its
        // size, through AllocateExt. A strip of up to 2575 lines gets here in the first round if
        // its allocation fails, so it is not shortened.
        if (shorter <= kShortenFloor) {
            p = AllocateExt(size);
            break;
        }
        lines = shorter;
    }
    if (!p) {
        JPG_LOG(1, "[%s:%d] %s Error!!Memory allocated failed, size=%u\n",
                static_cast<uint32_t>(sizeOf(lines) > kMaxAllocation ? kMaxAllocation : sizeOf(lines)));
        return {JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED};
    }
    if (lines != wanted) {
        JPG_LOG(1,
                "[%s:%d] %s Warning!! Change output image size. Because of memory allocated failed!! "
                "nDesStripHeight Org=%d, Final=%d\n",
                wanted, lines);
    }
    buffer->Reset(p);
    *end = start + lines;
    return kDone;
}

Outcome CropStrip(const StripArgs& a, StripResult* r)
{
    const Outcome nullPointer{JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER};
    JPGCrop* c = a.crop;
    if (!c || !c->pFirst || !a.des || !c->pFirst->pMemory) {
        JPG_LOG(1, "[%s:%d] %s Error!!Telmora Jpeg failed: Out=%d, Status=%d\n", nullPointer.result, nullPointer.status);
        return nullPointer;
    }
    // Strips have no in-place form. The caller has to take over the buffer of one strip and set
    // the pointer back to null before asking for the next.
    if (*a.des) {
        JPG_LOG(1, "[%s:%d] %s Error!!Illegal output buffer: pDes=%p\n", static_cast<void*>(*a.des));
        return {JPG_ERR_ILLEGAL_BUFFER, JPG_STATUS_ILLEGAL_INPUT};
    }
    const int32_t channels = c->nChannels;
    if ((channels != 1 && channels != 3 && channels != 4) || c->nDepth != 8) {
        const int32_t status = a.inJpeg ? JPG_STATUS_UNSUPPORTED : JPG_STATUS_BAD_DEPTH;
        JPG_LOG(1, "[%s:%d] %s Error!!Telmora Jpeg unsupported: Out=%d, Status=%d\n", JPG_ERR_UNSUPPORTED, status);
        return {JPG_ERR_UNSUPPORTED, status};
    }
    const int32_t width = c->nImageWidth;
    const int32_t height = c->nImageHeight;
    // Only raw nodes are read by the step, so JPEG input may leave it unset. The product is taken
    // in 64 bits because width has not been checked yet.
    const bool stepOk = a.inJpeg || int64_t{c->nImageWidthStep} >= int64_t{width} * channels;
    if (width < 1 || width > kMaxWidth || height < 1 || !stepOk) {
        JPG_LOG(1, "[%s:%d] %s Error!!Telmora Jpeg failed: Out=%d, Status=%d\n", JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
        return {JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE};
    }
    const int32_t inSeq = channels == 1 ? 0 : c->nChannelSeq;
    // The output sequence matters for raw colour output only; JPEG and gray output accept any
    // value.
    const bool desSeqOk = a.outJpeg || channels == 1 || (a.desSeq >= 0 && a.desSeq <= 5);
    if (!SequenceFits(channels, inSeq) || !desSeqOk) {
        JPG_LOG(1, "[%s:%d] %s Error!!Jpeg failed: Out=%d, Status=%d\n", JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE);
        return {JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE};
    }
    CropQuality q{0, 0, 8};
    if (a.outJpeg) {
        q = DecodeCropQuality(a.quality, channels == 1);
        if (q.sampling == 255 || q.quality < 1 || q.quality > 100) {
            JPG_LOG(1, "[%s:%d] %s Error!!Bad value: lLWJpgSampling=%d, lLWQuality=%d\n", q.sampling, q.quality);
            return {JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE};
        }
    }

    PixelFormat in;
    Outcome o = MakeFormat(channels, inSeq, &in);
    if (!o.ok()) {
        return o;
    }
    PassOutput out;
    out.jpeg = a.outJpeg;
    if (!a.outJpeg) {
        const bool four = a.desSeq == 2 || a.desSeq == 4 || a.desSeq == 5;
        // Sequences 0, 1 and 3 keep the channel count of the input, so a 4-channel page with
        // sequence 1 gives 4 bytes per pixel here, while WholePageOutput gives 3 for the same
        // request.
        o = MakeFormat(channels == 1 ? 1 : (four ? 4 : channels), a.desSeq, &out.format);
        if (!o.ok()) {
            return o;
        }
        out.bytesPerLine = width * out.format.bytes;
    }

    // The range is the whole page on every call.
    if (c->nNowPosOfImage < 1) {
        c->nNowPosOfImage = 0;
    }
    c->nOutTop = 0;
    c->nOutLeft = 0;
    c->nOutRight = width;
    c->nOutBottom = height;
    c->nOutWidth = width;
    c->nOutHeight = height;
    c->nOutBytesPerLine = out.bytesPerLine;
    r->width = width;
    r->height = height;
    r->bytesPerLine = out.bytesPerLine;
    // A call after the last strip succeeds with a strip height of 0, no buffer and no
    // JPG_STATUS_MORE_STRIPS, so a caller that loops once too often gets no error.
    if (c->nNowPosOfImage >= height) {
        c->nNowPosOfImage = height;
        return kDone;
    }

    int32_t limit = a.lineLimit;
    // JPEG output is bounded by kJPGMaxJpegLines even without a limit from the caller. Raw output
    // is bounded by it only if a limit was given.
    if (a.outJpeg || limit >= 1) {
        if (limit < 1 || limit > kJPGMaxJpegLines) {
            limit = kJPGMaxJpegLines;
        }
    } else {
        limit = height;
    }
    if (a.outJpeg) {
        // Every strip but the last is whole MCU rows, so that joined strips keep their lines.
        limit = limit / q.mcuHeight * q.mcuHeight;
        if (limit < q.mcuHeight) {
            limit = q.mcuHeight;
        }
    }

    JPG_LOG(3, "[%s:%d] %s [Output Range]Calculate the image range.\n");
    const int32_t start = c->nNowPosOfImage;
    const JPGCropNode* node = c->pFirst;
    int32_t nodeStart = 0;
    // The node is searched from the start of the list on every call, as the context keeps a page
    // line and no node. nodeStart is the page line of node's first line throughout. A list shorter
    // than the page ends in the error.
    while (true) {
        if (!node || node->nLines < 1) {
            JPG_LOG(1, "[%s:%d] %s Error!!Telmora Jpeg failed: Out=%d, Status=%d\n", JPG_ERR_BAD_VALUE,
                    JPG_STATUS_BAD_VALUE);
            return {JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE};
        }
        if (start < nodeStart + node->nLines) {
            break;
        }
        nodeStart += node->nLines;
        node = node->pNext;
    }
    int32_t end = nodeStart + node->nLines;
    // A strip ends at the end of its node, at the limit or at the end of the page, whichever comes
    // first. Taking the minimum with height - start first keeps start + limit from overflowing.
    end = Min(end, start + Min(limit, height - start));
    if (a.outJpeg && end < height && (end - start) % q.mcuHeight != 0) {
        // Example with nodes of 1500 lines, a limit of 992 and mcuHeight 16: the second strip runs
        // from 992 to 1500, which is 508 lines, and is extended to 512. It then takes 4 lines from
        // the next node, and the third strip starts at 1504. The limit is a multiple of mcuHeight,
        // so rounding up does not exceed it.
        end = Min(height, start + RoundUp(end - start, q.mcuHeight));
    }
    JPG_LOG(3, "[%s:%d] %s Processing range Y, nPosYNow=%d, nDesStripHeight=%d\n", start, end - start);

    OwnedBuffer allocated;
    CodecId encoder;
    if (a.outJpeg) {
        // end must be final at this point, because the JFIF states end - start as its height. JPEG
        // strips are not shortened for lack of memory.
        o = StartEncoder(&encoder, q, in, width, end - start, c->nResolutionX, c->nResolutionY);
        if (!o.ok()) {
            return o;
        }
        out.encoder = &encoder;
    } else {
        // May lower end, so it has to run before the buffer is cleared and before the second pass,
        // both of which use the final length.
        o = AllocateRawStrip(start, &end, out.bytesPerLine, &allocated);
        if (!o.ok()) {
            return o;
        }
        out.buffer = allocated.get();
        if (jpgDebugCheckBuffers()) {
            JPG_LOG(9, "[%s:%d] %s Check if pDes buffer was valid.\n");
        }
        if (out.format.bytes == 4 || jpgDebugCheckBuffers()) {
            std::memset(out.buffer, 0, uint64_t(end - start) * static_cast<uint64_t>(out.bytesPerLine));
        }
    }

    JPG_LOG(3, "[%s:%d] %s Send output image...\n");
    // No decoder is kept between calls. A JPEG node that spans several strips is opened again for
    // each and decoded from its first line; the lines before start are thrown away.
    InputLines input(PieceCursor::Nodes(node, a.inJpeg, c->nImageWidthStep), a.inJpeg, nodeStart);
    input.SetFormat(width, in);
    o = SecondPass(input, in, width, start, end, &out);
    if (o.ok() && a.outJpeg) {
        JPG_LOG(3, "[%s:%d] %s Save output with Jpeg image. Send output image...\n");
        o = TakeJFIF(&encoder, out.jfifSize, nullptr, 0, &allocated);
    }
    if (!o.ok()) {
        return o;
    }
    *a.des = allocated.Release();
    // The position moves on only after the strip is complete and handed over, so a failed call can
    // be repeated for the same lines.
    c->nNowPosOfImage = end;
    if (end < height) {
        r->status = JPG_STATUS_MORE_STRIPS;
    } else {
        c->nNowPosOfImage = height;
    }
    JPG_LOG(3, "[%s:%d] %s Send output image finished...nNowPosOfImage=%d\n", c->nNowPosOfImage);
    r->stripHeight = end - start;
    r->jpegSize = a.outJpeg ? out.jfifSize : 0;
    r->bytesPerLine = a.outJpeg ? 0 : out.bytesPerLine;
    return kDone;
}

}  // namespace

int32_t jpgDoRunIntelJpeg()
{
    // Clears the run request and starts no codec. The result is JPG_OK although an error is
    // logged, so callers cannot tell from it that nothing ran.
    jpgClearRunIntelJpeg();
    JPG_LOG(1, "[%s:%d] %s Error!!Intel Jpeg throws exception.\n");
    return JPG_OK;
}

int32_t jpgReset(uint8_t* pbyImageId, int32_t nAll)
{
    if (!pbyImageId && !nAll) {
        return JPG_OK;
    }
    JPG_LOG(6, "[%s:%d] %s In: pbyImageId[0]=%d\n", pbyImageId ? pbyImageId[0] : -1);
    // -1 stands for all ids. The byte from the caller holds 0..255 and so cannot mean this by
    // accident; 0 means no id, and ResetBothBackEnds then does nothing. The byte is cleared in
    // both cases.
    int32_t id = nAll ? -1 : pbyImageId[0];
    ResetBothBackEnds(&id);
    if (pbyImageId) {
        pbyImageId[0] = 0;
    }
    JPG_LOG(6, "[%s:%d] %s Out: pbyImageId[0]=%d\n", pbyImageId ? pbyImageId[0] : -1);
    return JPG_OK;
}

int32_t jpgAssign(uint8_t* pbyImageId, int32_t* pStatus)
{
    if (!pStatus) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value\n");
        return JPG_ERR_BAD_VALUE;
    }
    *pStatus = JPG_STATUS_NONE;
    if (!pbyImageId) {
        JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", JPGMsg_BadArgument);
        // A missing id pointer is logged but reported as success with JPG_STATUS_NONE.
        return JPG_OK;
    }
    // Releases the id the byte still holds, which would otherwise be lost when it is overwritten.
    // The byte must therefore be 0 or an id of the caller on entry. If no new id is available, it
    // stays 0.
    jpgReset(pbyImageId, 0);
    int32_t id = 0;
    const int32_t msg = jpgAssignImageId(&id);
    const int32_t result = jpgMsgToResult(msg, pStatus);
    if (result == JPG_OK) {
        pbyImageId[0] = static_cast<uint8_t>(id);
    }
    JPG_LOG(3, "[%s:%d] %s Out: *pStatus=%d\n", *pStatus);
    JPG_LOG(3, "[%s:%d] %s MSGOut: %d\n", msg);
    return result;
}

int32_t jpgEncoder(uint8_t byJpegQuality, int32_t lCompactMode, const uint8_t* pImage, uint8_t** pJFIF,
                   int32_t lBitsPerPixel, int32_t lChannelSeq, int32_t lWidth, int32_t lHeight,
                   int32_t lBytesPerLine, int32_t lXResolution, int32_t lYResolution, uint32_t* pulJFIFSize,
                   int32_t* pStatus)
{
    JPG_LOG(2, "[%s:%d] %s In: byJpegQuality=%d, lBitsPerPixel=%d, lWidth=%d, lHeight=%d, lBytesPerLine=%d\n",
            byJpegQuality, lBitsPerPixel, lWidth, lHeight, lBytesPerLine);
    if (!pulJFIFSize || !pStatus) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value\n");
        return JPG_ERR_BAD_VALUE;
    }
    *pulJFIFSize = 0;
    const int32_t sampling = SamplingCode((byJpegQuality >> 4) & 7);
    // The low four bits give 20..98: step 0 is 20, step 12 is 82 and step 15 is 98. Bit 7 of the
    // code is ignored, and selectors 4..7 give sampling 255, which the checks below refuse.
    const int32_t quality = 20 + 78 * (byJpegQuality & 15) / 15;
    Outcome o = kDone;
    // The first check that fails decides result and status, so their order is visible to callers:
    // a wrong sequence is reported even if the pointers are null as well.
    if (lChannelSeq < 0 || lChannelSeq > 5) {
        o = {JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE};
    } else if (!pImage || !pJFIF) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value: pImage=%p, pJFIF=%p\n", static_cast<const void*>(pImage),
                static_cast<void*>(pJFIF));
        o = {JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER};
    } else if (*pJFIF) {
        JPG_LOG(1, "[%s:%d] %s Error!!Illegal output buffer: pDes=%p\n", static_cast<void*>(*pJFIF));
        o = {JPG_ERR_ILLEGAL_BUFFER, JPG_STATUS_ILLEGAL_INPUT};
    } else if (lWidth < 1 || lHeight < 1 || lWidth > kMaxWidth || lHeight > kJPGMaxJpegLines ||
               int64_t{lBytesPerLine} < int64_t{lBitsPerPixel} * lWidth / 8) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value: lWidth=%d, lHeight=%d, lBytesPerLine=%d\n", lWidth, lHeight,
                lBytesPerLine);
        o = {JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE};
    } else if (sampling == 255 || quality < 1 || quality > 100) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value: lLWJpgSampling=%d, lLWQuality=%d\n", sampling, quality);
        o = {JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE};
    } else if (lBitsPerPixel != 8 && lBitsPerPixel != 24 && lBitsPerPixel != 32) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value: lBitsPerPixel=%d\n", lBitsPerPixel);
        o = {JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE};
    }

    CodecId id;
    OwnedBuffer buffer;
    uint32_t size = 0;
    if (o.ok()) {
        // Gray passes sequence 0 whatever the caller gave. The image is coded in one call
        // afterwards, and size then tells how large the output has to be.
        int32_t msg = LWJPGJpegEncoder(id.ptr(), lCompactMode ? 1 : 0, sampling, quality, lBitsPerPixel,
                                       lBitsPerPixel == 8 ? 0 : lChannelSeq, lWidth, lHeight, Density(lXResolution),
                                       Density(lYResolution));
        if (msg == JPGMsg_Ok) {
            msg = LWJPGWriteImage(id.ptr(), &size, pImage, lBytesPerLine);
        }
        if (msg != JPGMsg_Ok) {
            o = CodecFailure(msg);
            JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", msg);
        } else if (size == 0) {
            o = {JPG_ERR_GENERAL, JPG_STATUS_BAD_VALUE};
        }
    }
    if (o.ok()) {
        const uint64_t capacity = uint64_t{size} + kJFIFSlack;
        buffer.Reset(AllocateExt(capacity));
        if (!buffer.get()) {
            JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %d\n", JPGMsg_NoMemory,
                    static_cast<int32_t>(capacity > 0x7FFFFFFF ? 0x7FFFFFFF : capacity));
            o = {JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED};
        } else {
            const int32_t msg = LWJPGReadJFIF(id.ptr(), buffer.get(), static_cast<uint32_t>(
                                                  capacity > kMaxAllocation ? kMaxAllocation : capacity));
            if (msg != JPGMsg_Ok) {
                o = CodecFailure(msg);
                JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d\n", msg);
            }
        }
    }
    // The outputs are set only when the JFIF has been copied. On any other way out buffer frees
    // the memory, and id releases the encoder in both cases.
    if (o.ok()) {
        *pJFIF = buffer.Release();
        *pulJFIFSize = size;
    }
    *pStatus = o.status;
    JPG_LOG(2, "[%s:%d] %s Out: Msg=%d, Status=%d, ulJFIFSize=%u\n", o.result, o.status, *pulJFIFSize);
    return o.result;
}

// A page is decoded in one call or in strips from top to bottom. The call with lPosY 0 opens the
// decoder and leaves its id in *pbyImageId; later calls continue with that id. The caller must
// keep the byte between calls and pass *pImage as null each time.
int32_t jpgDecoder(const uint8_t* pJFIF, uint8_t* pbyImageId, uint8_t** pImage, uint32_t ulJFIFSize,
                   int32_t lPosY, int32_t lStripLines, int32_t lRGBChannelSeq, int32_t* plBitsPerPixel,
                   int32_t* plWidth, int32_t* plHeight, int32_t* plBytesPerLine, int32_t* plXResolution,
                   int32_t* plYResolution, int32_t* pStatus)
{
    JPG_LOG(2, "[%s:%d] %s In: ulJFIFSize=%u, lPosY=%d, lStripLines=%d, lRGBChannelSeq=%d\n", ulJFIFSize, lPosY,
            lStripLines, lRGBChannelSeq);
    if (!pStatus) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value\n");
        return JPG_ERR_BAD_VALUE;
    }
    if (!pbyImageId) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value\n");
        *pStatus = JPG_STATUS_NULL_POINTER;
        return JPG_ERR_BAD_VALUE;
    }
    int32_t id = pbyImageId[0];
    Outcome o = kDone;
    if (!pJFIF || !pImage || !plBitsPerPixel || !plWidth || !plHeight || !plBytesPerLine) {
        JPG_LOG(1, "[%s:%d] %s Error!!ID=%d, Bad value: pJFIF=%p, pImage=%p\n", id, static_cast<const void*>(pJFIF),
                static_cast<void*>(pImage));
        JPG_LOG(1, "[%s:%d] %s Error!!ID=%d, Bad value: plBitsPerPixel=%p, plWidth=%p\n", id,
                static_cast<void*>(plBitsPerPixel), static_cast<void*>(plWidth));
        JPG_LOG(1, "[%s:%d] %s Error!!ID=%d, Bad value: plHeight=%p, plBytesPerLine=%p\n", id,
                static_cast<void*>(plHeight), static_cast<void*>(plBytesPerLine));
        o = {JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER};
    } else if (*pImage) {
        JPG_LOG(1, "[%s:%d] %s Error!!ID=%d, Illegal output buffer: pImage=%p\n", id, static_cast<void*>(*pImage));
        o = {JPG_ERR_ILLEGAL_BUFFER, JPG_STATUS_ILLEGAL_INPUT};
    } else if (ulJFIFSize == 0 || lPosY < 0 || lStripLines < 0) {
        JPG_LOG(1, "[%s:%d] %s Error!!ID=%d, Bad value: ulJFIFSize=%d, lPosY=%d\n", id, static_cast<int32_t>(ulJFIFSize),
                lPosY);
        JPG_LOG(1, "[%s:%d] %s Error!!ID=%d, Bad value: lStripLines=%d\n", id, lStripLines);
        o = {JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE};
    }

    int32_t bits = 0, width = 0, height = 0, xRes = 0, yRes = 0;
    if (o.ok()) {
        if (lPosY == 0) {
            ResetBothBackEnds(&id);
        }
        const int32_t msg = lPosY == 0 ? LWJPGWriteJFIF(&id, pJFIF, ulJFIFSize, 0, &bits, &width, &height, &xRes, &yRes,
                                                        nullptr, nullptr, nullptr, nullptr, nullptr)
                                       : LWJPGGetJFIFInfo(&id, &bits, &width, &height, &xRes, &yRes);
        o = FromMsg(msg);
        // A damaged header cannot be decoded further, so here even a message that maps to success
        // is turned into a failure. The strip decode below makes the opposite choice.
        if (o.ok() && msg != JPGMsg_Ok) {
            o = CodecFailure(msg);
        }
    }
    int32_t outBits = 8, outSeq = 0;
    // Gray stays 8 bits whatever sequence is asked for. For colour, 2, 4 and 5 give 32 bits, 3
    // gives 24 bits in that order, and any other value falls back to 24 bits in sequence 1 rather
    // than failing.
    if (bits != 8) {
        const bool four = lRGBChannelSeq == 2 || lRGBChannelSeq == 4 || lRGBChannelSeq == 5;
        outBits = four ? 32 : 24;
        outSeq = four ? lRGBChannelSeq : (lRGBChannelSeq == 3 ? 3 : 1);
    }
    const int32_t outBpl = (outBits * width + 7) / 8;
    if (o.ok() && ((bits != 8 && bits != 24 && bits != 32) || width < 1 || width > 65535 || height < 1 ||
                   height > 65535)) {
        JPG_LOG(1, "[%s:%d] %s Error!!ID=%d, Wrong Jpeg calling sequence.\n", id);
        o = {JPG_ERR_FAILED, JPG_STATUS_FAILED};
    }
    // A position at or behind the last line is no error: the call succeeds, *pImage stays null and
    // the page data is still reported.
    const bool decode = o.ok() && lPosY < height;
    int32_t lines = 0;
    if (decode) {
        const bool strip = lStripLines != 0 && lStripLines < height;
        if (strip) {
            // Strips must be multiples of 16 lines unless they reach the end. For 3508 lines in
            // strips of 512, the call at 3072 reaches the end and delivers 436 lines; a strip of
            // 100 lines at position 0 is refused. The sum is taken in 64 bits, as both values come
            // from the caller.
            const bool reachesEnd = int64_t{lPosY} + lStripLines >= height;
            if (lStripLines % 16 != 0 && !reachesEnd) {
                o = {JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE};
            }
            lines = Min(lStripLines, height - lPosY);
        } else {
            if (lPosY != 0) {
                o = {JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE};
            }
            lines = height;
        }
        if (!o.ok()) {
            JPG_LOG(1, "[%s:%d] %s Error!!ID=%d, Wrong Jpeg decoding lines: lPosY=%d, lStripLines=%d\n", id, lPosY,
                    lStripLines);
        }
    }
    OwnedBuffer buffer;
    if (decode && o.ok()) {
        const uint64_t size = uint64_t(lines) * static_cast<uint64_t>(outBpl);
        buffer.Reset(AllocateExt(size));
        if (!buffer.get()) {
            JPG_LOG(1, "[%s:%d] %s Error!!ID=%d, MSGOut: %d, Allocate size: %d\n", id, JPGMsg_NoMemory,
                    static_cast<int32_t>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size));
            o = {JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED};
        } else {
            // Damaged data leaves lines undecoded, and 4-byte pixels get only their colour bytes.
            std::memset(buffer.get(), 0, size);
            const int32_t msg = LWJPGJpegDecoderStrip(&id, buffer.get(), outBits, static_cast<uint32_t>(outSeq), lPosY,
                                                      lines, outBpl);
            // Damaged data may map to success here. The caller then gets the buffer together with
            // the status, and lines that were not decoded are zero.
            o = FromMsg(msg);
            // The last line is done, so the ids are released without waiting for a jpgReset from
            // the caller.
            if (o.ok() && lPosY + lines >= height) {
                ResetBothBackEnds(&id);
            }
        }
    }
    if (!o.ok()) {
        ResetBothBackEnds(&id);
    } else if (buffer.get()) {
        *pImage = buffer.Release();
    }
    // These are written after failures as well, and the null tests are needed because a missing
    // pointer is itself one of the failures that lead here.
    if (plBitsPerPixel) {
        *plBitsPerPixel = outBits;
    }
    if (plWidth) {
        *plWidth = width;
    }
    if (plHeight) {
        *plHeight = height;
    }
    if (plBytesPerLine) {
        *plBytesPerLine = outBpl;
    }
    if (plXResolution) {
        *plXResolution = xRes;
    }
    if (plYResolution) {
        *plYResolution = yRes;
    }
    pbyImageId[0] = static_cast<uint8_t>(o.ok() && id > 0 ? id : 0);
    *pStatus = o.status;
    JPG_LOG(2, "[%s:%d] %s Out: Msg=%d, Status=%d, ID=%d\n", o.result, o.status, pbyImageId[0]);
    return o.result;
}

int32_t jpgGetJFIFImageInfo(uint32_t ulJFIFSize, const uint8_t* pJFIF, int32_t* plBitsPerPixel, int32_t* plWidth,
                            int32_t* plHeight, int32_t* plXResolution, int32_t* plYResolution,
                            int32_t* plMCUCount, int32_t* plStripCount, int32_t* plStripMCUCount,
                            int32_t* pStatus)
{
    JPG_LOG(3, "[%s:%d] %s In: ulJFIFSize=%u\n", ulJFIFSize);
    if (!pStatus) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value\n");
        return JPG_ERR_BAD_VALUE;
    }
    Outcome o = kDone;
    int32_t v[8] = {};
    if (!pJFIF) {
        JPG_LOG(1, "[%s:%d] %s Error!!ID=0, Bad value: pJFIF=%p\n", static_cast<const void*>(pJFIF));
        o = {JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER};
    } else if (ulJFIFSize == 0) {
        JPG_LOG(1, "[%s:%d] %s Error!!ID=0, Bad value: ulJFIFSize=%d\n", 0);
        o = {JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE};
    } else {
        // Without an id pointer no decoder is handed to the caller, so nothing has to be released
        // afterwards. The order of v must match the table of outputs below.
        const int32_t msg = LWJPGWriteJFIF(nullptr, pJFIF, ulJFIFSize, 1, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                                           &v[6], &v[7], nullptr, nullptr);
        o = FromMsg(msg);
        if (o.ok() && msg != JPGMsg_Ok) {
            o = CodecFailure(msg);
        }
    }
    // Values that were read before a failure are wiped, so callers see either a full set or zeros.
    // Each output pointer may be null.
    if (!o.ok()) {
        std::memset(v, 0, sizeof v);
    }
    int32_t* outputs[8] = {plBitsPerPixel, plWidth,     plHeight,     plXResolution,
                           plYResolution,  plMCUCount, plStripCount, plStripMCUCount};
    for (int i = 0; i < 8; ++i) {
        if (outputs[i]) {
            *outputs[i] = v[i];
        }
    }
    *pStatus = o.status;
    JPG_LOG(3, "[%s:%d] %s Out: Msg=%d, Status=%d, nBitsPerPixel=%d, nWidth=%d, nHeight=%d\n", o.result, o.status,
            v[0], v[1], v[2]);
    return o.result;
}

int32_t JPGTLJpegCrop(int32_t lBitsPerPixel, uint32_t ulJpegSizeSrc, int32_t lDoCrop, int32_t lDoInputJpeg,
                      const uint8_t* pSrc, int32_t lChannelSeq, int32_t lSrcWidth, int32_t lSrcHeight,
                      int32_t lSrcBytesPerLine, int32_t lXResolution, int32_t lYResolution, int32_t lDoOutputJpeg,
                      int32_t lQuality, uint8_t** pDes, uint32_t* pulJpegSizeDes, int32_t lDesRGBChannelSeq,
                      int32_t* plDesWidth, int32_t* plDesHeight, int32_t* plDesBytesPerLine, int32_t* pStatus)
{
    JPG_LOG(2, "[%s:%d] %s In: lNumThreads=%d\n", 1);
    JPG_LOG(2,
            "[%s:%d] %s In: lBitsPerPixel=%d, ulJpegSizeSrc=%u, lDoCrop=%d, lDoInputJpeg=%d, pSrc=%p, "
            "lChannelSeq=%d\n",
            lBitsPerPixel, ulJpegSizeSrc, lDoCrop, lDoInputJpeg, static_cast<const void*>(pSrc), lChannelSeq);
    JPG_LOG(2,
            "[%s:%d] %s In: lSrcWidth=%d, lSrcHeight=%d, lSrcBytesPerLine=%d, lXResolution=%d, lYResolution=%d\n",
            lSrcWidth, lSrcHeight, lSrcBytesPerLine, lXResolution, lYResolution);
    JPG_LOG(2, "[%s:%d] %s In: lDoOutputJpeg=%d, lQuality=%d, pDes=%p, lDesRGBChannelSeq=%d\n", lDoOutputJpeg, lQuality,
            static_cast<void*>(pDes), lDesRGBChannelSeq);
    const Outcome nullPointer{JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER};
    if (!pStatus) {
        JPG_LOG(1, "[%s:%d] %s Error!!Telmora Jpeg failed: Out=%d, Status=%d\n", nullPointer.result, nullPointer.status);
        return nullPointer.result;
    }
    CropResult r;
    Outcome o = nullPointer;
    // All four outputs are required for raw and JPEG output alike. If one is missing, only
    // *pStatus is written.
    if (!pulJpegSizeDes || !plDesWidth || !plDesHeight || !plDesBytesPerLine) {
        JPG_LOG(1, "[%s:%d] %s Error!!Telmora Jpeg failed: Out=%d, Status=%d\n", o.result, o.status);
    } else {
        // Filled by position, so the order has to follow the fields of CropArgs; several
        // neighbours are int32_t, and a swap would compile without notice. lDoCrop is logged but
        // has no effect.
        const CropArgs args{lBitsPerPixel, ulJpegSizeSrc, lDoInputJpeg != 0, pSrc, lChannelSeq, lSrcWidth,
                            lSrcHeight,    lSrcBytesPerLine, lXResolution, lYResolution, lDoOutputJpeg != 0,
                            lQuality,      pDes,         lDesRGBChannelSeq};
        o = CropWhole(args, &r);
        if (!o.ok()) {
            r = CropResult{};
            JPG_LOG(1, "[%s:%d] %s Error!!Telmora Jpeg failed: Out=%d, Status=%d\n", o.result, o.status);
        }
        *pulJpegSizeDes = r.jpegSize;
        *plDesWidth = r.width;
        *plDesHeight = r.height;
        *plDesBytesPerLine = r.bytesPerLine;
    }
    *pStatus = o.status;
    JPG_LOG(2, "[%s:%d] %s Out: ulJpegSizeDes=%u, lDesWidth=%d, lDesHeight=%d, lDesBytesPerLine=%d\n", r.jpegSize,
            r.width, r.height, r.bytesPerLine);
    JPG_LOG(2, "[%s:%d] %s Out: Msg=%d, Status=%d\n", o.result, o.status);
    return o.result;
}

int32_t JPGTLJpegCropStrip(int32_t lLineLimit, int32_t lDoCrop, int32_t lDoInputJpeg, JPGCrop* pJPGCrop,
                           int32_t lDoOutputJpeg, int32_t lQuality, uint8_t** pDes, uint32_t* pulJpegSizeDes,
                           int32_t lDesRGBChannelSeq, int32_t* plDesStripHeight, int32_t* plDesWidth,
                           int32_t* plDesHeight, int32_t* plDesBytesPerLine, int32_t* pStatus)
{
    JPG_LOG(2, "[%s:%d] %s In: lNumThreads=%d\n", 1);
    JPG_LOG(2,
            "[%s:%d] %s In: lLineLimit=%d, lDoCrop=%d, lDoInputJpeg=%d, pJPGCrop=%p, lDoOutputJpeg=%d, lQuality=%d, "
            "pDes=%p, lDesRGBChannelSeq=%d\n",
            lLineLimit, lDoCrop, lDoInputJpeg, static_cast<void*>(pJPGCrop), lDoOutputJpeg, lQuality,
            static_cast<void*>(pDes), lDesRGBChannelSeq);
    const Outcome nullPointer{JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER};
    if (!pStatus) {
        JPG_LOG(1, "[%s:%d] %s Error!!Telmora Jpeg failed: Out=%d, Status=%d\n", nullPointer.result, nullPointer.status);
        return nullPointer.result;
    }
    StripResult r;
    Outcome o = nullPointer;
    // The strip form asks only for what its output kind needs: the JFIF size for JPEG, the bytes
    // per line for raw. The other one may be null and is filled in if given.
    const bool outputsGiven = plDesStripHeight && plDesWidth && plDesHeight &&
                              (lDoOutputJpeg ? pulJpegSizeDes != nullptr : plDesBytesPerLine != nullptr);
    // CropStrip already corrects the position before it can fail, for instance from -5 to 0.
    // Putting the entry value back leaves it as the caller had it; the nOut fields of the context
    // are not restored.
    const int32_t entryPos = pJPGCrop ? pJPGCrop->nNowPosOfImage : 0;
    if (!pJPGCrop || !outputsGiven) {
        JPG_LOG(1, "[%s:%d] %s Error!!Telmora Jpeg failed: Out=%d, Status=%d\n", o.result, o.status);
    } else {
        const StripArgs args{lLineLimit, lDoInputJpeg != 0, pJPGCrop, lDoOutputJpeg != 0, lQuality, pDes,
                             lDesRGBChannelSeq};
        o = CropStrip(args, &r);
        if (!o.ok()) {
            pJPGCrop->nNowPosOfImage = entryPos;
            r = StripResult{};
            JPG_LOG(1, "[%s:%d] %s Error!!Telmora Jpeg failed: Out=%d, Status=%d\n", o.result, o.status);
        } else {
            // Hands JPG_STATUS_MORE_STRIPS to the caller with a successful result. A caller
            // repeats the call while this status comes back and stops at JPG_STATUS_NONE.
            o.status = r.status;
        }
    }
    if (plDesStripHeight) {
        *plDesStripHeight = r.stripHeight;
    }
    if (plDesWidth) {
        *plDesWidth = r.width;
    }
    if (plDesHeight) {
        *plDesHeight = r.height;
    }
    if (pulJpegSizeDes) {
        *pulJpegSizeDes = r.jpegSize;
    }
    if (plDesBytesPerLine) {
        *plDesBytesPerLine = r.bytesPerLine;
    }
    *pStatus = o.status;
    JPG_LOG(2, "[%s:%d] %s Out: lDesStripHeight=%d, lDesWidth=%d, lDesHeight=%d, ulJpegSizeDes=%u\n", r.stripHeight,
            r.width, r.height, r.jpegSize);
    JPG_LOG(2, "[%s:%d] %s Out: Msg=%d, Status=%d\n", o.result, o.status);
    return o.result;
}
