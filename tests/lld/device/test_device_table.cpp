// The supported-device table's matching rules, address strings and interface words.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lld/device/DeviceAddress.h"
#include "lld/device/DeviceTable.h"

namespace {

// Checks which table row a device record matches, what address text is formed from a record, and
// how its serial number is turned into a file name component. Usb() and Scsi() build zeroed
// records by hand, so no enumeration is involved, and each test runs a list of records against
// expected answers. The bytes of abyIdentifier are read according to lInterfaceType: 16-bit ids
// for USB, two texts for SCSI, and for a network record an IPv4 address followed by a port.
DeviceRecord Usb(int32_t type, uint16_t vid, uint16_t pid, const char* serial = "")
{
    DeviceRecord r{};
    r.lInterfaceType = type;
    SetRecordUsbIds(r, vid, pid, 0x0200);
    SetFieldText(r.szSerialNumber, serial);
    return r;
}

// The second text starts at byte 8, so a first text of more than 8 characters would be partly
// overwritten. The terminators are not copied; the zeroed record ends the texts.
DeviceRecord Scsi(const char* first, const char* second)
{
    DeviceRecord r{};
    r.lInterfaceType = kInterfaceScsi;
    std::memcpy(r.abyIdentifier, first, std::strlen(first));
    std::memcpy(r.abyIdentifier + 8, second, std::strlen(second));
    return r;
}

TEST(DeviceTable, MatchingRules)
{
    DeviceFilter usbRow(kInterfaceUsb, "Model", nullptr, 0x1A2B, 0x3C4D);
    DeviceFilter serialRow(kInterfaceUsb, "Model", nullptr, 0x1A2B, 0x3C4D);
    SetFieldText(serialRow.szSerialFilter, "ABC");
    DeviceFilter virtualRow(kInterfaceVirtual, "Net", nullptr, 0, 0);
    DeviceFilter namedNetRow(kInterfaceNetwork, "Net", nullptr, 0, 0);
    // A network row keeps its vendor text in the identifier bytes, where a network record has
    // address and port. The text is therefore compared with the record's szVendorName, and the
    // cast gives SetFieldText a char array to fill.
    SetFieldText(reinterpret_cast<char(&)[128]>(namedNetRow.abyIdentifier), "Acme");
    // The row has type kInterfaceScsi2 and the records from Scsi() have kInterfaceScsi, so the
    // matches below also show that the two types are taken as one.
    DeviceFilter scsiRow(kInterfaceScsi2, "Scsi", nullptr, 0, 0);
    std::memcpy(scsiRow.abyIdentifier, "VEND", 4);
    std::memcpy(scsiRow.abyIdentifier + 8, "PRODUCT", 7);
    const uint16_t dualIds[4] = {0x1A2B, 0x3C4D, 0x3F10, 0x0410};
    DeviceFilter dualRow(kInterfaceDualUsb, "Dual", nullptr, dualIds[0], dualIds[1]);
    // The constructor takes only two ids, so the second pair is written into words 2 and 3 here.
    SetIdentifierWord(dualRow.abyIdentifier, 2, dualIds[2]);
    SetIdentifierWord(dualRow.abyIdentifier, 3, dualIds[3]);

    DeviceRecord net{};
    net.lInterfaceType = kInterfaceNetwork;
    SetFieldText(net.szVendorName, "ACME");
    DeviceRecord otherNet = net;
    SetFieldText(otherNet.szVendorName, "Other");
    DeviceRecord dual{};
    dual.lInterfaceType = kInterfaceDualUsb;
    for (uint16_t i = 0; i < 4; ++i)
        SetIdentifierWord(dual.abyIdentifier, i, dualIds[i]);
    DeviceRecord dualOff = dual;
    // Only the fourth id differs from the row, so a match that stopped after the first pair or
    // after three ids would show up.
    SetIdentifierWord(dualOff.abyIdentifier, 3, 0x3C4D);
    const DeviceFilter endRow;

    // A USB row needs both ids, and the serial numbers are compared only when row and record both
    // have one. For SCSI one equal text is enough: "vend" with "XX" matches VEND and PRODUCT.
    struct Case {
        const char* what;
        const DeviceFilter& row;
        DeviceRecord record;
        bool match;
    } cases[] = {
        {"the model's ids with any serial number (empty filter)", usbRow, Usb(kInterfaceUsb, 0x1A2B, 0x3C4D, "X"), true},
        {"the model's ids without a serial number", usbRow, Usb(kInterfaceUsb, 0x1A2B, 0x3C4D), true},
        {"another product id", usbRow, Usb(kInterfaceUsb, 0x1A2B, 0x0410), false},
        {"another vendor id", usbRow, Usb(kInterfaceUsb, 0x3F10, 0x3C4D), false},
        {"a virtual device with the model's ids matches the USB row", usbRow, Usb(kInterfaceVirtual, 0x1A2B, 0x3C4D),
         true},
        {"a serial filter takes only its serial number", serialRow, Usb(kInterfaceUsb, 0x1A2B, 0x3C4D, "ABD"), false},
        {"serial numbers compare with case", serialRow, Usb(kInterfaceUsb, 0x1A2B, 0x3C4D, "abc"), false},
        {"the filter's serial number", serialRow, Usb(kInterfaceUsb, 0x1A2B, 0x3C4D, "ABC"), true},
        {"a record without a serial number passes a serial filter", serialRow, Usb(kInterfaceUsb, 0x1A2B, 0x3C4D),
         true},
        {"a network record matches a virtual row without a text", virtualRow, net, true},
        {"a network row's vendor text compares without case", namedNetRow, net, true},
        {"another vendor does not match a named network row", namedNetRow, otherNet, false},
        {"a network record never matches a USB row", usbRow, net, false},
        {"SCSI: first texts equal without case", scsiRow, Scsi("vend", "XX"), true},
        {"SCSI: second texts equal", scsiRow, Scsi("XX", "product"), true},
        {"SCSI: neither text", scsiRow, Scsi("XX", "YY"), false},
        {"SCSI record on a USB row", usbRow, Scsi("VEND", "PRODUCT"), false},
        {"dual USB: all four ids", dualRow, dual, true},
        {"dual USB: one id differs", dualRow, dualOff, false},
        {"an unknown interface type never matches", usbRow, Usb(0x777, 0x1A2B, 0x3C4D), false},
        {"the end row matches nothing", endRow, Usb(kInterfaceUsb, 0, 0), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.row.Match(c.record), c.match) << c.what;
}

TEST(DeviceTable, SupportedTableHasTheModelRowAndEnds)
{
    auto table = SupportedDeviceTable();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_STREQ(table[0].szName, "CQM870");
    EXPECT_EQ(table[0].lInterfaceType, kInterfaceUsb);
    EXPECT_EQ(IdentifierWord(table[0].abyIdentifier, 0), kSupportedVendorId);
    EXPECT_EQ(IdentifierWord(table[0].abyIdentifier, 1), kSupportedProductId);
    EXPECT_STREQ(table[0].szSerialFilter, "");
    // A row made without a name gets "?", so this and type 0 mark the end row.
    EXPECT_STREQ(table[1].szName, "?");
    EXPECT_EQ(table[1].lInterfaceType, 0);
    EXPECT_EQ(table[1].pfnCreateScanner, nullptr);

    EXPECT_TRUE(MatchSupportedDevice(Usb(kInterfaceUsb, kSupportedVendorId, kSupportedProductId, "S")));
    // One product id further, with the right vendor, shows that the vendor alone is not enough.
    EXPECT_FALSE(MatchSupportedDevice(Usb(kInterfaceUsb, kSupportedVendorId, kSupportedProductId + 1)));
}

TEST(DeviceTable, MatchStopsAtTheEndRow)
{
    // The third row would match ids 2 and 2, so the false result below can only come from stopping
    // at the end row.
    std::vector<DeviceFilter> rows = {DeviceFilter(kInterfaceUsb, nullptr, nullptr, 1, 1), DeviceFilter(),
                                      DeviceFilter(kInterfaceUsb, "After", nullptr, 2, 2)};
    EXPECT_STREQ(rows[0].szName, "?") << "a row without a name is named ?";
    EXPECT_TRUE(MatchSupportedDevice(Usb(kInterfaceUsb, 1, 1), rows));
    EXPECT_FALSE(MatchSupportedDevice(Usb(kInterfaceUsb, 2, 2), rows)) << "rows after the end row do not count";
}

TEST(DeviceAddress, FormatsByInterfaceType)
{
    DeviceRecord net{};
    net.lInterfaceType = kInterfaceNetwork;
    // The address bytes are stored in the order in which they are printed.
    const uint8_t ip[] = {192, 168, 1, 20};
    std::memcpy(net.abyIdentifier, ip, 4);
    // The port is copied in the host's own byte order, and the address text shows it in decimal.
    const uint16_t port = 9100;
    std::memcpy(net.abyIdentifier + 4, &port, 2);
    SetFieldText(net.szVendorName, "Acme");
    SetFieldText(net.szModelName, "M1");
    DeviceRecord dual{};
    dual.lInterfaceType = kInterfaceDualUsb;
    const uint16_t dualIds[4] = {0x1A2B, 0x3C4D, 0x3F10, 0x0410};
    for (uint16_t i = 0; i < 4; ++i)
        SetIdentifierWord(dual.abyIdentifier, i, dualIds[i]);
    DeviceRecord unknown = Usb(0x42, 0x1A2B, 0x3C4D, "SER");
    DeviceRecord scsi = Scsi("VEND", "PRODUCT");
    // Changed to the second SCSI type so that the table covers it; the first one is checked after
    // the loop.
    scsi.lInterfaceType = kInterfaceScsi2;

    struct Case {
        const char* what;
        DeviceRecord record;
        const char* address;
        const char* word;
    } cases[] = {
        {"upper-case hex, four places, 0x prefix", Usb(kInterfaceUsb, 0x1a2b, 0x410), "usb:0x1A2B:0x0410", "usb"},
        {"a serial number after one more colon", Usb(kInterfaceUsb, 0x3F10, 0x0410, "SN01"), "usb:0x3F10:0x0410:SN01",
         "usb"},
        {"virtual", Usb(kInterfaceVirtual, 0x1A2B, 0x3C4D, "x_VS"), "virtual:0x1A2B:0x3C4D:x_VS", "virtual"},
        {"SCSI texts", scsi, "scsi:VEND:PRODUCT", "scsi"},
        {"dual USB", dual, "dualusb:0x1A2B:0x3C4D:0x3F10:0x0410", "dualusb"},
        {"network", net, "tcpip:192.168.1.20:9100:Acme:M1", "tcpip"},
        {"unknown type: no serial number appended", unknown, "???", "???"},
    };
    // Not const, because FormatDeviceAddress writes its result into the record's own szAddress.
    for (Case& c : cases) {
        FormatDeviceAddress(c.record);
        EXPECT_STREQ(c.record.szAddress, c.address) << c.what;
        EXPECT_STREQ(InterfaceWord(c.record.lInterfaceType), c.word) << c.what;
    }
    EXPECT_STREQ(InterfaceWord(kInterfaceScsi), "scsi");
}

TEST(DeviceAddress, LongSerialStaysInsideTheField)
{
    DeviceRecord r = Usb(kInterfaceUsb, 0x1A2B, 0x3C4D);
    std::memset(r.szSerialNumber, 'Z', sizeof r.szSerialNumber);  // no terminator
    std::memset(r.szModelName, 'M', sizeof r.szModelName);
    FormatDeviceAddress(r);
    // The serial number must be cut off at the end of its field, which gives 18 characters of
    // prefix and 128 of serial number, 146 in all. No M from the model name may appear.
    EXPECT_EQ(std::string(r.szAddress), "usb:0x1A2B:0x3C4D:" + std::string(128, 'Z'));
}

TEST(DeviceAddress, SerialNumberForFileNames)
{
    // Slashes, backslashes and spaces each become one underscore, while letters, digits, dots,
    // hyphens and underscores stay. A result of ".." would name the parent folder and an empty one
    // no file at all, so both become "_".
    struct Case {
        const char* serial;
        const char* component;
    } cases[] = {
        {"SN-01_a.b", "SN-01_a.b"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"..", "_"},
        {"", "_"},
        {"a/b\\c d", "a_b_c_d"},
    };
    for (const Case& c : cases) {
        DeviceRecord r = Usb(kInterfaceUsb, 1, 2, c.serial);
        EXPECT_EQ(DeviceSerialComponent(r), c.component) << c.serial;
    }
}

}  // namespace
