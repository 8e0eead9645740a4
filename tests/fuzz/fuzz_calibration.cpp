// Fuzz target of the shading calibration: any format record and white data the device returns,
// under each colour rule; the gain blocks it sends must keep their lengths and gain range.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "FuzzSupport.h"
#include "include/TLDrv.h"
#include "lld/device/DeviceContext.h"
#include "lld/engine/Calibration.h"
#include "tests/lld/device/test_scanner_model.h"

namespace {

// Answers the format read from the first 36 bytes and the white read from the rest (a longer read
// is a short transfer and fails); keeps what is sent.
class CalibrationDevice final : public IoObject {
public:
    // The spans only view the fuzz input, so the device must not be used after the call that
    // supplied the data.
    CalibrationDevice(std::span<const uint8_t> format, std::span<const uint8_t> white) : format_(format), white_(white) {}

    // The data type is read from command bytes 3 and 4, high byte first. A non-zero write length
    // marks a send; everything else is a read, and each read starts again at the beginning of its
    // answer.
    bool DoIo(const CommandBlock& block, void* buffer, uint32_t readLength, uint32_t writeLength) override
    {
        const uint16_t type = static_cast<uint16_t>(block.abyBytes[3] << 8 | block.abyBytes[4]);
        if (writeLength != 0) {
            const auto* bytes = static_cast<const uint8_t*>(buffer);
            // The block is copied because the buffer belongs to the caller, and the checks on it
            // run only after the calibration has returned.
            sends.emplace_back(bytes, bytes + writeLength);
            fuzz::Check(type == kDataShadingGain, "only gain blocks are sent");
            return true;
        }
        // Any read type other than the format gets the white data.
        const std::span<const uint8_t> answer = type == kDataCalibrationFormat ? format_ : white_;
        if (readLength > answer.size()) {
            lLastError = TL_ERR_SYSTEM;
            return false;
        }
        std::memcpy(buffer, answer.data(), readLength);
        return true;
    }
    bool GetButtonStatus(uint8_t report[8]) override
    {
        std::memset(report, 0, 8);
        return true;
    }

    std::vector<std::vector<uint8_t>> sends;

private:
    std::span<const uint8_t> format_;
    std::span<const uint8_t> white_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A shorter input would put the format span past its end and wrap the unsigned white size
    // below. At exactly this size the white data is empty, so a white read of one byte or more
    // fails.
    if (size < 1 + kCalibrationFormatSize)
        return 0;
    // Byte 0 picks the scan: bit 0 colour, bits 1-2 the colour filter, bits 3-4 capabilities 25, 26.
    const uint8_t pick = data[0];
    const uint8_t* format = data + 1;
    auto device = std::make_unique<CalibrationDevice>(std::span<const uint8_t>(format, kCalibrationFormatSize),
                                                      std::span<const uint8_t>(format + kCalibrationFormatSize,
                                                                               size - 1 - kCalibrationFormatSize));
    // Taken before the pointer is moved into the context. The move changes the owner but not the
    // object's address, so `io.sends` can still be read after the calibration.
    CalibrationDevice& io = *device;
    auto scanner = std::make_unique<devtest::TestScanner>();
    if (pick & 0x08)
        scanner->SetCapabilities({25});
    if (pick & 0x10)
        scanner->SetCapabilities({26});
    ScanParameter p{};
    p.Version = 200;
    p.XRes = p.YRes = 300;
    p.PixelNum = 16;
    p.LineNum = 16;
    p.BitsPerPixel = (pick & 1) ? 24 : 8;
    // Gives 48 bytes for 24-bit colour and 16 for 8-bit gray, matching the 16 pixels set above.
    p.BytesPerLine = 16 * p.BitsPerPixel / 8;
    p.ScanMode = (pick & 1) ? TL_SCANMODE_COLOR : TL_SCANMODE_GRAY;
    p.ScanMethod = 1;
    // Two bits give a filter of 0 to 3: a pick of 05h means colour with filter 2.
    p.ColorFilter = static_cast<uint8_t>((pick >> 1) & 3);
    scanner->SetAPScanParameter(p);
    DeviceContext context;
    context.pIoObject = std::move(device);
    context.pScanner = std::move(scanner);
    context.pScanner->PrepareImageProcess(context);

    const int32_t result = DoCalibration(context);
    fuzz::Check(result <= TL_OK, "statuses are 0 or negative codes");
    // The expected width comes from the format record, high byte first, and not from the 16 pixels
    // of the scan. Bytes 00 20 mean 32 pixels.
    const uint32_t width = static_cast<uint32_t>(format[4] << 8 | format[5]);
    const uint8_t bytesPerPixel = format[6];
    // Method byte 8 is tested as well, so a record that asks for no calibration is not required to
    // fail over its sample size.
    if (bytesPerPixel != 1 && bytesPerPixel != 2 && format[8] != kCalibrationMethodNone)
        fuzz::Check(result == TL_ERR_INVALID && io.sends.empty(), "unknown sample sizes are refused");
    // The checks below index the first block, so a run that sent nothing has to end here, whatever
    // its status.
    if (io.sends.empty())
        return 0;
    fuzz::Check(io.sends.size() == 1 || io.sends.size() == 3, "one block or three planes");
    // Each gain takes two bytes. A width of 16 gives n = 32: the first block is 32 bytes plus the
    // head, and the later planes are 32 bytes without one.
    const uint64_t n = 2 * uint64_t{width};
    const std::vector<uint8_t>& first = io.sends[0];
    fuzz::Check(first.size() == n + kShadingGainHeadSize, "the first block holds all gains of its plane");
    // Byte 6 is compared with bits 8 to 15 of the block's length, head included; the cast drops
    // anything higher.
    fuzz::Check(first[6] == static_cast<uint8_t>((n + kShadingGainHeadSize) >> 8), "the head names the length");
    for (size_t i = 1; i < io.sends.size(); ++i)
        fuzz::Check(io.sends[i].size() == n, "later planes go out with the plane's length");
    // Starts behind the head and reads each gain low byte first: 00 40 is 4000h and passes, FF 3F
    // is 3FFFh and stops the run.
    for (uint64_t i = kShadingGainHeadSize; i + 1 < first.size(); i += 2)
        fuzz::Check((first[i] | first[i + 1] << 8) >= 0x4000, "gains are at least 4000h");
    return 0;
}
