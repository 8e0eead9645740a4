// k410-probe: lists the attached scanners through K410.so's TL interface, opens one and prints its
// abilities and NVM counters; on a failure it names the status code and exits non-zero.
#include <dlfcn.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "include/TLDrv.h"
#include "tools/common/CommandLine.h"
#include "tools/common/DriverLocation.h"

namespace {

// Goes as the first argument to every TL call the probe makes, from driver start to driver end.
constexpr uint32_t kCallerId = 0x4b50;

// Searches the table from the top and returns a string literal, so the caller frees nothing. A
// code without an entry gives "unknown status"; Fail prints the number beside the name, so the
// code itself is still visible.
const char* StatusName(int32_t status)
{
    struct Name {
        int32_t code;
        const char* name;
    };
    static const Name kNames[] = {
        {TL_OK, "TL_OK"},
        {TL_ERR_LOCK_TIMEOUT, "TL_ERR_LOCK_TIMEOUT"},
        {TL_ERR_BUSY, "TL_ERR_BUSY"},
        {TL_ERR_DEVICE_SENSE, "TL_ERR_DEVICE_SENSE"},
        {TL_ERR_INVALID, "TL_ERR_INVALID"},
        {TL_ERR_NO_MEMORY, "TL_ERR_NO_MEMORY"},
        {TL_ERR_SENSE_1504, "TL_ERR_SENSE_1504"},
        {TL_ERR_NOT_READY, "TL_ERR_NOT_READY"},
        {TL_ERR_ABORTED, "TL_ERR_ABORTED"},
        {TL_ERR_SENSE_8001, "TL_ERR_SENSE_8001"},
        {TL_ERR_SENSE_8002, "TL_ERR_SENSE_8002"},
        {TL_ERR_NO_PAPER, "TL_ERR_NO_PAPER"},
        {TL_ERR_NO_DEVICE, "TL_ERR_NO_DEVICE"},
        {TL_ERR_CALIBRATION, "TL_ERR_CALIBRATION"},
        {TL_ERR_SENSE_6200, "TL_ERR_SENSE_6200"},
        {TL_END_OF_PAGE, "TL_END_OF_PAGE"},
        {TL_ERR_SYSTEM, "TL_ERR_SYSTEM"},
        {TL_ERR_SENSE_4403, "TL_ERR_SENSE_4403"},
        {TL_ERR_SKEW, "TL_ERR_SKEW"},
        {TL_ERR_SENSE_1505, "TL_ERR_SENSE_1505"},
        {TL_END_OF_IMAGE, "TL_END_OF_IMAGE"},
        {TL_BLANK_PAPER, "TL_BLANK_PAPER"},
        {TL_ERR_SENSE_8023, "TL_ERR_SENSE_8023"},
        {TL_ERR_NO_JOB, "TL_ERR_NO_JOB"},
        {TL_ERR_SENSE_8024, "TL_ERR_SENSE_8024"},
        {TL_ERR_SENSE_8025, "TL_ERR_SENSE_8025"},
        {TL_END_OF_SCAN, "TL_END_OF_SCAN"},
        {TL_ERR_DEVICE, "TL_ERR_DEVICE"},
        {TL_ERR_SENSE_1502, "TL_ERR_SENSE_1502"},
        {TL_ERR_SENSE_4401, "TL_ERR_SENSE_4401"},
        {TL_ERR_SENSE_4402, "TL_ERR_SENSE_4402"},
        {TL_ERR_SENSE_6001, "TL_ERR_SENSE_6001"},
        {TL_ERR_SENSE_6002, "TL_ERR_SENSE_6002"},
        {TL_ERR_SENSE_8007, "TL_ERR_SENSE_8007"},
        {TL_ERR_SENSE_6003, "TL_ERR_SENSE_6003"},
        {TL_ERR_MULTIFEED, "TL_ERR_MULTIFEED"},
        {TL_ERR_SENSE_8015, "TL_ERR_SENSE_8015"},
        {TL_ERR_SENSE_801D, "TL_ERR_SENSE_801D"},
        {TL_COMPOSITE_EOP_MULTIFEED, "TL_COMPOSITE_EOP_MULTIFEED"},
    };
    for (const Name& n : kNames)
        if (n.code == status)
            return n.name;
    return "unknown status";
}

// The TL functions the probe calls, bound by name from the library; the handle closes on exit.
class Driver {
public:
    // RTLD_NOW resolves the library's undefined functions during loading, so an unresolved one
    // shows up as a null handle here and not as a crash in a later call. RTLD_LOCAL keeps its
    // symbols out of the global lookup, which is why Bind searches through the handle.
    explicit Driver(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Driver()
    {
        // The handle is null when loading failed. After the close, the bound function pointers
        // must not be called any more, so the Driver has to outlive every use of them.
        if (handle_)
            dlclose(handle_);
    }
    // A copy would hold the same handle and close it a second time.
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool Loaded() const { return handle_ != nullptr; }
    // Binds every function; the name of the first one missing, or null.
    const char* Bind()
    {
        // Needs a loaded library, so main checks Loaded first. The lookup goes on after a miss,
        // but only the first missing name is kept; a null result therefore means that all the
        // pointers below are set.
        const char* missing = nullptr;
        auto get = [&](auto& fn, const char* name) {
            // fn is a reference to the member, so decltype yields a reference type; removing the
            // reference leaves the function pointer type that dlsym's void* is cast to.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle_, name));
            if (!fn && !missing)
                missing = name;
        };
        get(InitializeDriver, "TLInitializeDriver");
        get(TerminateDriver, "TLTerminateDriver");
        get(GetDeviceList, "TLGetDeviceList");
        get(InitializeDevice, "TLInitializeDevice");
        get(TerminateDevice, "TLTerminateDevice");
        get(GetDeviceAbility, "TLGetDeviceAbility");
        get(ReadNVMData, "TLReadNVMData");
        return missing;
    }

    // decltype takes only the type from the header and does not use the function itself, so the
    // program needs no link to K410.so. A signature changed in TLDrv.h carries over to these
    // pointers at the next build.
    decltype(&TLInitializeDriver) InitializeDriver = nullptr;
    decltype(&TLTerminateDriver) TerminateDriver = nullptr;
    decltype(&TLGetDeviceList) GetDeviceList = nullptr;
    decltype(&TLInitializeDevice) InitializeDevice = nullptr;
    decltype(&TLTerminateDevice) TerminateDevice = nullptr;
    decltype(&TLGetDeviceAbility) GetDeviceAbility = nullptr;
    decltype(&TLReadNVMData) ReadNVMData = nullptr;

private:
    void* handle_;
};

// A text of the library's records: up to its terminator, never past its block.
std::string Text(const char* text, size_t size)
{
    // strnlen stops at size, so a block of 10 filled without a terminator gives exactly 10
    // characters. A null pointer prints as "-", while an empty text stays empty.
    return text ? std::string(text, strnlen(text, size)) : std::string("-");
}

std::string Bits(uint32_t value, std::initializer_list<std::pair<uint32_t, const char*>> names)
{
    // A name is added when any bit of its mask is set, so a mask of several bits yields its name
    // once. With the image types below, 0x09 gives "lineart, gray". Bits that no mask covers are
    // dropped, so "none" can also mean that only unlisted bits were set.
    std::string out;
    for (const auto& [mask, name] : names)
        if (value & mask)
            out += out.empty() ? name : std::string(", ") + name;
    return out.empty() ? "none" : out;
}

// A size in base-resolution units, also in inches.
std::string Extent(uint32_t width, uint32_t length, uint16_t baseRes)
{
    char text[96];
    // Without a base resolution the inches would need a division by zero, so only the units are
    // printed. With 10200 x 16800 at 1200 the text is "10200 x 16800 (8.50 x 14.00 in)". The
    // longest result, two 32-bit maxima at a resolution of 1, takes 58 characters and fits the
    // buffer.
    if (baseRes == 0)
        std::snprintf(text, sizeof text, "%u x %u", width, length);
    else
        std::snprintf(text, sizeof text, "%u x %u (%.2f x %.2f in)", width, length, double(width) / baseRes,
                      double(length) / baseRes);
    return text;
}

void PrintAbility(const DeviceAbility& a)
{
    std::printf("model: %s %s, firmware %s\n", Text(a.VendorName, 64).c_str(), Text(a.ModelName, 64).c_str(),
                Text(a.FWVersion, 64).c_str());
    std::printf("port: %s, address %s\n", Text(a.PortType, 64).c_str(), Text(a.PortAddress, 64).c_str());
    std::printf("base resolution: %u dpi\n", a.BaseRes);
    std::printf("feeder: up to %s\n", Extent(a.ADFMaxWidth, a.ADFMaxLength, a.BaseRes).c_str());
    // One non-zero side is enough to print the line; with both at zero the device is shown without
    // a flatbed.
    if (a.FlatbedMaxWidth || a.FlatbedMaxLength)
        std::printf("flatbed: up to %s\n", Extent(a.FlatbedMaxWidth, a.FlatbedMaxLength, a.BaseRes).c_str());
    std::printf("minimum: %s\n", Extent(a.MinimumWidth, a.MinimumLength, a.BaseRes).c_str());
    // The line is left open here because the flatbed part is optional; the newline follows after
    // it.
    std::printf("resolution: %u to %u dpi, vertical up to %u dpi on the feeder", a.MinimumRes, a.OpticalRes,
                a.MaxADFYRes);
    if (a.MaxFlatbedYRes)
        std::printf(", %u dpi on the flatbed", a.MaxFlatbedYRes);
    std::printf("\n");
    // The masks 0x38 and 0x380 each span three bits, 3 to 5 and 7 to 9, so several gray or colour
    // types still print as one word.
    std::printf("image types: %s\n", Bits(a.ImageType, {{1u << 0, "lineart"},
                                                        {1u << 1, "halftone"},
                                                        {1u << 2, "error diffusion"},
                                                        {0x38, "gray"},
                                                        {0x380, "colour"},
                                                        {1u << 10, "YCC"},
                                                        {1u << 11, "dynamic threshold"},
                                                        {1u << 12, "JPEG colour"},
                                                        {1u << 13, "JBIG lineart"},
                                                        {1u << 14, "JBIG halftone"},
                                                        {1u << 15, "JBIG error diffusion"},
                                                        {1u << 16, "JPEG gray"}})
                                         .c_str());
    // Bits without a descriptive name are listed by their hex value, so a device that reports them
    // does not come out as "none".
    std::printf(
        "sources: %s\n",
        Bits(
            a.DeviceType,
            {{0x80, "flatbed"}, {0x40, "feeder"}, {0x04, "duplex feeder"}, {0x08, "08h"}, {0x10, "10h"}, {0x20, "20h"}})
            .c_str());
    std::printf("extra channels: %s\n", Bits(a.ScanMethod, {{1u << 12, "IR"}, {1u << 13, "UV"}}).c_str());
    // The printed count is capped at 8, so a record that says 12 shows 8.
    const uint8_t halftones = a.HalftoneCount < 8 ? a.HalftoneCount : 8;
    std::printf("halftone patterns: %u\n", halftones);
    std::printf("pixel bounds: lineart %u, gray %u, colour %u, halftone %u, error diffusion %u, 4-bit gray %u\n",
                a.PixelBoundary[0], a.PixelBoundary[1], a.PixelBoundary[2], a.PixelBoundary[3], a.PixelBoundary[4],
                a.PixelBoundary[5]);
    std::printf("ultrasonic sensors: %u\n", a.UltrasonicSensorCount);
    std::printf("capabilities: %08" PRIX32 "h %08" PRIX32 "h, extended %08" PRIX32 "h\n", a.ScannerCapability0,
                a.ScannerCapability1, a.ExtendedCapability);
}

// A template because NVMData and NVMData2 are separate types that share these field names. A field
// used here must exist in both, or the build fails; fields of one format alone belong in PrintNVM.
template <class Record>
void PrintCommonCounters(const Record& r)
{
    // sizeof gives the block's full length only while SN is an array inside the record; with a
    // pointer it would give the pointer's size and cut the text short.
    const std::string serial = Text(r.SN, sizeof r.SN);
    std::printf("  serial number: %s\n", serial.empty() ? "(none)" : serial.c_str());
    std::printf("  made: %04u-%02u-%02u, first scan: %04u-%02u-%02u\n", r.BornYear, r.BornMonth, r.BornDay,
                r.FirstScanYear, r.FirstScanMonth, r.FirstScanDay);
    std::printf("  pad scans: %" PRIu32 "\n", r.PadScanCount);
    std::printf("  feeder scans: %" PRIu32 " simplex, %" PRIu32 " duplex\n", r.ADFSingleModeScanCount,
                r.ADFDuplexModeScanCount);
    std::printf("  flatbed scans: %" PRIu32 "\n", r.FlatbedScanCount);
    std::printf("  roller: %" PRIu32 ", multi-feeds: %" PRIu32 ", jams: %" PRIu32 "\n", r.RollerCount, r.MultifeedCount,
                r.JamCount);
    std::printf("  power saving after %u min, power off after %u min, powered on %" PRIu32 "\n", r.PowerSavingTime,
                r.PowerOffTime, r.PowerOnTime);
}

void PrintNVM(const uint8_t* record)
{
    // The version is read as a single byte at its offset in NVMData, before the layout is known.
    // The value 100 selects NVMData, and every other value is read as NVMData2, so a further
    // format needs its own test here.
    if (record[offsetof(NVMData, Version)] == 100) {
        NVMData r;
        // Copying into a local gives the fields proper alignment whatever address the library
        // returned. The block must hold at least sizeof r bytes, since no length comes with it.
        std::memcpy(&r, record, sizeof r);
        std::printf("NVM (format 1):\n");
        PrintCommonCounters(r);
        return;
    }
    NVMData2 r;
    std::memcpy(&r, record, sizeof r);
    std::printf("NVM (format 2):\n");
    PrintCommonCounters(r);
    std::printf("  reverse roller: %" PRIu32 " of %" PRIu32 ", pick-up roller: %" PRIu32 " of %" PRIu32 "\n",
                r.ReverseRollerCount, r.ReverseRollerLife, r.PickupRollerCount, r.PickupRollerLife);
    std::printf("  friction roller: %" PRIu32 " of %" PRIu32 ", pad life %" PRIu32 ", feeder roller life %" PRIu32 "\n",
                r.FrictionRollerCount, r.FrictionRollerLife, r.PadLife, r.ADFRollerLife);
    std::printf("  cleaning counter: %" PRIu32 "\n", r.CleanCounter);
}

// Returns 1 whatever the status, so callers can use the result directly as the exit code; the
// status itself goes only to stderr.
int Fail(const char* what, int32_t status)
{
    std::fprintf(stderr, "k410-probe: %s failed: %s (%d)\n", what, StatusName(status), status);
    return 1;
}

// The probe between driver start and end: a failure's status, or 0.
int Probe(Driver& tl, const char* target)
{
    // The library fills in this pointer and keeps ownership of the list, so nothing here frees it.
    DeviceListRecord* list = nullptr;
    uint32_t count = 0;
    int32_t status = tl.GetDeviceList(kCallerId, &list, &count);
    if (status != TL_OK)
        return Fail("TLGetDeviceList", status);
    std::printf("devices: %u\n", count);
    uint32_t n = 0;
    // The walk ends at the null link or after count nodes, whichever comes first; a count of 2
    // with three linked nodes prints two lines. n is advanced inside the printf, so the numbering
    // starts at 1.
    for (const DeviceListNode* node = list ? list->pFirst : nullptr; node && n < count; node = node->pNext)
        std::printf("  %u. %s  %s %s  serial %s  (%s, VID 0x%04X, PID 0x%04X)\n", ++n,
                    Text(node->DeviceName, 256).c_str(), Text(node->VendorName, 64).c_str(),
                    Text(node->ModelName, 64).c_str(), Text(node->SerialNumber, 128).c_str(),
                    Text(node->Interface, 10).c_str(), node->VID, node->PID);
    // The list call itself succeeded, so the status for the message is supplied here. No device is
    // open yet, and a plain return is enough.
    if (count == 0)
        return Fail("finding a scanner", TL_ERR_NO_DEVICE);

    int32_t handle = 0;
    // A null target is passed on when no --device was given.
    status = tl.InitializeDevice(kCallerId, target, &handle);
    if (status != TL_OK)
        return Fail("TLInitializeDevice", status);
    std::printf("opened %s as handle %d\n", target ? target : "the first device", handle);

    // From here on the device is open, so failures are stored in result instead of returned; an
    // early return would skip TerminateDevice below.
    int result = 0;
    DeviceAbility* ability = nullptr;
    status = tl.GetDeviceAbility(kCallerId, &handle, &ability);
    if (status != TL_OK) {
        result = Fail("TLGetDeviceAbility", status);
    } else {
        // The record is read only after a successful call, as the pointer is otherwise still null
        // or unspecified. The NVM is likewise asked for only when the abilities could be read.
        PrintAbility(*ability);
        void* record = nullptr;
        status = tl.ReadNVMData(kCallerId, &handle, &record, TL_NVM_TAG_RECORD, 0);
        // TL_ERR_INVALID is taken as a device that does not offer the record: it is noted on
        // stdout and leaves the exit code at 0. Any other failure counts as an error.
        if (status == TL_OK)
            PrintNVM(static_cast<const uint8_t*>(record));
        else if (status == TL_ERR_INVALID)
            std::printf("NVM: the device does not give its record (%s)\n", StatusName(status));
        else
            result = Fail("TLReadNVMData", status);
    }
    status = tl.TerminateDevice(kCallerId, &handle);
    // A failure to close is reported only when nothing failed before, so the first error remains
    // the one the user sees.
    if (status != TL_OK && result == 0)
        result = Fail("TLTerminateDevice", status);
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Lists the attached scanners, opens the first (or the one at ADDRESS) and prints its abilities\n"
                 "and NVM counters. The machine root is $SCANDRV_ROOT, else the build tree's root.",
                 "k410-probe"};
    std::string device;
    std::string libraryOption;
    app.add_option("--device", device, "Address of the scanner to open, as the list prints it (usb:0x...)")
        ->type_name("ADDRESS")
        ->check(tools::NonEmpty());
    app.add_option("--library", libraryOption, "K410.so to load instead of the root's")
        ->type_name("PATH")
        ->check(tools::NonEmpty());
    // The test asks whether a value is present, not whether it is non-zero, so the 0 after --help
    // also ends the program here.
    if (const std::optional<int> exitCode = tools::ParseCommandLine(app, argc, argv))
        return *exitCode;
    // Has to come before the library is loaded, because it sets the SCANDRV_ROOT that the library
    // reads.
    const tools::DriverLocation where = tools::LocateDriver(libraryOption);
    // NonEmpty refuses an empty address, so an empty string here means that the option was not
    // given. The pointer borrows from device, which lives until main returns.
    const char* target = device.empty() ? nullptr : device.c_str();

    Driver tl(where.library);
    if (!tl.Loaded()) {
        // dlerror describes the most recent dl failure and clears it when read, so no other dl
        // call may come between the load and this message.
        std::fprintf(stderr, "k410-probe: cannot load %s: %s (%s)\n", where.library.c_str(), dlerror(),
                     tools::MissingLibraryHint(where).c_str());
        return 1;
    }
    // No TL function may be called before this succeeds, since a missing one is left as a null
    // pointer.
    if (const char* missing = tl.Bind()) {
        std::fprintf(stderr, "k410-probe: %s lacks %s\n", where.library.c_str(), missing);
        return 1;
    }
    const int32_t status = tl.InitializeDriver(kCallerId);
    // A driver that did not start is not terminated; the destructor of tl still closes the
    // library.
    if (status != TL_OK)
        return Fail("TLInitializeDriver", status);
    // Records the probe was given are freed with the driver.
    const int result = Probe(tl, target);
    // Runs after every outcome of Probe, and before tl closes the library that holds this
    // function. The exit code is the one Probe returned.
    tl.TerminateDriver(kCallerId);
    return result;
}
