// Finding and opening USB devices against the software scanner: the records enumeration gives (the
// virtual-device rule, strings, lock names), the I/O class row of the device list, adopting a device
// whose path changed, the lock finding a replugged device, and the bus speed of the port.
#include <gtest/gtest.h>

#include "include/TLDrv.h"
#include "lld/device/CScanner.h"
#include "test_usb_support.h"

namespace {

using platform::usb::Speed;
using usbtest::EnumeratedRecord;
using usbtest::SupportedConfig;

// Gives the device filter a plain function that it can call to create the scanner object.
std::unique_ptr<CScanner> MakeScanner() { return std::make_unique<CScanner>(); }

class UsbDevice : public usbtest::UsbTest {};

TEST_F(UsbDevice, EnumerationKeepsTheVirtualDeviceRule)
{
    struct Case {
        const char* instance;
        int32_t type;
        const char* fault;
    } cases[] = {
        {"PORT_VS", kInterfaceVirtual, "upper-case V and S"},
        {"PORT_vs", kInterfaceVirtual, "lower-case v and s"},
        {"PORT_vS", kInterfaceVirtual, "mixed case"},
        {"PORTVS", kInterfaceUsb, "the underscore is required"},
        {"PORT_VSX", kInterfaceUsb, "the letters must end the instance"},
        {"PORT_V", kInterfaceUsb, "both letters are required"},
    };
    for (const Case& c : cases) {
        // Each row starts with no device attached, so a record from the row before cannot be taken
        // for this one.
        platform::usb::DetachAll();
        auto sim = Attach(SupportedConfig("SERIAL9"), c.instance);
        const DeviceRecord r = EnumeratedRecord(lastPath_);
        // An assertion and not an expectation: if no record has this path, the field checks below
        // would compare nothing useful.
        ASSERT_EQ(FieldText(r.szDevicePath), lastPath_) << c.fault;
        EXPECT_EQ(r.lInterfaceType, c.type) << c.fault;
        // A virtual device is named by the driver database and its instance; others by their strings.
        const char* serial = c.type == kInterfaceVirtual ? c.instance : "SERIAL9";
        EXPECT_EQ(FieldText(r.szSerialNumber), serial) << c.fault;
        EXPECT_EQ(FieldText(r.szDeviceSerialNumber), serial) << c.fault;
        EXPECT_EQ(FieldText(r.szVendorName), "QuorData") << c.fault;
        EXPECT_EQ(FieldText(r.szModelName), "Model K") << c.fault;
        EXPECT_EQ(RecordBcdDevice(r), 0x00C8) << c.fault;
        EXPECT_EQ(r.wMatchWord, 0) << c.fault;
    }
}

TEST_F(UsbDevice, RecordsCarryTheLockNameAndUnsupportedDevicesNoStrings)
{
    auto supported = Attach(SupportedConfig("SN0001"), "SN0001");
    // Attach overwrites lastPath_, so the first path is copied before the second device is
    // attached.
    const std::string supportedPath = lastPath_;
    scansim::Config other = SupportedConfig("OTHER1");
    // One above the supported product ID: the vendor still matches, so the product ID alone makes
    // this device unsupported.
    other.productId = static_cast<uint16_t>(kSupportedProductId + 1);
    auto unsupported = Attach(other, "OTHER1");

    std::vector<DeviceRecord> records;
    ASSERT_TRUE(CUsbIO::GetDeviceList(records));
    // The checks below index the records in the order of attachment: 0 is the supported device, 1
    // the other one. The size is asserted first so that both indexes exist.
    ASSERT_EQ(records.size(), 2u);
    char lockName[512];
    IoObject::GetLockName(supportedPath.c_str(), lockName);
    EXPECT_STREQ(records[0].szLockName, lockName);
    // The search starts behind the prefix, so only the part derived from the path must be free of
    // the punctuation that device paths contain.
    EXPECT_EQ(std::string(records[0].szLockName).find_first_of("\\?#&{}-_", std::strlen(kLockNamePrefix)),
              std::string::npos);
    EXPECT_EQ(FieldText(records[1].szDevicePath), lastPath_);
    EXPECT_EQ(records[1].lInterfaceType, kInterfaceUsb);
    EXPECT_EQ(RecordProductId(records[1]), kSupportedProductId + 1);
    EXPECT_EQ(FieldText(records[1].szSerialNumber), "") << "the device list matches again; no strings are read";
    EXPECT_EQ(FieldText(records[1].szVendorName), "");
}

TEST_F(UsbDevice, LongStringsAreCutToTheirFields)
{
    // 126 characters is the most a USB string descriptor can hold: its length byte reaches 255,
    // two bytes are header and each character takes two. The serial number must come through
    // whole, while the 100-character names are cut to 63.
    scansim::Config c = SupportedConfig(std::string(126, 'S'));
    c.vendorName = std::string(100, 'V');
    c.modelName = std::string(100, 'M');
    Attach(c, "LONG1");
    const DeviceRecord r = EnumeratedRecord(lastPath_);
    EXPECT_EQ(FieldText(r.szVendorName), std::string(63, 'V'));
    EXPECT_EQ(FieldText(r.szModelName), std::string(63, 'M'));
    EXPECT_EQ(FieldText(r.szSerialNumber), std::string(126, 'S'));
}

TEST_F(UsbDevice, TheIoClassTableHoldsTheUsbRow)
{
    // The real table is used below, not a copy made for the test, so a second row would change
    // what the device list finds and must be noticed here first.
    ASSERT_EQ(IoClassTable().size(), 1u);
    Attach(SupportedConfig("SN0001"), "SN0001");
    // The instance ends in _VS, so by the rule tested above this second device is virtual and gets
    // the other address prefix and port type.
    Attach(SupportedConfig("SN0002_VS"), "SN0002_VS");
    DeviceList list(std::vector<IoClass>(IoClassTable().begin(), IoClassTable().end()),
                    {DeviceFilter(kInterfaceUsb, "Test", MakeScanner, kSupportedVendorId, kSupportedProductId),
                     DeviceFilter()});
    ASSERT_EQ(list.HandleEntries().size(), 2u);
    char usb[256];
    char virt[256];
    // The expected address is the interface kind, the vendor and product IDs as four upper-case
    // hex digits, and the serial number, separated by colons.
    std::snprintf(usb, sizeof usb, "usb:0x%04X:0x%04X:SN0001", kSupportedVendorId, kSupportedProductId);
    std::snprintf(virt, sizeof virt, "virtual:0x%04X:0x%04X:SN0002_VS", kSupportedVendorId, kSupportedProductId);
    EXPECT_STREQ(list.HandleEntries()[0].szAddress, usb);
    EXPECT_STREQ(list.HandleEntries()[1].szAddress, virt);
    // Handles count from 1 while the entries count from 0, so handle 1 belongs to entry 0.
    EXPECT_STREQ(list.FindByHandle(1)->pIoObject->szPortType, "USB");
    EXPECT_STREQ(list.FindByHandle(2)->pIoObject->szPortType, "virtual");
    EXPECT_STREQ(list.FindByHandle(1)->pIoObject->szPortAddress, "USB");
}

TEST_F(UsbDevice, TheScanSimDeviceIsTheSupportedModel)
{
    const auto setting = platform::usb::ParseScanSimSetting("1");
    // Asserted because the lines below dereference the parsed setting.
    ASSERT_TRUE(setting);
    EXPECT_EQ(setting->config.vendorId, kSupportedVendorId);
    EXPECT_EQ(setting->config.productId, kSupportedProductId);
    ASSERT_FALSE(platform::usb::ConfiguredIds().empty());
    EXPECT_EQ(platform::usb::ConfiguredIds()[0].vendorId, kSupportedVendorId) << "libusb looks for the table's ids";
    EXPECT_EQ(platform::usb::ConfiguredIds()[0].productId, kSupportedProductId);
}

TEST_F(UsbDevice, ANewObjectHasTheUnlinkedPortTexts)
{
    CUsbIO io;
    EXPECT_STREQ(io.szPortType, "USB Unlink");
    EXPECT_STREQ(io.szPortAddress, "USB");
    // No device has been initialised, so there is no port to take a speed from and the result is
    // 0.
    EXPECT_EQ(io.GetBusSpeed(), 0u);
}

// Each row makes a record from one device, removes that device and attaches another under a new
// name. The path in the record is then stale, and only the IDs and the serial number can decide
// whether the new device is taken.
TEST_F(UsbDevice, ADeviceWhosePathChangedIsAdoptedByItsIds)
{
    struct Case {
        const char* what;
        const char* recordSerial;  // null: keep the enumerated one
        const char* deviceSerial;  // of the device at the new path
        bool adopted;
    } cases[] = {
        {"a record without serial number takes any device of the ids", "", "OTHER", true},
        {"a record with the device's serial number", nullptr, "SN0001", true},
        {"a record with another serial number is not served by this device", nullptr, "OTHER", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        platform::usb::DetachAll();
        // The counter goes up here and is used again for the NEW name, so row 1 moves from OLD1 to
        // NEW1 and no name repeats between rows.
        Attach(SupportedConfig("SN0001"), "OLD" + std::to_string(++n));
        DeviceRecord record = EnumeratedRecord(lastPath_);
        // An empty text clears the serial number in the record, while null leaves the enumerated
        // SN0001 in place.
        if (c.recordSerial)
            SetFieldText(record.szSerialNumber, c.recordSerial);
        platform::usb::DetachAll();
        Attach(SupportedConfig(c.deviceSerial), "NEW" + std::to_string(n));

        CUsbIO io;
        // The call also writes to the record: on adoption its path and lock name are replaced,
        // which the checks below read back.
        EXPECT_EQ(io.InitializeDevice(record), c.adopted) << c.what;
        if (c.adopted) {
            EXPECT_EQ(FieldText(record.szDevicePath), lastPath_) << c.what << ": the record names the new path";
            EXPECT_EQ(io.GetDevicePath(), lastPath_) << c.what;
            char lockName[512];
            IoObject::GetLockName(lastPath_.c_str(), lockName);
            EXPECT_STREQ(record.szLockName, lockName) << c.what;
            // A command must get through as well, which shows that the new device is really open
            // and not just named in the record.
            EXPECT_TRUE(io.ReserveUnit(2)) << c.what;
        } else {
            EXPECT_EQ(io.lLastError, TL_ERR_NO_DEVICE) << c.what;
        }
    }
}

TEST_F(UsbDevice, TakingTheLockFindsAReplugedDevice)
{
    auto sim = Attach(SupportedConfig("SN0001"), "PORT1");
    auto io = Open();
    platform::usb::DetachAll();
    // Shows that the device counts as lost before the lock is taken, so the later success must
    // come from taking the lock.
    EXPECT_FALSE(io->CheckDevice());
    platform::usb::SimulatedPort port;
    // The same simulator returns, so its IDs and serial number are unchanged and only the path
    // differs.
    const std::string moved = platform::usb::AttachSimulated(sim, "PORT2", port);
    // The hold stays in scope to the end of the test, so the checks below run with the lock held.
    IoLockHold hold = io->IoLockStart();
    ASSERT_TRUE(hold) << hold.Status();
    EXPECT_EQ(io->GetDevicePath(), moved);
    EXPECT_TRUE(io->CheckDevice());
    EXPECT_TRUE(io->ReserveUnit(2));
}

// In the last row the opened device sits on the high-speed port, but a second device with the same
// IDs sits on a full-speed port, so 12 is expected and not 480.
TEST_F(UsbDevice, BusSpeedIsThatOfTheSlowestPortOfTheModel)
{
    struct Case {
        const char* what;
        std::vector<Speed> ports;
        uint32_t busSpeed;
    } cases[] = {
        {"low speed", {Speed::Low}, 1},
        {"full speed", {Speed::Full}, 12},
        {"high speed", {Speed::High}, 480},
        {"speeds above high count as high", {Speed::Super}, 480},
        {"two devices of the model: the slower port decides", {Speed::High, Speed::Full}, 12},
    };
    int n = 0;
    for (const Case& c : cases) {
        platform::usb::DetachAll();
        std::string first;
        // The counter runs on across the rows, so each device gets its own name and serial number:
        // the last row uses SPD5 and SPD6.
        for (Speed speed : c.ports) {
            const std::string name = "SPD" + std::to_string(++n);
            Attach(SupportedConfig(name), name, speed);
            // lastPath_ moves on with each attach, so the path of the first port is kept for the
            // record.
            if (first.empty())
                first = lastPath_;
        }
        DeviceRecord record = EnumeratedRecord(first);
        CUsbIO io;
        ASSERT_TRUE(io.InitializeDevice(record)) << c.what;
        EXPECT_EQ(io.GetBusSpeed(), c.busSpeed) << c.what;
    }
}

TEST_F(UsbDevice, ARecordWithOtherIdsIsNotOpened)
{
    Attach(SupportedConfig("SN0001"), "SN0001");
    DeviceRecord record = EnumeratedRecord(lastPath_);
    // Only the product ID is changed. The path still leads to an attached device, so the refusal
    // shows that the IDs are compared and that a matching path is not enough.
    SetRecordUsbIds(record, kSupportedVendorId, static_cast<uint16_t>(kSupportedProductId + 1), 0x00C8);
    CUsbIO io;
    EXPECT_FALSE(io.InitializeDevice(record)) << "the path shows another device and none of these ids is there";
    EXPECT_EQ(io.lLastError, TL_ERR_NO_DEVICE);
}

}  // namespace
