// The libusb backend without hardware: nothing to enumerate, and clean failures for paths without a
// device. Vendor id 0 is never given out, so no machine has a device of the ids used here.
#include <gtest/gtest.h>

#include <set>

#include "platform/usb/InterfacePath.h"
#include "platform/usb/Usb.h"

namespace usb = platform::usb;

namespace {

// Runs the libusb backend against ids and paths that match no device, so the outcome does not
// depend on what is plugged in. Two tests make a backend of their own for the id pair 0, 0; a
// third uses the shared process backend with the build's ids, and the last checks the status names
// alone.
TEST(Libusb, FindsNoDeviceOfIdsNobodyHas)
{
    auto backend = usb::MakeLibusbBackend({{0x0000, 0x0000}});
    EXPECT_TRUE(backend->Enumerate().empty());
    // Hubs are listed whatever ids are served; on a machine without any, the loop checks nothing.
    for (const usb::HubPort& port : backend->HubPorts())
        EXPECT_GE(port.hub, 1u) << "hub numbers start at 1";
}

TEST(Libusb, OpenOfAPathWithoutADeviceFailsCleanly)
{
    auto backend = usb::MakeLibusbBackend({{0x0000, 0x0000}});
    struct Case {
        std::string path;
        const char* fault;
    } cases[] = {
        {usb::FormatInterfacePath(0x0000, 0x0000, "NOSUCH"), "a well-formed path of the served ids"},
        {usb::FormatInterfacePath(0x0000, 0x0000, "loc_1-2.3"), "a path by location"},
        {usb::FormatInterfacePath(0x1A2B, 0x3C4D, "NOSUCH"), "ids the backend does not serve"},
        {"garbage", "not a path at all"},
        {"", "an empty path"},
    };
    // Malformed paths must give the same NotFound as well-formed ones without a device.
    for (const Case& c : cases) {
        usb::Opened opened = backend->Open(c.path);
        EXPECT_EQ(opened.status, usb::Status::NotFound) << c.fault;
        EXPECT_EQ(opened.device, nullptr) << c.fault;
        EXPECT_FALSE(backend->Present(c.path)) << c.fault;
        usb::DriverValues values;
        EXPECT_EQ(backend->ReadDriverValues(c.path, values), usb::Status::NotFound) << c.fault;
        // Nothing was opened, so this call only has to return.
        backend->Release(c.path);
    }
}

TEST(Libusb, TheProcessBackendServesTheConfiguredIds)
{
    const auto ids = usb::ConfiguredIds();
    // Must stop the test here, since ids[0] is used next.
    ASSERT_FALSE(ids.empty()) << "a build without ids would never find its scanner";
    // The made-up instance keeps a real scanner with these ids from matching.
    usb::Opened opened = usb::LibusbBackend().Open(usb::FormatInterfacePath(ids[0].vendorId, ids[0].productId,
                                                                            "NO_SUCH_INSTANCE_0"));
    EXPECT_EQ(opened.status, usb::Status::NotFound);
}

TEST(Libusb, EveryStatusHasItsOwnName)
{
    std::set<std::string> names;
    // Kept by hand: a new status goes unchecked until it is added here.
    const usb::Status all[] = {usb::Status::Ok,       usb::Status::Timeout,        usb::Status::Stall,
                               usb::Status::Gone,     usb::Status::IoError,        usb::Status::NotFound,
                               usb::Status::AccessDenied, usb::Status::Busy,       usb::Status::Cancelled,
                               usb::Status::Overflow, usb::Status::InvalidArgument, usb::Status::NoMemory,
                               usb::Status::NotSupported};
    for (usb::Status s : all)
        names.insert(usb::StatusName(s));
    // The set drops duplicates, so 13 statuses must leave 13 names.
    EXPECT_EQ(names.size(), std::size(all)) << "two failures a log could not tell apart";
    EXPECT_EQ(names.count("?"), 0u);
}

}  // namespace
