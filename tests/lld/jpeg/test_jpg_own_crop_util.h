// Helpers of the wrapper and conversion tests: reference decoding, pixel layouts, hand-built pages.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "lld/jpeg/JPGJpeg.h"
#include "lld/jpeg/Public.h"
#include "tests/lld/jpeg/test_jpg_decoder_turbo.h"

namespace owncrop {

using Bytes = std::vector<uint8_t>;

// Byte positions of R, G, B for each channel sequence, as the interface defines them.
struct Layout {
    int r, g, b;
};
inline Layout SequenceLayout(int seq)
{
    static const Layout kLayouts[] = {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {2, 1, 0}, {2, 1, 0}, {1, 2, 3}};
    return kLayouts[seq];
}

// Pixels of one format: rows without padding unless a stride is given.
struct Image {
    int width = 0, height = 0, bytes = 1, seq = 0, stride = 0;
    Bytes data;
    const uint8_t* Line(int y) const { return data.data() + static_cast<size_t>(y) * stride; }
    // R, G, B of a pixel (gray: the value three times).
    void Rgb(int x, int y, uint8_t out[3]) const
    {
        const uint8_t* p = Line(y) + static_cast<size_t>(x) * bytes;
        if (bytes == 1) {
            out[0] = out[1] = out[2] = p[0];
            return;
        }
        const Layout l = SequenceLayout(seq);
        out[0] = p[l.r];
        out[1] = p[l.g];
        out[2] = p[l.b];
    }
};

// A test page: deterministic content in the given layout, each line padded to the stride.
inline Image MakeImage(int width, int height, int bytes, int seq, unsigned seed, int pad = 0, int noise = 8)
{
    Image img;
    img.width = width;
    img.height = height;
    img.bytes = bytes;
    img.seq = bytes == 1 ? 0 : seq;
    img.stride = width * bytes + pad;
    const Bytes rgb = jpgtest::TestImage(width, height, bytes == 1 ? 1 : 3, seed, noise);
    img.data.assign(static_cast<size_t>(img.stride) * height, 0xEE);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = img.data.data() + static_cast<size_t>(y) * img.stride + static_cast<size_t>(x) * bytes;
            if (bytes == 1) {
                p[0] = rgb[static_cast<size_t>(y) * width + x];
                continue;
            }
            const uint8_t* s = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            const Layout l = SequenceLayout(img.seq);
            if (bytes == 4) {
                p[0] = p[1] = p[2] = p[3] = 0x5A;  // the byte no colour uses
            }
            p[l.r] = s[0];
            p[l.g] = s[1];
            p[l.b] = s[2];
        }
    }
    return img;
}

// The same pixels as rows of 3-byte RGB (gray stays gray): the layout every other one must match.
inline Image AsRgb(const Image& img)
{
    if (img.bytes == 1) {
        return img;
    }
    Image out;
    out.width = img.width;
    out.height = img.height;
    out.bytes = 3;
    out.seq = 1;
    out.stride = img.width * 3;
    out.data.resize(static_cast<size_t>(out.stride) * img.height);
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            img.Rgb(x, y, &out.data[static_cast<size_t>(y) * out.stride + static_cast<size_t>(x) * 3]);
        }
    }
    return out;
}

// Decodes with libjpeg-turbo into R, G, B (or gray) with the colour conversion the own decoder uses.
inline Image TurboDecode(const uint8_t* jpeg, size_t size)
{
    Image img;
    int components = 0;
    const Bytes raw = jpgtest::TurboDecodeRaw(Bytes(jpeg, jpeg + size), &img.width, &img.height, &components);
    if (raw.empty()) {
        return Image{};
    }
    img.bytes = components;
    img.seq = 1;
    img.stride = img.width * components;
    img.data = raw;
    if (components == 3) {
        for (size_t i = 0; i < raw.size(); i += 3) {
            jpgtest::ConvertPixel(raw[i], raw[i + 1], raw[i + 2], &img.data[i]);
        }
    }
    return img;
}
inline Image TurboDecode(const Bytes& jpeg) { return TurboDecode(jpeg.data(), jpeg.size()); }

struct Difference {
    int worst = 0;
    double mean = 0;
    bool sizeMatches = false;
};

// Colour difference of two images of any layouts over their common lines from the given lines on.
inline Difference Compare(const Image& a, const Image& b, int aFirst = 0, int bFirst = 0, int lines = -1)
{
    Difference d;
    if (lines < 0) {
        lines = a.height;
        d.sizeMatches = a.width == b.width && a.height == b.height;
    } else {
        d.sizeMatches = a.width == b.width && aFirst + lines <= a.height && bFirst + lines <= b.height;
    }
    if (!d.sizeMatches) {
        return d;
    }
    const int channels = a.bytes == 1 && b.bytes == 1 ? 1 : 3;
    double total = 0;
    for (int y = 0; y < lines; ++y) {
        for (int x = 0; x < a.width; ++x) {
            uint8_t pa[3], pb[3];
            a.Rgb(x, aFirst + y, pa);
            b.Rgb(x, bFirst + y, pb);
            for (int c = 0; c < channels; ++c) {
                const int diff = std::abs(pa[c] - pb[c]);
                d.worst = std::max(d.worst, diff);
                total += diff;
            }
        }
    }
    d.mean = total / (static_cast<double>(lines) * a.width * channels);
    return d;
}

