// The imprinter object: status and information reads, head and motor commands, and the blocks that
// send the caller's print settings to the unit.
#include "lld/device/Imprinter.h"

#include <cstring>

#include "include/TLDrv.h"
#include "lld/device/ByteOrder.h"
#include "lld/device/IoObject.h"
#include "lld/device/Log.h"
#include "platform/clock/Clock.h"

namespace {

// Drives the imprinter by reading and sending small fixed-layout blocks through an I/O object that
// it uses but does not own. FindImprinter comes first: it sets byImprinterStatus, without which
// the head check and the sending of print settings do nothing and report success. The print
// settings and their data blocks are held as members until InternalSetImprinterParameter turns
// them into a series of sends. The destructor clears them and calls that method once more, so the
// I/O object must outlive the imprinter.
constexpr size_t kStatusFlagsOffset = 7;
constexpr uint8_t kStatusPresent = 0x01;
constexpr uint8_t kStatusHead = 0x02;
constexpr size_t kInfoNVMLengthOffset = 23;
// Offsets of the 4-byte fields that GetImprinterInfo swaps. Together with the 2-byte list they
// must not overlap, or bytes would be swapped twice; byte 25 is in neither list.
constexpr size_t kInfo32Fields[] = {3, 7, 11, 15, 19, 26, 30, 34, 38};
constexpr size_t kInfo16Fields[] = {kInfoNVMLengthOffset, 42, 44};

constexpr uint8_t kHeadOn = 0x01;
constexpr uint8_t kHeadOff = 0x00;
constexpr uint8_t kMotorStartPrefire = 0x01;
constexpr uint8_t kMotorStart = 0x05;
constexpr uint8_t kMotorStopChecked = 0x02;
constexpr uint8_t kMotorStop = 0x00;
constexpr uint8_t kModePrintImage = 0x01;
constexpr uint8_t kModeCounter = 0x06;
constexpr uint8_t kModeDateTime = 0x08;

// The value is copied with memcpy because p may be unaligned, as at block + 7.
void PutBE16(uint8_t* p, uint16_t value)
{
    const uint16_t wire = Swap16(value);
    std::memcpy(p, &wire, sizeof wire);
}

void PutBE32(uint8_t* p, uint32_t value)
{
    const uint32_t wire = Swap32(value);
    std::memcpy(p, &wire, sizeof wire);
}

// Does not swap: it is meant for abyInfo, whose fields GetImprinterInfo has already put in host
// order.
uint16_t GetHost16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

Imprinter::Imprinter(IoObject* io) : pIoObject(io) { lLastError = 0; }

Imprinter::~Imprinter()
{
    // Must run before the last call: with byParameterSet at 0, that call sends just print mode 0
    // to a unit that is present and does not touch the freed blocks.
    ClearSettings();
    FreeImprinterBuffers();
    InternalSetImprinterParameter();
}

// Resets what to print; the unit's status, head status and motor flag are kept.
void Imprinter::ClearSettings()
{
    byParameterSet = 0;
    byCounterEnabled = 0;
    byPrintImageEnabled = 0;
    byDateTimeEnabled = 0;
    byDateTimeType = 0;
    byMultiPageEnabled = 0;
}

void Imprinter::FreeImprinterBuffers()
{
    MultiPageBlock.Free();
    CounterBlock.Free();
    PrintImageBlock.Free();
    DateTimeBlock.Free();
}

bool Imprinter::SendBlock(uint8_t* data, size_t length, DataTypeCode type)
{
    if (!pIoObject)
        return false;
    return pIoObject->SendData(data, static_cast<uint32_t>(length), type);
}

bool Imprinter::SendCommand(DataTypeCode type, uint8_t value)
{
    // The header is the one the longer blocks use: 1 at byte 2, then four bytes of length, here 8,
    // then the payload, a single value.
    uint8_t block[kImprinterCommandSize] = {0, 0, 0x01, 0, 0, 0, 0x08, value};
    return SendBlock(block, sizeof block, type);
}

bool Imprinter::SendPrintMode(uint8_t mode)
{
    uint8_t block[kImprinterCommandSize] = {0, 0, 0x01, 0, 0, 0, 0x01, mode};
    return SendBlock(block, sizeof block, kDataImprinterPrintMode);
}

bool Imprinter::SendDateTime()
{
    // Read once, so that date and time belong to the same moment even around midnight.
    const platform::clock::LocalTime now = platform::clock::NowLocal();
    uint8_t block[kImprinterDateTimeSize] = {};
    block[2] = 0x01;
    PutBE32(block + 3, kImprinterDateTimeSize);
    // The year takes two bytes: 2025 is 0x07E9. The other parts take one byte each.
    PutBE16(block + 7, static_cast<uint16_t>(now.year));
    block[9] = static_cast<uint8_t>(now.month);
    block[10] = static_cast<uint8_t>(now.day);
    block[11] = static_cast<uint8_t>(now.hour);
    block[12] = static_cast<uint8_t>(now.minute);
    block[13] = static_cast<uint8_t>(now.second);
    return SendBlock(block, sizeof block, kDataImprinterDateTime);
}

bool Imprinter::SendPrintParameters()
{
    // Starts zeroed, so the fields of a feature that is off are sent as 0 at their fixed places
    // instead of being left out.
    uint8_t block[kImprinterPrintParametersSize] = {};
    block[2] = 0x01;
    PutBE32(block + 3, kImprinterPrintParametersSize);
    if (byCounterEnabled) {
        PutBE32(block + 7, dwCounterStart);
        PutBE32(block + 11, dwCounterLength);
        PutBE32(block + 15, dwCounterY);
    }
    if (byPrintImageEnabled)
        PutBE32(block + 19, dwPrintImageY);
    if (byDateTimeEnabled)
        PutBE32(block + 23, dwDateTimeY);
    return SendBlock(block, sizeof block, kDataImprinterPrintParameters);
}

uint8_t Imprinter::PrintModeValue() const
{
    uint8_t mode = 0;
    if (byPrintImageEnabled)
        mode |= kModePrintImage;
    if (byCounterEnabled)
        mode |= kModeCounter;
    // The type goes into the upper four bits: counter on and date/time on with type 2 give 0x06 |
    // 0x08 | 0x20 = 0x2E.
    if (byDateTimeEnabled)
        mode |= static_cast<uint8_t>(kModeDateTime | byDateTimeType << 4);
    return mode;
}

bool Imprinter::FindImprinter()
{
    LogPrintf(1, "=>FindImprinter()");
    uint8_t status[kImprinterStatusSize] = {};
    const bool ok = pIoObject && pIoObject->ReadData(status, sizeof status, kDataImprinterStatus);
    // Cleared before the result is looked at, so a failed read counts as no unit. The return value
    // tells whether the read worked, not whether a unit is there.
    byImprinterStatus = 0;
    if (ok) {
        std::memcpy(abyStatus, status, sizeof abyStatus);
        byImprinterStatus = (abyStatus[kStatusFlagsOffset] & kStatusPresent) ? 1 : 0;
    }
    LogPrintf(1, "ImprinterStatus = %d", byImprinterStatus);
    LogPrintf(1, "<=FindImprinter ret=%d", ok ? 1 : 0);
    return ok;
}

// Reads the status again instead of using the copy from FindImprinter. With no unit present it
// sends nothing, sets the head status to 0 and succeeds; a failed read keeps the earlier head
// status.
bool Imprinter::CheckImprinterHead()
{
    LogPrintf(1, "=>CheckImprinterHead()");
    bool ok = true;
    if (byImprinterStatus == 1) {
        uint8_t status[kImprinterStatusSize] = {};
        ok = pIoObject && pIoObject->ReadData(status, sizeof status, kDataImprinterStatus);
        if (ok) {
            std::memcpy(abyStatus, status, sizeof abyStatus);
            byHeadStatus = (abyStatus[kStatusFlagsOffset] & kStatusHead) ? 1 : 0;
        }
    } else {
        byHeadStatus = 0;
    }
    LogPrintf(1, "ImprinterHeadStatus = %i", byHeadStatus);
    LogPrintf(1, "<=CheckImprinterHead ret=%d", ok ? 1 : 0);
    return ok;
}

bool Imprinter::EnableImprinterHead()
{
    LogPrintf(1, "=>EnableImprinterHead");
    const bool ok = SendCommand(kDataImprinterHead, kHeadOn);
    if (!ok)
        LogPrintf(1, "send enable imprinter head failure");
    LogPrintf(1, "<=EnableImprinterHead ret=%d", ok ? 1 : 0);
    return ok;
}

bool Imprinter::DisableImprinterHead()
{
    LogPrintf(1, "=>DisableImprinterHead");
    const bool ok = SendCommand(kDataImprinterHead, kHeadOff);
    if (!ok)
        LogPrintf(1, "send disable imprinter head failure");
    LogPrintf(1, "<=DisableImprinterHead ret=%d", ok ? 1 : 0);
    return ok;
}

bool Imprinter::StartImprinterMotor(uint8_t prefire)
{
    // A running motor counts as success and gets no second command.
    if (byMotorRunning)
        return true;
    LogPrintf(1, "=>StartImprinterMotor -- Prefire = %d", prefire);
    const bool ok = SendCommand(kDataImprinterMotor, prefire != 0 ? kMotorStartPrefire : kMotorStart);
    // Stays 0 after a failed send, so the next call tries again.
    byMotorRunning = ok ? 1 : 0;
    if (!ok)
        LogPrintf(1, "send start imprinter motor failure!!");
    LogPrintf(1, "<=StartImprinterMotor ret=%d", ok ? 1 : 0);
    return ok;
}

bool Imprinter::StopImprinterMotor(uint8_t needCheck)
{
    if (!byMotorRunning)
        return true;
    LogPrintf(1, "=>StopImprinterMotor -- NeedCheck = %d", needCheck);
    const bool ok = SendCommand(kDataImprinterMotor, needCheck == 1 ? kMotorStopChecked : kMotorStop);
    // Cleared even when the send failed: a second stop then sends nothing, while the next start
    // does send its command.
    byMotorRunning = 0;
    if (!ok)
        LogPrintf(1, "send stop imprinter motor failure");
    LogPrintf(1, "<=StopImprinterMotor ret=%d", ok ? 1 : 0);
    return ok;
}

bool Imprinter::GetImprinterInfo(uint8_t* out)
{
    LogPrintf(1, "=>GetImprinterInfo()");
    uint8_t info[kImprinterInfoSize] = {};
    const bool ok = pIoObject && pIoObject->ReadData(info, sizeof info, kDataImprinterInfo);
    if (ok) {
        // The swaps work on the local copy, so abyInfo keeps its previous content when the read
        // fails and otherwise holds host-order fields.
        for (size_t offset : kInfo32Fields)
            Swap32InPlace(info + offset);
        for (size_t offset : kInfo16Fields)
            Swap16InPlace(info + offset);
        std::memcpy(abyInfo, info, sizeof abyInfo);
        // Null is allowed, as device start-up passes it; otherwise out needs room for the whole of
        // abyInfo.
        if (out)
            std::memcpy(out, abyInfo, sizeof abyInfo);
    }
    LogPrintf(1, "<=GetImprinterInfo ret=%d", ok ? 1 : 0);
    return ok;
}

bool Imprinter::GetNVMBlockSize(uint32_t* size)
{
    // Needs an earlier successful GetImprinterInfo, as the length comes from its stored copy. The
    // header is added before the range check, so the limits apply to the total.
    const uint32_t length = GetHost16(abyInfo + kInfoNVMLengthOffset) + kImprinterNVMHeaderSize;
    if (length < kImprinterNVMMinSize || length > kImprinterNVMMaxSize) {
        LogPrintf(1, "Imprinter NVM size %d out of range %d to %d", static_cast<int>(length),
                  static_cast<int>(kImprinterNVMMinSize), static_cast<int>(kImprinterNVMMaxSize));
        // Set on both objects because callers such as device start-up take the error from the I/O
        // object. *size is left untouched.
        lLastError = TL_ERR_DEVICE;
        if (pIoObject)
            pIoObject->lLastError = TL_ERR_DEVICE;
        return false;
    }
    if (size)
        *size = length;
    return true;
}

// A failed send does not end the sequence: the remaining blocks are still sent, and the result is
// false if any of them failed.
bool Imprinter::InternalSetImprinterParameter()
{
    LogPrintf(1, "=>InternalSetImprinterParameter");
    bool result = true;
    if (byImprinterStatus == 1) {
        if (!byParameterSet) {
            result = SendPrintMode(0);
        } else {
            if (!SendDateTime())
                result = false;
            // The multi-page block replaces the computed mode and goes out under the same data
            // type. An empty one is skipped without counting as a failure.
            if (byMultiPageEnabled) {
                if (!MultiPageBlock.Empty() &&
                    !SendBlock(MultiPageBlock.pData.get(), MultiPageBlock.dwLength, kDataImprinterPrintMode))
                    result = false;
            } else if (!SendPrintMode(PrintModeValue())) {
                result = false;
            }
            // Date/time printing needs this block as well, even with the counter off.
            if ((byCounterEnabled || byDateTimeEnabled) &&
                !SendBlock(CounterBlock.pData.get(), CounterBlock.dwLength, kDataImprinterCounterBlock))
                result = false;
            if (byPrintImageEnabled &&
                !SendBlock(PrintImageBlock.pData.get(), PrintImageBlock.dwLength, kDataImprinterPrintImageBlock))
                result = false;
            // This block is optional: when it is empty, date/time printing goes on without it.
            if (byDateTimeEnabled && !DateTimeBlock.Empty() &&
                !SendBlock(DateTimeBlock.pData.get(), DateTimeBlock.dwLength, kDataImprinterDateTimeBlock))
                result = false;
            // Sent last, after the mode and the data blocks.
            if (!SendPrintParameters())
                result = false;
        }
    }
    LogPrintf(1, "<=InternalSetImprinterParameter ret=%d", result ? 1 : 0);
    return result;
}
