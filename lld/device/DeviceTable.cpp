// The supported-device table, its matching rules, and the I/O class table.
#include "lld/device/DeviceTable.h"

#include <strings.h>

#include <array>

#include "lld/device/CQM870.h"
#include "lld/device/CUsbIO.h"

// Decides whether an attached device is supported by comparing its record with table rows in
// order. The record's interface type selects the rule, and with it how the identifier bytes are
// read: as 16-bit ids, as two texts or as one vendor name. The I/O class table at the end supplies
// the enumeration and factory functions through which such records and their I/O objects come
// about.
DeviceFilter::DeviceFilter(int32_t interfaceType, const char* name, ScannerFactory factory, uint16_t vendorId,
                           uint16_t productId)
{
    // Clears the whole row first, so that the ids and serial filter not set here are zero and a
    // null name leaves "?".
    SetEndMarker();
    if (name)
        SetFieldText(szName, name);
    lInterfaceType = interfaceType;
    pfnCreateScanner = factory;
    SetIdentifierWord(abyIdentifier, 0, vendorId);
    SetIdentifierWord(abyIdentifier, 1, productId);
}

void DeviceFilter::SetEndMarker()
{
    std::memset(abyIdentifier, 0, sizeof abyIdentifier);
    std::memset(szSerialFilter, 0, sizeof szSerialFilter);
    lInterfaceType = 0;
    pfnCreateScanner = nullptr;
    SetFieldText(szName, "?");
}

namespace {

bool EqualNoCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because strncasecmp needs one length that is valid for both
    // views, which may lack a terminator.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsUsbLike(int32_t type) { return type == kInterfaceUsb || type == kInterfaceVirtual; }

bool IsScsi(int32_t type) { return type == kInterfaceScsi || type == kInterfaceScsi2; }

}  // namespace

bool DeviceFilter::Match(const DeviceRecord& record) const
{
    const std::string_view filterSerial = FieldText(szSerialFilter);
    const std::string_view serial = FieldText(record.szSerialNumber);
    // A mismatch needs text on both sides: filter "A1" refuses serial "A2" but lets a device
    // without a serial go on to the id check.
    if (!filterSerial.empty() && !serial.empty() && filterSerial != serial)
        return false;

    const uint8_t* id = record.abyIdentifier;
    switch (record.lInterfaceType) {
    case kInterfaceUsb:
    case kInterfaceVirtual:
        // The third id, bcdDevice, is not compared, so one row serves all revisions. USB and
        // virtual rows serve either type.
        return IsUsbLike(lInterfaceType) && IdentifierWord(id, 0) == IdentifierWord(abyIdentifier, 0) &&
               IdentifierWord(id, 1) == IdentifierWord(abyIdentifier, 1);
    case kInterfaceScsi:
    case kInterfaceScsi2:
        // One equal text is enough, either the first or the second.
        return IsScsi(lInterfaceType) && (EqualNoCase(ScsiFirstText(id), ScsiFirstText(abyIdentifier)) ||
                                          EqualNoCase(ScsiSecondText(id), ScsiSecondText(abyIdentifier)));
    case kInterfaceDualUsb:
        if (lInterfaceType != kInterfaceDualUsb)
            return false;
        for (size_t i = 0; i < 4; ++i)
            if (IdentifierWord(id, i) != IdentifierWord(abyIdentifier, i))
                return false;
        return true;
    case kInterfaceNetwork: {
        // A virtual row can serve a network device as well; its identifier bytes are then read as
        // a vendor name, and an empty one accepts any vendor.
        if (lInterfaceType != kInterfaceVirtual && lInterfaceType != kInterfaceNetwork)
            return false;
        const std::string_view vendor = FieldText(reinterpret_cast<const char*>(abyIdentifier), sizeof abyIdentifier);
        return vendor.empty() || EqualNoCase(vendor, FieldText(record.szVendorName));
    }
    default:
        return false;
    }
}

std::span<const DeviceFilter> SupportedDeviceTable()
{
    static const std::array<DeviceFilter, 2> table = {
        DeviceFilter(kInterfaceUsb, "CQM870", CreateCQM870, kSupportedVendorId, kSupportedProductId),
        DeviceFilter(),
    };
    return table;
}

bool MatchSupportedDevice(const DeviceRecord& record, std::span<const DeviceFilter> table)
{
    for (const DeviceFilter& row : table) {
        // Rows behind the first end row are never reached, so a new model goes before it.
        if (row.lInterfaceType == 0)
            break;
        if (row.Match(record))
            return true;
    }
    return false;
}

std::span<const IoClass> IoClassTable()
{
    // Static, so the returned span stays valid after the call.
    static const std::vector<IoClass> table = {
        IoClass{[](std::vector<DeviceRecord>& records) { return CUsbIO::GetDeviceList(records); }, CreateUsbIo},
    };
    return table;
}
