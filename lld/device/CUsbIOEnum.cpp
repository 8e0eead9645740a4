// Enumeration of the USB image interfaces into device records, with the device's descriptor and
// strings (or, for a virtual device, the driver database's names).
#include <strings.h>

#include <algorithm>
#include <new>

#include "lld/device/CUsbIO.h"
#include "lld/device/DeviceTable.h"
#include "lld/device/Log.h"

using platform::usb::Device;
using platform::usb::DeviceIds;
using platform::usb::DriverValues;
using platform::usb::Status;

namespace {

// Turns the interface paths that a USB backend lists into device records. GetDeviceList filters
// the paths by prefix, opens those that pass, reads their IDs and derives the interface type from
// the path's instance text. A record that MatchSupportedDevice accepts also gets vendor, model and
// serial text, from string descriptors or from the driver values. A device that cannot be opened
// or read is skipped and the enumeration goes on.
constexpr size_t kDeviceDescriptorSize = 18;
// A descriptor's length byte goes up to 255, so this holds any string descriptor whole.
constexpr size_t kStringDescriptorSize = 256;
constexpr size_t kManufacturerIndexOffset = 14;
constexpr size_t kProductIndexOffset = 15;
constexpr size_t kSerialIndexOffset = 16;
// Enumeration keeps a path in a detail buffer of 256 bytes.
constexpr size_t kMaxEnumeratedPath = 255;

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The instance text of an interface path: after its second '#' up to the next one.
std::string_view InstanceText(std::string_view path)
{
    // For "a#b#c_vs#d" the separators are at 1, 3 and 8, which gives "c_vs". With fewer than three
    // the result is empty, and VirtualInstance then says no.
    const size_t first = path.find('#');
    if (first == std::string_view::npos)
        return {};
    const size_t second = path.find('#', first + 1);
    if (second == std::string_view::npos)
        return {};
    const size_t end = path.find('#', second + 1);
    if (end == std::string_view::npos)
        return {};
    return path.substr(second + 1, end - second - 1);
}

// A virtual device's instance text ends in an underscore and the letters V and S, in either case.
bool VirtualInstance(std::string_view instance)
{
    const size_t n = instance.size();
    // The length test comes first because n is unsigned: n - 3 would wrap for shorter text.
    return n >= 3 && instance[n - 3] == '_' && (instance[n - 2] == 'V' || instance[n - 2] == 'v') &&
           (instance[n - 1] == 'S' || instance[n - 1] == 's');
}

// The UTF-16 text of a string descriptor as single-byte text. The bytes that arrived bound it, not
// only the length the descriptor claims.
std::string StringDescriptorText(const uint8_t* bytes, size_t count)
{
    std::string text;
    if (count < 2)
        return text;
    const size_t length = std::min<size_t>(bytes[0], count);
    // Starts behind the length and type bytes and drops an odd last byte. The bytes 06 03 41 00 42
    // 00 give "AB"; if only 5 of them arrived, the result is "A".
    for (size_t i = 2; i + 1 < length; i += 2) {
        const unsigned unit = bytes[i] | bytes[i + 1] << 8;
        if (unit == 0)
            break;
        text.push_back(unit >= 0x20 && unit < 0x7F ? static_cast<char>(unit) : '?');
    }
    return text;
}

// Index 0 is how USB says that there is no such string, so it succeeds with empty text. A failed
// read leaves the text empty too; only the return value tells the two apart.
bool ReadString(Device& device, uint8_t index, std::string& text)
{
    text.clear();
    if (index == 0)
        return true;
    uint8_t bytes[kStringDescriptorSize];
    const platform::usb::Result r =
        device.GetDescriptor(platform::usb::descriptor::kString, index, platform::usb::descriptor::kUsEnglish, bytes);
    if (!r.Ok())
        return false;
    text = StringDescriptorText(bytes, r.count);
    return true;
}

}  // namespace

bool GetUsbDeviceDescriptor(Device& device, DeviceIds& ids) { return device.GetDeviceIds(ids) == Status::Ok; }

