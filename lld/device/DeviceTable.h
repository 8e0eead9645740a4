// The supported-device table (which scanner models the library serves and how each is made) and
// the I/O class table (how each transport finds its devices and makes their I/O objects).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "lld/device/DeviceRecord.h"

class CScanner;
class IoObject;

// USB ids of the supported model: the build's SCANDRV_USB_VENDOR_ID / SCANDRV_USB_PRODUCT_ID, which
// also drive the libusb backend, the udev rule and the simulated scanner.
#if !defined(K410_USB_VENDOR_ID) || !defined(K410_USB_PRODUCT_ID)
#error "K410_USB_VENDOR_ID and K410_USB_PRODUCT_ID come from the build's USB id setting"
#endif
inline constexpr uint16_t kSupportedVendorId = K410_USB_VENDOR_ID;
inline constexpr uint16_t kSupportedProductId = K410_USB_PRODUCT_ID;

using ScannerFactory = std::unique_ptr<CScanner> (*)();

// One row of the supported-device table.
struct DeviceFilter {
    char szName[64];             // model class name; "?" in the end row
    uint8_t abyIdentifier[128];  // USB: vendor, product, second vendor, second product (u16 each);
                                 // SCSI: texts at 0 and 8; network: one text (a vendor name)
    char szSerialFilter[128];    // empty = any serial number
    int32_t lInterfaceType;      // 0 ends the table
    ScannerFactory pfnCreateScanner;

    // The end row.
    DeviceFilter() { SetEndMarker(); }
    // A model row; without a name the row is named "?".
    DeviceFilter(int32_t interfaceType, const char* name, ScannerFactory factory, uint16_t vendorId, uint16_t productId);

    void SetEndMarker();
    // True when the row serves the device.
    bool Match(const DeviceRecord& record) const;
};

// The supported-device table, ending with its end row. It lives from library load to unload.
std::span<const DeviceFilter> SupportedDeviceTable();

// True when a row of the table (up to its first row of interface type 0) serves the device.
bool MatchSupportedDevice(const DeviceRecord& record, std::span<const DeviceFilter> table = SupportedDeviceTable());

// One row of the I/O class table. Enumeration fills the records of the attached devices and
// fails only when it cannot enumerate at all; the factory opens and verifies one device and gives
// null when it cannot.
struct IoClass {
    std::function<bool(std::vector<DeviceRecord>& records)> GetDeviceList;
    std::function<std::unique_ptr<IoObject>(DeviceRecord& record)> CreateIo;
};

// The transports of this system. The USB transport adds its row.
std::span<const IoClass> IoClassTable();
