// Address strings: the text by which callers select a device and see it in the device list.
#pragma once

#include <string>

#include "lld/device/DeviceRecord.h"

// Writes the record's address string into its address field, e.g. "usb:0x1A2B:0x3C4D:SN1".
void FormatDeviceAddress(DeviceRecord& record);

// The interface word shown to callers: "usb", "scsi", "dualusb", "tcpip", "virtual" or "???".
const char* InterfaceWord(int32_t interfaceType);

// The device's serial number as one safe file-name component, for names of files about the device.
std::string DeviceSerialComponent(const DeviceRecord& record);