// A null pointer skips that string. The first failure ends the reading, so strings read before it
// stay filled in although the result is false.
bool ReadUsbStrings(Device& device, std::string* vendor, std::string* model, std::string* serial)
{
    uint8_t descriptor[kDeviceDescriptorSize] = {};
    const platform::usb::Result r = device.GetDescriptor(platform::usb::descriptor::kDevice, 0, 0, descriptor);
    // A short descriptor is refused because index bytes that did not arrive would still be 0 and
    // pass for absent strings.
    if (!r.Ok() || r.count < kDeviceDescriptorSize)
        return false;
    if (vendor && !ReadString(device, descriptor[kManufacturerIndexOffset], *vendor))
        return false;
    if (model && !ReadString(device, descriptor[kProductIndexOffset], *model))
        return false;
    if (serial && !ReadString(device, descriptor[kSerialIndexOffset], *serial))
        return false;
    return true;
}

bool CUsbIO::GetDeviceList(std::vector<DeviceRecord>& records) { return GetDeviceList(records, platform::usb::Current()); }

// Appends to records without clearing them, and returns true even when no device was found.
bool CUsbIO::GetDeviceList(std::vector<DeviceRecord>& records, platform::usb::Backend& backend)
{
    LogPrintf(1, "=>CUsbIO::GetDeviceList");
    for (const std::string& path : backend.Enumerate()) {
        if (path.size() > kMaxEnumeratedPath || !StartsWithNoCase(path, kUsbInterfacePathPrefix))
            continue;
        DeviceRecord record{};
        {
            platform::usb::Opened opened = backend.Open(path);
            DeviceIds ids;
            if (!opened.device || !GetUsbDeviceDescriptor(*opened.device, ids)) {
                backend.Release(path);
                continue;
            }
            SetFieldText(record.szDevicePath, path);
            IoObject::GetLockName(path.c_str(), record.szLockName);
            const std::string_view instance = InstanceText(path);
            record.lInterfaceType = VirtualInstance(instance) ? kInterfaceVirtual : kInterfaceUsb;
            SetRecordUsbIds(record, ids.vendorId, ids.productId, ids.release);

            // Only the strings depend on this match: a record without one is still appended, with
            // its name and serial fields left as they are.
            if (MatchSupportedDevice(record)) {
                std::string vendor;
                std::string model;
                std::string serial;
                bool ok = true;
                if (record.lInterfaceType == kInterfaceVirtual && kUsbSystemIsWin2000) {
                    DriverValues values;
                    ok = backend.ReadDriverValues(path, values) == Status::Ok;
                    vendor = values.vendor;
                    model = values.description;
                    // The whole instance text serves as the serial number, its "_VS" ending
                    // included.
                    serial = std::string(instance);
                } else {
                    ok = ReadUsbStrings(*opened.device, &vendor, &model, &serial);
                }
                if (!ok) {
                    LogPrintf(1, "Have error!! Don't add it to list");
                    // Closed by hand so that the path is released after the device; on the
                    // successful way the end of the inner block does this.
                    opened.device.reset();
                    backend.Release(path);
                    continue;
                }
                SetFieldText(record.szVendorName, vendor);
                SetFieldText(record.szModelName, model);
                SetFieldText(record.szDeviceSerialNumber, serial);
                // FormatDeviceAddress appends this field, not szDeviceSerialNumber, to the
                // address.
                SetFieldText(record.szSerialNumber, serial);
                record.wMatchWord = 0;
                LogPrintf(1, "Record device info VendorName = %s", record.szVendorName);
                LogPrintf(1, "Record device info ModelName = %s", record.szModelName);
                LogPrintf(1, "Record device info SerialNumber = %s", record.szSerialNumber);
            }
        }
        backend.Release(path);
        try {
            records.push_back(record);
        } catch (const std::bad_alloc&) {
            // The device is left out; the others may still fit.
        }
    }
    LogPrintf(1, "<=CUsbIO::GetDeviceList");
    return true;
}
