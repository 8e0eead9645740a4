// The SCANSIM value: when it asks for a device, and what its options set; nothing it holds may crash.
#include <gtest/gtest.h>

#include <optional>

#include "platform/usb/InterfacePath.h"
#include "platform/usb/Simulated.h"

namespace usb = platform::usb;

namespace {

struct Expect {
    std::string serial = "SCANSIM0001";
    std::string instance = "SCANSIM0001";
    std::optional<uint16_t> vid;  // none: the build's configured id
    std::optional<uint16_t> pid;
    uint16_t bcd = 0x00C8;
    int nvm = 1;
    bool paper = false;
    usb::Speed speed = usb::Speed::High;
    std::string vendor = "QuorData";
    std::string model = "SCANSIM";
};

struct Case {
    std::string value;
    std::optional<Expect> expect;  // none: no simulated device
    const char* fault;
};

Expect With(void (*change)(Expect&))
{
    Expect e;
    change(e);
    return e;
}

TEST(ScanSimSetting, Table)
{
    const Case cases[] = {
        {"1", Expect{}, "the plain switch"},
        {"1,", Expect{}, "a trailing comma"},
        {"", std::nullopt, "an empty value is off"},
        {"0", std::nullopt, "0 is off"},
        {"10", std::nullopt, "a value that only starts with the digit 1"},
        {"1x", std::nullopt, "junk right after the 1"},
        {" 1", std::nullopt, "a leading blank"},
        {"yes", std::nullopt, "words are not the switch"},
        {"1,serial=ABC,nvm=2", With([](Expect& e) { e.serial = e.instance = "ABC"; e.nvm = 2; }),
         "the options of the issue's example"},
        {"1, SERIAL = XY9 ,Nvm=2", With([](Expect& e) { e.serial = e.instance = "XY9"; e.nvm = 2; }),
         "keys without case, blanks around keys and values"},
        {"1,serial=ABC,serial=DEF", With([](Expect& e) { e.serial = e.instance = "DEF"; }), "the last one wins"},
        {"1,nvm=3", Expect{}, "an NVM format the device does not have"},
        {"1,nvm=", Expect{}, "an empty value"},
        {"1,vid=1a2b,pid=0x3C4D,bcd=0100", With([](Expect& e) { e.vid = 0x1A2B; e.pid = 0x3C4D; e.bcd = 0x0100; }),
         "hex ids with and without 0x"},
        {"1,vid=12345,pid=zz,bcd=0x", Expect{}, "ids that are too long, not hex, or only a prefix"},
        {"1,serial=has#hash", With([](Expect& e) { e.serial = "has#hash"; }),
         "a serial that cannot be an instance keeps the default instance"},
        {"1,serial=", With([](Expect& e) { e.serial = ""; }), "a device without a serial number"},
        {"1,instance=ABC_VS", With([](Expect& e) { e.instance = "ABC_VS"; }), "a virtual device's instance"},
        {"1,instance=a#b", Expect{}, "an instance that breaks the path"},
        {"1,serial=" + std::string(128, 'S'), Expect{}, "a serial longer than the record's field"},
        {std::string("1,serial=a\x01z"), Expect{}, "a control character"},
        {"1,unknown=5,,=,noequals,=x,serial=Q", With([](Expect& e) { e.serial = e.instance = "Q"; }),
         "unknown keys, empty items, items without a key or '='"},
        {"1,speed=full", With([](Expect& e) { e.speed = usb::Speed::Full; }), "a speed by name"},
        {"1,speed=0", With([](Expect& e) { e.speed = usb::Speed::Low; }), "a speed by code"},
        {"1,speed=fast", Expect{}, "an unknown speed"},
        {"1,paper=1", With([](Expect& e) { e.paper = true; }), "paper in the feeder"},
        {"1,paper=yes", Expect{}, "paper takes 0 or 1"},
        {"1,vendor=Acme Corp,model=X 1", With([](Expect& e) { e.vendor = "Acme Corp"; e.model = "X 1"; }),
         "texts with blanks inside"},
        {"1,model=" + std::string(127, 'm'), Expect{}, "a model longer than a string descriptor holds"},
    };
    const auto ids = usb::ConfiguredIds();
    ASSERT_FALSE(ids.empty());
    for (const Case& c : cases) {
        const auto setting = usb::ParseScanSimSetting(c.value);
        ASSERT_EQ(setting.has_value(), c.expect.has_value()) << c.fault;
        if (!setting)
            continue;
        const Expect& e = *c.expect;
        const scansim::Config& got = setting->config;
        EXPECT_EQ(got.serialNumber, e.serial) << c.fault;
        EXPECT_EQ(setting->instance, e.instance) << c.fault;
        EXPECT_EQ(got.vendorId, e.vid.value_or(ids.front().vendorId)) << c.fault;
        EXPECT_EQ(got.productId, e.pid.value_or(ids.front().productId)) << c.fault;
        EXPECT_EQ(got.deviceRelease, e.bcd) << c.fault;
        EXPECT_EQ(got.nvmFormat, e.nvm) << c.fault;
        EXPECT_EQ(got.paperPresent, e.paper) << c.fault;
        EXPECT_EQ(setting->port.speed, e.speed) << c.fault;
        EXPECT_EQ(got.vendorName, e.vendor) << c.fault;
        EXPECT_EQ(got.modelName, e.model) << c.fault;
        EXPECT_FALSE(got.transcript) << "a long-lived process must not keep every transfer in memory";
        EXPECT_TRUE(setting->port.transcriptPath.empty()) << "the transcript comes from SCANSIM_TRANSCRIPT only";
    }
}

TEST(ScanSimSetting, EveryParsedSettingMakesADevice)
{
    for (const char* value : {"1", "1,serial=,instance=I", "1,nvm=2,bcd=0000", "1,vid=0,pid=ffff"}) {
        const auto setting = usb::ParseScanSimSetting(value);
        ASSERT_TRUE(setting) << value;
        EXPECT_NO_THROW(scansim::ScanSim{setting->config}) << value;
        EXPECT_FALSE(usb::FormatInterfacePath(setting->config.vendorId, setting->config.productId, setting->instance)
                         .empty())
            << value;
    }
}

}  // namespace
