// The CQM870 model: its capability list, defaults, duplex block size and model code.
#include "lld/device/CQM870.h"

namespace {

// Zero-terminated.
constexpr uint8_t kCQM870Capabilities[] = {8, 9, 10, 12, 19, 36, 37, 48, 59, 60, 0};

}  // namespace

CQM870::CQM870() : CScanner(kCQM870Capabilities) { SetModelDefaults(); }

void CQM870::SetModelDefaults()
{
    dwTransferUnit = 262144;
    byOptionFlag = 1;
    byDuplexOptionModel = 0;
    dwDuplexTransferMode = 0;
}

void CQM870::GetDuplexBlockSize(bool* valid, uint32_t* lines) const
{
    if (valid)
        *valid = true;
    if (lines)
        *lines = dwDuplexBlockSize;
}

uint32_t CQM870::GetModelCode() const { return 3; }

std::unique_ptr<CScanner> CreateCQM870() { return std::make_unique<CQM870>(); }
