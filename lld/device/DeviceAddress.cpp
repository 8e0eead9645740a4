// Address strings of device records, by interface type.
#include "lld/device/DeviceAddress.h"

#include <cstdio>
#include <string>

#include "platform/fs/Fs.h"

// Turns device records into text: the address, the bare interface word and a file-name form of the
// serial number. FormatDeviceAddress reads the identifier bytes in the layout of the interface
// type, so type, identifier, names and serial number must be set before the call. InterfaceWord
// gives the same words that start the addresses, so a new interface type needs a case in both
// switches.
void FormatDeviceAddress(DeviceRecord& record)
{
    char text[sizeof record.szAddress] = {};
    const uint8_t* id = record.abyIdentifier;
    switch (record.lInterfaceType) {
    case kInterfaceUsb:
        std::snprintf(text, sizeof text, "usb:0x%04X:0x%04X", IdentifierWord(id, 0), IdentifierWord(id, 1));
        break;
    case kInterfaceScsi:
    case kInterfaceScsi2: {
        const std::string first(ScsiFirstText(id));
        const std::string second(ScsiSecondText(id));
        std::snprintf(text, sizeof text, "scsi:%s:%s", first.c_str(), second.c_str());
        break;
    }
    case kInterfaceDualUsb:
        std::snprintf(text, sizeof text, "dualusb:0x%04X:0x%04X:0x%04X:0x%04X", IdentifierWord(id, 0),
                      IdentifierWord(id, 1), IdentifierWord(id, 2), IdentifierWord(id, 3));
        break;
    case kInterfaceNetwork: {
        // Copied bytewise because the identifier has no alignment guarantee for a 16-bit read; the
        // port is in host byte order.
        uint16_t port;
        std::memcpy(&port, id + 4, sizeof port);
        // Field text is a view, while %s needs a terminated string, hence the copies.
        const std::string vendor(FieldText(record.szVendorName));
        const std::string model(FieldText(record.szModelName));
        std::snprintf(text, sizeof text, "tcpip:%d.%d.%d.%d:%d:%s:%s", id[0], id[1], id[2], id[3], port, vendor.c_str(),
                      model.c_str());
        break;
    }
    case kInterfaceVirtual:
        std::snprintf(text, sizeof text, "virtual:0x%04X:0x%04X", IdentifierWord(id, 0), IdentifierWord(id, 1));
        break;
    default:
        // Returns at once, so an unknown type gets no serial number behind the question marks.
        SetFieldText(record.szAddress, "???");
        return;
    }
    std::string address = text;
    const std::string_view serial = FieldText(record.szSerialNumber);
    // Without a serial number the address ends after the type's part, with no trailing colon.
    if (!serial.empty()) {
        address += ':';
        address += serial;
    }
    SetFieldText(record.szAddress, address);
}

const char* InterfaceWord(int32_t interfaceType)
{
    switch (interfaceType) {
    case kInterfaceUsb:
        return "usb";
    case kInterfaceScsi:
    case kInterfaceScsi2:
        return "scsi";
    case kInterfaceDualUsb:
        return "dualusb";
    case kInterfaceNetwork:
        return "tcpip";
    case kInterfaceVirtual:
        return "virtual";
    default:
        return "???";
    }
}

std::string DeviceSerialComponent(const DeviceRecord& record)
{
    return platform::fs::SafeComponent(FieldText(record.szSerialNumber));
}
