// A program that uses the USB seam as the driver would, to test what SCANSIM gives a fresh process:
// "list" prints the paths it enumerates; "reserve" opens the first and runs a reserve-unit exchange;
// "errors" prints the SCANSIM setting's error lines as a driver would fetch them for its log.
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/usb/Simulated.h"
#include "platform/usb/Usb.h"

namespace usb = platform::usb;

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    if (std::strcmp(argv[1], "errors") == 0) {
        for (const std::string& line : usb::ScanSimSettingErrors())
            std::printf("%s\n", line.c_str());
        return 0;
    }
    usb::Backend& backend = usb::Current();
    const std::vector<std::string> paths = backend.Enumerate();
    if (std::strcmp(argv[1], "list") == 0) {
        for (const std::string& path : paths)
            std::printf("%s\n", path.c_str());
        return 0;
    }
    if (std::strcmp(argv[1], "reserve") != 0 || paths.empty())
        return 2;
    usb::Opened opened = backend.Open(paths.front());
    if (!opened.device)
        return 3;
    usb::Device& device = *opened.device;
    uint8_t permission[3] = {};
    const uint8_t block[12] = {0xE6, 0x12, 0x34};
    uint8_t status[3] = {};
    const usb::Result a = device.ControlIn({0xC0, 0x04, 0x0000, 0x1234}, permission);
    const usb::Result b = device.ControlOut({0x40, 0x04, 0x0000, 0x0000}, block);
    const usb::Result c = device.BulkRead(status);
    std::printf("%s %s %s %02x%02x%02x\n", usb::StatusName(a.status), usb::StatusName(b.status),
                usb::StatusName(c.status), status[0], status[1], status[2]);
    return 0;
}
