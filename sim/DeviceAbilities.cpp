// What the device serves: the ability bits of its own inquiry page 0, or the bare device's fixed set.
#include "sim/Device.h"

namespace scansim::detail {

bool Device::can(Ability a) const
{
    // A device without a model keeps the behaviour it always had: its NVM record and the soft reset,
    // and nothing that only a model announces.
    if (!modelled_)
        return a == ability::kReadNvmRecord || a == ability::kWriteNvmRecord || a == ability::kQuickReset;
    const auto it = inquiryPages_.find(0);
    const unsigned byte = abilityByte(a);
    if (it == inquiryPages_.end() || it->second.size() <= byte)
        return false;
    return (it->second[byte] >> abilityBitIndex(a)) & 1;
}

}  // namespace scansim::detail
