// The soft-reset block: taken, checked and counted; mode 1 only on a device that announces it.
#include <algorithm>

#include "sim/Device.h"

namespace scansim::detail {

namespace {

// Handles a soft reset in two steps: the first checks the announced length and selects the out
// action, the second validates the received block before counting it and keeping its bytes from 4
// on.
constexpr uint8_t kFullReset = 0;
constexpr uint8_t kQuickReset = 1;

}  // namespace

void Device::sendSoftReset(const Framing& framing)
{
    if (framing.length != kSoftResetSize) {
        ex_.check = sense::lengthError();
        return;
    }
    ex_.outAction = OutAction::SoftReset;
    outData_.reserve(kSoftResetSize);
}

void Device::completeSoftReset()
{
    const std::vector<uint8_t>& b = outData_;
    if (!outCarriesControlId() || b[2] != 1 || b[3] != kSoftResetSize || (b[4] != kFullReset && b[4] != kQuickReset)) {
        ex_.check = sense::invalidValue();
        return;
    }
    if (b[4] == kQuickReset && !can(ability::kQuickReset)) {
        ex_.check = sense::invalidField();
        return;
    }
    // Reached only after both checks, so a rejected block changes neither the count nor the bytes
    // kept from the last reset.
    ++softResets_.count;
    std::copy(b.begin() + 4, b.end(), softResets_.last.begin());
}

}  // namespace scansim::detail