// A buffer handed out by the library.
struct LibBuffer {
    uint8_t* p = nullptr;
    LibBuffer() = default;
    LibBuffer(const LibBuffer&) = delete;
    LibBuffer& operator=(const LibBuffer&) = delete;
    ~LibBuffer() { FreeMemory(p); }
    Bytes Take(size_t size) const { return Bytes(p, p + size); }
};

// Raw output of the library as an image.
inline Image RawImage(const uint8_t* p, int width, int height, int bytesPerLine, int bytes, int seq)
{
    Image img;
    img.width = width;
    img.height = height;
    img.bytes = bytes;
    img.seq = seq;
    img.stride = bytesPerLine;
    img.data.assign(p, p + static_cast<size_t>(bytesPerLine) * height);
    return img;
}

// Lines [first, first + lines) of an image, as their own image.
inline Image Slice(const Image& img, int first, int lines)
{
    Image s = img;
    s.height = lines;
    s.data.assign(img.Line(first), img.Line(first) + static_cast<size_t>(img.stride) * lines);
    return s;
}

// Encodes an image whole with the own encoder (the page pieces of the conversion tests).
inline Bytes Encode(const Image& img, uint8_t quality, int xRes = 200, int yRes = 200)
{
    uint8_t* jfif = nullptr;
    uint32_t size = 0;
    int32_t status = 0;
    const int32_t r = jpgEncoder(quality, 0, img.data.data(), &jfif, img.bytes * 8, img.seq, img.width, img.height,
                                 img.stride, xRes, yRes, &size, &status);
    EXPECT_EQ(r, JPG_OK);
    Bytes out = r == JPG_OK ? Bytes(jfif, jfif + size) : Bytes{};
    FreeMemory(jfif);
    return out;
}

// A crop-context record over pieces the test owns: raw lines or JFIFs, one node each.
class CropPage {
public:
    CropPage(bool jpeg, int channels, int seq, int width, int widthStep, int xRes = 200, int yRes = 200)
    {
        crop_.nIsJpeg = jpeg ? 1 : 0;
        crop_.nChannels = channels;
        crop_.nDepth = 8;
        crop_.nChannelSeq = seq;
        crop_.nResolutionX = xRes;
        crop_.nResolutionY = yRes;
        crop_.nImageWidth = width;
        crop_.nImageWidthStep = widthStep;
    }
    CropPage(const CropPage&) = delete;
    CropPage& operator=(const CropPage&) = delete;

    // Appends a node holding the bytes as they are, of the given page lines.
    JPGCropNode& Add(const Bytes& bytes, int lines)
    {
        data_.push_back(bytes);
        data_.back().resize(bytes.size() + 1024);
        nodes_.push_back(JPGCropNode{});
        JPGCropNode& n = nodes_.back();
        n.nJoined = 1;
        n.pMemory = data_.back().data();
        n.nMemorySize = static_cast<int32_t>(bytes.size());
        n.nImageSize = static_cast<int32_t>(bytes.size());
        n.nLines = lines;
        n.nFirstLines = lines;
        if (nodes_.size() > 1) {
            nodes_[nodes_.size() - 2].pNext = &n;
        }
        crop_.pFirst = &nodes_.front();
        crop_.nImageHeight += lines;
        crop_.nImageStripNum += 1;
        return n;
    }
    // Appends raw lines [first, first + lines) of an image of the record's layout.
    JPGCropNode& AddRaw(const Image& img, int first, int lines)
    {
        return Add(Bytes(img.Line(first), img.Line(first) + static_cast<size_t>(img.stride) * lines), lines);
    }

    JPGCrop* get() { return &crop_; }

private:
    JPGCrop crop_{};
    std::deque<Bytes> data_;          // stable addresses
    std::deque<JPGCropNode> nodes_;
};

// One output strip of JPGTLJpegCropStrip.
struct Strip {
    int32_t result = 0, status = 0, lines = 0, width = 0, height = 0, bytesPerLine = 0;
    uint32_t jpegSize = 0;
    Bytes data;
};

inline Strip NextStrip(JPGCrop* crop, bool inJpeg, bool outJpeg, int quality, int desSeq, int lineLimit = 0)
{
    Strip s;
    uint8_t* des = nullptr;
    s.result = JPGTLJpegCropStrip(lineLimit, 0, inJpeg ? 1 : 0, crop, outJpeg ? 1 : 0, quality, &des, &s.jpegSize,
                                  desSeq, &s.lines, &s.width, &s.height, &s.bytesPerLine, &s.status);
    if (des) {
        const size_t size = outJpeg ? s.jpegSize : static_cast<size_t>(s.bytesPerLine) * s.lines;
        s.data.assign(des, des + size);
    }
    FreeMemory(des);
    return s;
}

// Every strip of a page until the status is no longer -1036 (at most the page's lines).
inline std::vector<Strip> AllStrips(JPGCrop* crop, bool inJpeg, bool outJpeg, int quality, int desSeq,
                                    int lineLimit = 0)
{
    std::vector<Strip> strips;
    const int most = crop->nImageHeight + 1;
    for (int i = 0; i < most; ++i) {
        strips.push_back(NextStrip(crop, inJpeg, outJpeg, quality, desSeq, lineLimit));
        if (strips.back().result != JPG_OK || strips.back().status != JPG_STATUS_MORE_STRIPS) {
            break;
        }
    }
    return strips;
}

}  // namespace owncrop
