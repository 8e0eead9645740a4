// The software scanner's public face for a device with a model: its imprinter unit and soft resets.
#include "sim/Device.h"
#include "sim/ScanSim.h"

namespace scansim {

void ScanSim::setImprinterPresent(bool present, bool headPresent)
{
    std::lock_guard lock(mutex_);
    device_->setImprinterPresent(present, headPresent);
}

ImprinterState ScanSim::imprinter() const
{
    std::lock_guard lock(mutex_);
    return device_->imprinter();
}

SoftResetLog ScanSim::softResets() const
{
    std::lock_guard lock(mutex_);
    return device_->softResets();
}

}  // namespace scansim
