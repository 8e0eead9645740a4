// The USB transport over a libusb backend on a machine without the scanner: enumeration finds
// nothing and opening a device that is not there fails as not found, without hanging.
#include <gtest/gtest.h>

#include "include/TLDrv.h"
#include "test_usb_fake.h"
#include "test_usb_support.h"

namespace {

class UsbLibusb : public usbtest::UsbTest {};

TEST_F(UsbLibusb, NoDeviceIsFoundAndNoneOpens)
{
    // Ids that no real device has, so that the result does not depend on what the machine has.
    std::unique_ptr<platform::usb::Backend> backend = platform::usb::MakeLibusbBackend({{0xFFFE, 0xFFFD}});
    std::vector<DeviceRecord> records;
    EXPECT_TRUE(CUsbIO::GetDeviceList(records, *backend));
    EXPECT_TRUE(records.empty());

    DeviceRecord record{};
    const std::string path = usbtest::FakePath("NOSUCH1");
    SetFieldText(record.szDevicePath, path);
    record.lInterfaceType = kInterfaceUsb;
    SetRecordUsbIds(record, kSupportedVendorId, kSupportedProductId, 0x0100);
    CUsbIO io(*backend);
    EXPECT_FALSE(io.InitializeDevice(record));
    EXPECT_EQ(io.lLastError, TL_ERR_NO_DEVICE);
    EXPECT_FALSE(io.CheckDevice());
    EXPECT_FALSE(io.ReserveUnit(2));
    EXPECT_EQ(io.lLastError, TL_ERR_SYSTEM) << "a path that does not open fails the exchange";
}

}  // namespace
