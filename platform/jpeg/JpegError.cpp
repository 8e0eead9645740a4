// libjpeg error manager of the platform codec: no exit, errors leave through a jump and become codes.
#include "platform/jpeg/JpegError.h"

#include <jerror.h>

#include "platform/jpeg/Jpeg.h"

namespace platform::jpeg::detail {
namespace {

// Turns libjpeg's fatal errors into a longjmp and its message codes into the codec's own return
// codes. A function that calls libjpeg must first run setjmp on err.jump and still be active when
// an error comes, because both libjpeg errors and Raise jump there. After the jump, ErrorCode
// picks the result from the forced code, the message code and the marker. Warnings do not jump:
// they are counted and handed to onWarning, and libjpeg goes on.
void ErrorExit(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::longjmp(err->jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int msgLevel)
{
    // The cast works because pub is the first member of ErrorManager, so both share one address.
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    // Negative levels are warnings; trace messages, at 0 and above, are dropped.
    if (msgLevel < 0) {
        err->pub.num_warnings++;
        if (err->onWarning) {
            err->onWarning(err->context, err->pub.msg_code);
        }
    }
}

void OutputMessage(j_common_ptr) {}

// An error while a marker segment is read belongs to that segment.
int32_t MarkerSegmentCode(int marker)
{
    if (marker == 0xC4) {
        return kBadHuffmanTable;
    }
    if (marker == 0xDB) {
        return kBadQuantizationTable;
    }
    // The range also holds 0xC4, which was handled above; 0xC8 and 0xCC are left out and end as
    // kDataError. For example, 0xC2 gives kErrorSof.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC8 && marker != 0xCC) {
        return kErrorSof;
    }
    if (marker == 0xDA) {
        return kErrorComp;
    }
    if (marker == 0xDD) {
        return kBadRstMarker;
    }
    return kDataError;
}

}  // namespace

// jpeg_std_error fills pub with defaults, so the own handlers are set after it. onWarning and
// context are not touched here: the caller sets them, or leaves onWarning null.
void InstallErrorManager(j_common_ptr cinfo, ErrorManager& err)
{
    cinfo->err = jpeg_std_error(&err.pub);
    err.pub.error_exit = ErrorExit;
    err.pub.emit_message = EmitMessage;
    err.pub.output_message = OutputMessage;
    err.forced = 0;
}

void Raise(j_common_ptr cinfo, int32_t code)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    err->forced = code;
    std::longjmp(err->jump, 1);
}

int32_t ErrorCode(const ErrorManager& err, int marker)
{
    // A raised code goes first, because Raise sets no libjpeg message code and msg_code may be
    // left from an earlier message.
    if (err.forced != 0) {
        return err.forced;
    }
    switch (err.pub.msg_code) {
    // The only error that sends the process to the own codec: its limit is not ours.
    case JERR_IMAGE_TOO_BIG:
        return kException;
    case JERR_OUT_OF_MEMORY:
        return kMemoryError;
    case JERR_NO_SOI:
    case JERR_SOI_DUPLICATE:
        return kNotJpeg;
    case JERR_INPUT_EMPTY:
    case JERR_INPUT_EOF:
        return kErrorEof;
    case JERR_NO_IMAGE:
        return kNoImage;
    case JERR_SOF_UNSUPPORTED:
        return kUnsupportedFrame;
    case JERR_SOF_DUPLICATE:
        return kMultipleFrames;
    case JERR_SOS_NO_SOF:
    case JERR_SOF_NO_SOS:
        return kNoFrame;
    case JERR_EMPTY_IMAGE:
    case JERR_BAD_PRECISION:
    case JERR_BAD_SAMPLING:
    case JERR_WIDTH_OVERFLOW:
        return kErrorSof;
    case JERR_COMPONENT_COUNT:
    case JERR_BAD_COMPONENT_ID:
        return kErrorComp;
    case JERR_BAD_MCU_SIZE:
    case JERR_FRACT_SAMPLE_NOTIMPL:
    case JERR_CCIR601_NOTIMPL:
        return kUnsupportedSubsampling;
    case JERR_BAD_HUFF_TABLE:
    case JERR_DHT_INDEX:
    case JERR_HUFF_CLEN_OVERFLOW:
    case JERR_HUFF_MISSING_CODE:
        return kBadHuffmanTable;
    case JERR_NO_HUFF_TABLE:
        return kNoHuffmanTable;
    case JERR_DQT_INDEX:
    case JERR_MISMATCHED_QUANT_TABLE:
        return kBadQuantizationTable;
    case JERR_NO_QUANT_TABLE:
        return kNoQuantizationTable;
    case JERR_EOI_EXPECTED:
    case JERR_UNKNOWN_MARKER:
    case JERR_BAD_DCT_COEF:
    case JERR_BAD_PROGRESSION:
        return kDataError;
    case JERR_BAD_LENGTH:
        // libjpeg reports a bad length alike for different segments, so the marker decides; with
        // marker 0 the result is kDataError.
        return MarkerSegmentCode(marker);
    case JERR_ARITH_NOTIMPL:
    case JERR_NOT_COMPILED:
    case JERR_NOTIMPL:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_BAD_J_COLORSPACE:
    case JERR_BAD_IN_COLORSPACE:
        return kNotSupported;
    case JERR_BUFFER_SIZE:
        return kOutputBufferTooSmall;
    default:
        return kInternalError;
    }
}

// Other warnings, such as an unexpected JFIF version, do not mean that pixels are damaged.
bool IsCorruptDataWarning(int msgCode)
{
    switch (msgCode) {
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
        return true;
    default:
        return false;
    }
}

}  // namespace platform::jpeg::detail
