// The sense-to-status mapping: sense key first, then the ASC/ASCQ pair, which decides where it is known.
#include "lld/device/SenseData.h"

#include "include/TLDrv.h"

namespace {

// Keys without a case, 0 among them, give TL_OK. That result stands only when PairStatus returns
// kKeepKey, so a success here does not hide a known or unknown error pair.
int32_t SenseKeyStatus(uint8_t key)
{
    switch (key) {
    case 0x2:
        return TL_ERR_NOT_READY;
    case 0x3:
    case 0x4:
    case 0x6:
    case 0x9:
        return TL_ERR_DEVICE_SENSE;
    case 0x5:
        return TL_ERR_INVALID;
    case 0xB:
        return TL_ERR_ABORTED;
    default:
        return TL_OK;
    }
}

// The status of an ASC/ASCQ pair (ASC x 256 + ASCQ), or kKeepKey for the pairs that leave the sense
// key's result.
constexpr int32_t kKeepKey = 1;

// No status returned here may equal kKeepKey, or SenseToStatus would drop it and use the sense
// key's result instead.
int32_t PairStatus(uint16_t pair)
{
    switch (pair) {
    case 0x0000:
    case 0x0006:
        return kKeepKey;
    case 0x1501:
    case 0x2900:
    case 0x2F00:
    case 0x3D00:
    case 0x4300:
    case 0x4400:
    case 0x4404:
    case 0x4405:
    case 0x4700:
    case 0x4900:
    case 0x8006:
        return TL_ERR_DEVICE;
    case 0x1502:
        return TL_ERR_SENSE_1502;
    case 0x1504:
        return TL_ERR_SENSE_1504;
    case 0x1505:
        return TL_ERR_SENSE_1505;
    case 0x1A00:
    case 0x2000:
    case 0x2600:
    case 0x2601:
    case 0x2602:
    case 0x2C02:
        return TL_ERR_INVALID;
    case 0x4401:
        return TL_ERR_SENSE_4401;
    case 0x4402:
        return TL_ERR_SENSE_4402;
    case 0x4403:
        return TL_ERR_SENSE_4403;
    case 0x6001:
        return TL_ERR_SENSE_6001;
    case 0x6002:
        return TL_ERR_SENSE_6002;
    case 0x6003:
        return TL_ERR_SENSE_6003;
    case 0x6200:
        return TL_ERR_SENSE_6200;
    case 0x8001:
    case 0x8009:
        return TL_ERR_SENSE_8001;
    case 0x8002:
        return TL_ERR_SENSE_8002;
    case 0x8003:
        return TL_ERR_NO_PAPER;
    case 0x8004:
        return TL_END_OF_PAGE;
    case 0x8005:
        return TL_ERR_MULTIFEED;
    case 0x8007:
        return TL_ERR_SENSE_8007;
    case 0x8015:
        return TL_ERR_SENSE_8015;
    case 0x8016:
        return TL_COMPOSITE_EOP_MULTIFEED;
    case 0x801C:
        return TL_ERR_SKEW;
    case 0x801D:
        return TL_ERR_SENSE_801D;
    case 0x8021:
        return TL_BLANK_PAPER;
    case 0x8022:
        return TL_END_OF_IMAGE;
    case 0x8023:
        return TL_ERR_SENSE_8023;
    case 0x8024:
        return TL_ERR_SENSE_8024;
    case 0x8025:
        return TL_ERR_SENSE_8025;
    case 0x8026:
        return TL_END_OF_SCAN;
    case 0x9000:
    case 0xA001:
        return TL_ERR_BUSY;
    // An unknown pair is a device error whatever the sense key says, so a pair that should defer
    // to the key must be listed with the kKeepKey cases.
    default:
        return TL_ERR_DEVICE;
    }
}

}  // namespace

bool SenseRecordValid(const SenseData& sense)
{
    // Bit 7 is not part of the code: F0h is accepted just as 70h is.
    const uint8_t code = sense.byResponseCode & 0x7F;
    return code == 0x70 || code == 0x7F;
}

int32_t SenseToStatus(const SenseData& sense)
{
    if (!SenseRecordValid(sense))
        return TL_ERR_DEVICE;
    // The key is the low four bits; the upper four are masked off so that flags there cannot
    // change the case chosen.
    const int32_t keyStatus = SenseKeyStatus(sense.bySenseKey & 0x0F);
    // ASC forms the high byte: 80h with ASCQ 03h makes 0x8003, which gives TL_ERR_NO_PAPER
    // regardless of the key.
    const int32_t pairStatus = PairStatus(static_cast<uint16_t>(sense.byASC << 8 | sense.byASCQ));
    return pairStatus == kKeepKey ? keyStatus : pairStatus;
}
