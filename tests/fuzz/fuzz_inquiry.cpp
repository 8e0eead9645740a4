// Fuzz target of the inquiry page from the device: the two-step inquiry read, the model's parse of
// the page, what the model reads from it, and the device-ability record built from it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "lld/api/DeviceListRecords.h"
#include "lld/device/CQM870.h"
#include "lld/device/DeviceContext.h"

namespace {

// The start-up reads the page into a buffer of this size.
constexpr size_t kStartupInquiryBuffer = 512;

// Every capability that changes how the page is read: fixed pixel bounds, the USB port names, no
// JPEG, minimum resolution 75.
constexpr uint8_t kReaderCapabilities[] = {28, 35, 65, 67, 0};

class HeapBlocks final : public CallerBlocks {
public:
    void* Allocate(size_t size) override { return std::malloc(size); }
    void Free(void* block) override { std::free(block); }
};

void FreeAbility(DeviceAbility* a)
{
    for (char* text : {a->VendorName, a->ModelName, a->FWVersion, a->PortType, a->PortAddress})
        std::free(text);
    std::free(a);
}

void CheckModel(const CScanner& scanner)
{
    const uint32_t length = scanner.InquiryLength();
    fuzz::Check(length <= kInquiryDataSize, "the stored page is bounded");
    for (size_t i = length; i < kInquiryDataSize; ++i)
        fuzz::Check(scanner.InquiryData()[i] == 0 && scanner.InquiryByte(i) == 0, "bytes not sent read as 0");
    ScanParameter p{};
    for (uint32_t mode = 0; mode <= 8; ++mode) {
        for (uint8_t bits : {1, 4, 8, 24}) {
            p.ScanMode = mode;
            p.BitsPerPixel = bits;
            fuzz::Check(scanner.GetPixelBound(p) != 0 && scanner.GetAlignedPixelBound(p) != 0,
                        "a pixel bound is never 0");
        }
    }
}

void CheckAbility(std::unique_ptr<CScanner> scanner, const char* portType, const uint8_t* data, size_t size)
{
    DeviceContext context;
    context.pScanner = std::move(scanner);
    auto device = std::make_unique<fuzz::RecordDevice>(std::span<const uint8_t>(data, size));
    std::snprintf(device->szPortType, sizeof device->szPortType, "%s", portType);
    context.pIoObject = std::move(device);
    HeapBlocks blocks;
    DeviceAbility* a = nullptr;
    fuzz::Check(BuildDeviceAbility(context, &blocks, &a) == TL_OK && a, "an ability record is built");
    fuzz::Check(a->Version == TL_RECORD_VERSION && a->Size == sizeof(DeviceAbility), "the record's header");
    for (const char* text : {a->VendorName, a->ModelName, a->FWVersion})
        fuzz::Check(std::strlen(text) < kInquiryDataSize, "inquiry texts end within the page");
    fuzz::Check(a->HalftoneCount <= 8 && a->SecondListCount <= 8, "list counts are bounded by their lists");

    // A refill of the same record gives the same record in the same blocks.
    DeviceAbility first = *a;
    DeviceAbility* again = a;
    fuzz::Check(BuildDeviceAbility(context, &blocks, &again) == TL_OK && again == a, "the record is refilled");
    fuzz::Check(std::memcmp(&first, a, sizeof first) == 0, "a refill gives the same record");
    FreeAbility(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The page as the bytes that were read.
    auto model = std::make_unique<CQM870>();
    const bool parsed = model->ParseInquiry(data, size);
    fuzz::Check(parsed == (size >= 5 && data[2] == 2), "version 2 pages of a whole header are taken");
    if (!parsed)
        return 0;
    const size_t declared = static_cast<size_t>(data[3]) << 8 | data[4];
    fuzz::Check(model->InquiryLength() == std::min({declared, kInquiryDataSize, size}),
                "the page is cut to its declared length, the model's store and the bytes read");
    CheckModel(*model);

    // The page as the start-up reads it from the device: header first, then the declared length.
    fuzz::RecordDevice device({data, size});
    uint8_t buffer[kStartupInquiryBuffer] = {};
    if (device.InquiryBasic(buffer, sizeof buffer)) {
        CQM870 read;
        const size_t length = std::min(declared, sizeof buffer);
        fuzz::Check(read.ParseInquiry(buffer, length), "a page that was read parses");
        fuzz::Check(read.InquiryLength() == model->InquiryLength() &&
                        std::memcmp(read.InquiryData(), model->InquiryData(), kInquiryDataSize) == 0,
                    "the device read stores the same page");
    }

    CheckAbility(std::move(model), "Unknown", data, size);
    auto reader = std::make_unique<CScanner>(kReaderCapabilities);
    reader->ParseInquiry(data, size);
    CheckModel(*reader);
    CheckAbility(std::move(reader), "USB", data, size);
    return 0;
}
