// The SCANSIM value: when it asks for a device, and what its options set; nothing it holds may crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/usb/InterfacePath.h"
#include "platform/usb/Simulated.h"

namespace usb = platform::usb;

namespace {

// The member defaults are what a plain "1" must produce, so they pin the defaults of the setting
// itself. Changing a default there means changing it here, and a table row names just the fields
// its options alter.
struct Expect {
    std::string serial = "SCANSIM0001";
    std::string instance = "SCANSIM0001";
    // The configured ids vary with the build, so they cannot be written into the table; the loop
    // fills them in with value_or when it compares.
    std::optional<uint16_t> vid;  // none: the build's configured id
    std::optional<uint16_t> pid;
    uint16_t bcd = 0x00C8;
    int nvm = 1;
    bool paper = false;
    usb::Speed speed = usb::Speed::High;
    std::string vendor = "QuorData";
    std::string model = "SCANSIM";
    unsigned sheets = 0;
    uint8_t duplexMode = 0;
    // A flat list of pairs sorts by sheet and then by kind, which lets the test compare events
    // without depending on the order in which they were stored.
    std::vector<std::pair<unsigned, scansim::EventKind>> events;  // sheet counted from 1, kind
};

// A missing `expect` does not imply an error line: "" and "0" switch the device off silently,
// while "2" switches it off and reports why. Both members therefore have to be stated in a row.
struct Case {
    std::string value;
    std::optional<Expect> expect;     // none: no simulated device
    std::vector<std::string> errors;  // the lines reported
    const char* fault;
};

// Builds an Expect from the defaults and lets the row adjust it. The parameter is a plain function
// pointer, so the lambdas in the table cannot capture anything; values have to be written inside
// them.
Expect With(void (*change)(Expect&))
{
    Expect e;
    change(e);
    return e;
}

using Lines = std::vector<std::string>;

// Each row goes through ReadScanSimSetting, which returns the setting together with its error
// lines, and through ParseScanSimSetting, which must agree on whether there is a setting. Accepted
// rows are then compared field by field with their Expect.
TEST(ScanSimSetting, Table)
{
    const Case cases[] = {
        {"1", Expect{}, {}, "the plain switch"},
        {"1,", Expect{}, {}, "a trailing comma"},
        {"1,,serial=Q,", With([](Expect& e) { e.serial = e.instance = "Q"; }), {}, "empty items are skipped"},
        {"", std::nullopt, {}, "an empty value is off"},
        {"0", std::nullopt, {}, "0 is off"},
        {"10", std::nullopt, {"SCANSIM: '10' is not 1 or 1,key=value,..."}, "a value that only starts with the digit 1"},
        {"1x", std::nullopt, {"SCANSIM: '1x' is not 1 or 1,key=value,..."}, "junk right after the 1"},
        {" 1", std::nullopt, {"SCANSIM: ' 1' is not 1 or 1,key=value,..."}, "a leading blank"},
        {"yes", std::nullopt, {"SCANSIM: 'yes' is not 1 or 1,key=value,..."}, "words are not the switch"},
        {"2", std::nullopt, {"SCANSIM: '2' is not 1 or 1,key=value,..."}, "another number"},
        {"1,serial=ABC,nvm=2", With([](Expect& e) { e.serial = e.instance = "ABC"; e.nvm = 2; }), {},
         "the options of the issue's example"},
        {"1, SERIAL = XY9 ,Nvm=2", With([](Expect& e) { e.serial = e.instance = "XY9"; e.nvm = 2; }), {},
         "keys without case, blanks around keys and values"},
        {"1,serial=ABC,serial=DEF", With([](Expect& e) { e.serial = e.instance = "DEF"; }), {}, "the last one wins"},
        {"1,nvm=3", std::nullopt, {"SCANSIM: nvm must be 1 or 2"}, "an NVM format the device does not have"},
        {"1,nvm=", std::nullopt, {"SCANSIM: nvm must be 1 or 2"}, "an empty value"},
        {"1,vid=1a2b,pid=0x3C4D,bcd=0100", With([](Expect& e) { e.vid = 0x1A2B; e.pid = 0x3C4D; e.bcd = 0x0100; }),
         {}, "hex ids with and without 0x"},
        {"1,vid=12345,pid=zz,bcd=0x", std::nullopt,
         {"SCANSIM: vid must be 1 to 4 hex digits", "SCANSIM: pid must be 1 to 4 hex digits",
          "SCANSIM: bcd must be 1 to 4 hex digits"},
         "ids that are too long, not hex, or only a prefix: each reported"},
        {"1,serial=has#hash", With([](Expect& e) { e.serial = "has#hash"; }), {},
         "a serial that cannot be an instance keeps the default instance"},
        {"1,serial=", With([](Expect& e) { e.serial = ""; }), {}, "a device without a serial number"},
        {"1,instance=ABC_VS", With([](Expect& e) { e.instance = "ABC_VS"; }), {}, "a virtual device's instance"},
        {"1,instance=a#b", std::nullopt, {"SCANSIM: instance 'a#b' makes no device path"},
         "an instance that breaks the path"},
        {"1,serial=" + std::string(128, 'S'), std::nullopt,
         {"SCANSIM: serial must be at most 127 printable characters"}, "a serial longer than the record's field"},
        {std::string("1,serial=a\x01z"), std::nullopt, {"SCANSIM: serial must be at most 127 printable characters"},
         "a control character"},
        {"1,foo=bar", std::nullopt, {"SCANSIM: unknown key 'foo'"}, "an unknown key"},
        {"1,unknown=5,=,noequals,=x,serial=Q", std::nullopt,
         {"SCANSIM: unknown key 'unknown'", "SCANSIM: option '=' is not key=value",
          "SCANSIM: option 'noequals' is not key=value", "SCANSIM: option '=x' is not key=value"},
         "unknown keys and items without a key or '=' are each reported"},
        {"1,speed=full", With([](Expect& e) { e.speed = usb::Speed::Full; }), {}, "a speed by name"},
        {"1,speed=0", With([](Expect& e) { e.speed = usb::Speed::Low; }), {}, "a speed by code"},
        {"1,speed=480", std::nullopt, {"SCANSIM: speed must be low, full, high, super or 0 to 3"}, "a speed in Mbit/s"},
        {"1,paper=1", With([](Expect& e) { e.paper = true; }), {}, "paper in the feeder"},
        {"1,paper=yes", std::nullopt, {"SCANSIM: paper must be 0 or 1"}, "paper takes 0 or 1"},
        {"1,vendor=Acme Corp,model=X 1", With([](Expect& e) { e.vendor = "Acme Corp"; e.model = "X 1"; }), {},
         "texts with blanks inside"},
        {"1,model=" + std::string(127, 'm'), std::nullopt, {"SCANSIM: model must be at most 126 printable characters"},
         "a model longer than a string descriptor holds"},
        {"1,sheets=3", With([](Expect& e) { e.sheets = 3; }), {}, "three sheets"},
        {"1,sheets=10001", std::nullopt, {"SCANSIM: sheets must be a number from 0 to 10000"}, "too many sheets"},
        {"1,sheets=-1", std::nullopt, {"SCANSIM: sheets must be a number from 0 to 10000"}, "a negative count"},
        {"1,duplexmode=7", With([](Expect& e) { e.duplexMode = 7; }), {}, "the highest duplex mode"},
        {"1,duplexmode=8", std::nullopt, {"SCANSIM: duplexmode must be 0 to 7"}, "a duplex mode above 7"},
        {"1,sheets=6,multifeed=2+5,skew=1,blank=6,cancel=3",
         With([](Expect& e) {
             // "multifeed=2+5" expands to two events, so the four event options give five events,
             // on sheets 1, 2, 3, 5 and 6; sheet 4 has none.
             e.sheets = 6;
             e.events = {{2, scansim::EventKind::MultiFeed}, {5, scansim::EventKind::MultiFeed},
                         {1, scansim::EventKind::Skew}, {6, scansim::EventKind::Blank}, {3, scansim::EventKind::Cancel}};
         }),
         {}, "events on the sheets they name"},
        {"1,multifeed=2,sheets=3", With([](Expect& e) {
             // multifeed=2 is read before the sheet count is known, so events can be checked and
             // placed only once the whole value has been read. Checking each item as it comes
             // would refuse this row.
             e.sheets = 3;
             e.events = {{2, scansim::EventKind::MultiFeed}};
         }),
         {}, "sheets given after the events"},
        {"1,sheets=3,multifeed=4", std::nullopt, {"SCANSIM: multifeed names sheet 4 but sheets=3"},
         "an event on a sheet that is not there"},
        {"1,sheets=3,skew=0", std::nullopt, {"SCANSIM: skew must be sheet numbers from 1, joined by '+'"},
         "sheets count from 1"},
        {"1,sheets=3,blank=1++2", std::nullopt, {"SCANSIM: blank must be sheet numbers from 1, joined by '+'"},
         "an empty list item"},
        {"1,sheets=3,cancel=", std::nullopt, {"SCANSIM: cancel must be sheet numbers from 1, joined by '+'"},
         "an empty list"},
    };
    const auto ids = usb::ConfiguredIds();
    // The loop calls ids.front() for rows without their own ids, which is undefined on an empty
    // list, so the test has to stop here.
    ASSERT_FALSE(ids.empty());
    for (const Case& c : cases) {
        const usb::ScanSimReading reading = usb::ReadScanSimSetting(c.value);
        // The whole list is compared, so the wording, the number of lines and their order all
        // count. For "vid=12345,pid=zz,bcd=0x" that means three lines in the order of the options:
        // reading goes on after the first bad one.
        EXPECT_EQ(reading.errors, c.errors) << c.fault;
        const auto& setting = reading.setting;
        // Must be an ASSERT: further down *c.expect is dereferenced on the strength of the setting
        // being present, which is valid only if both sides agree.
        ASSERT_EQ(setting.has_value(), c.expect.has_value()) << c.fault;
        EXPECT_EQ(usb::ParseScanSimSetting(c.value).has_value(), c.expect.has_value()) << c.fault;
        if (!setting)
            continue;
        const Expect& e = *c.expect;
        const scansim::Config& got = setting->config;
        EXPECT_EQ(got.serialNumber, e.serial) << c.fault;
        EXPECT_EQ(setting->instance, e.instance) << c.fault;
        // A row that sets no vid expects the first configured id pair, not just any of them; the
        // pid check below works the same way.
        EXPECT_EQ(got.vendorId, e.vid.value_or(ids.front().vendorId)) << c.fault;
        EXPECT_EQ(got.productId, e.pid.value_or(ids.front().productId)) << c.fault;
        EXPECT_EQ(got.deviceRelease, e.bcd) << c.fault;
        EXPECT_EQ(got.nvmFormat, e.nvm) << c.fault;
        EXPECT_EQ(got.paperPresent, e.paper) << c.fault;
        EXPECT_EQ(setting->port.speed, e.speed) << c.fault;
        EXPECT_EQ(got.vendorName, e.vendor) << c.fault;
        EXPECT_EQ(got.modelName, e.model) << c.fault;
        EXPECT_EQ(got.job.duplexMode, e.duplexMode) << c.fault;
        // Stops on a wrong count, since the event comparison below would only repeat the same
        // failure in a less readable form.
        ASSERT_EQ(got.sheets.size(), e.sheets) << c.fault;
        // Flattens the events held per sheet into the (sheet, kind) pairs the table uses.
        std::vector<std::pair<unsigned, scansim::EventKind>> events;
        for (std::size_t i = 0; i < got.sheets.size(); ++i) {
            // The index runs from 0 and sheet numbers from 1, so sheets[0] must carry number 1.
            // The same shift is applied when the pair is stored below.
            EXPECT_EQ(got.sheets[i].number, i + 1) << c.fault;
            EXPECT_TRUE(got.sheets[i].rear.has_value()) << "sheets have a front and a rear";
            for (const scansim::SheetEvent& ev : got.sheets[i].events) {
                // Holds for each kind of event, cancel included: none of them may be tied to
                // another command.
                EXPECT_EQ(ev.on, scansim::EventCommand::Read) << "reported on the image read";
                events.emplace_back(static_cast<unsigned>(i + 1), ev.kind);
            }
        }
        // Sorts a copy because the table is const. The row lists events by option (2, 5, 1, 6, 3)
        // while the sheets yield them by number (1, 2, 3, 5, 6), so both sides need sorting before
        // they can match.
        auto sorted = e.events;
        std::sort(sorted.begin(), sorted.end());
        std::sort(events.begin(), events.end());
        EXPECT_EQ(events, sorted) << c.fault;
        EXPECT_FALSE(got.transcript) << "a long-lived process must not keep every transfer in memory";
        EXPECT_TRUE(setting->port.transcriptPath.empty()) << "the transcript comes from SCANSIM_TRANSCRIPT only";
    }
}

// Covers the gap between parsing and use: a value the parser accepts must also satisfy the ScanSim
// constructor and give a path, or a bad setting would surface only when the device is created.
TEST(ScanSimSetting, EveryParsedSettingMakesADevice)
{
    // The values sit at the edges: no serial number, a release of 0, the lowest vendor id with the
    // highest product id, and sheets combined with a duplex mode and an event. The empty serial
    // comes with an instance of its own, because an empty instance makes no path.
    for (const char* value :
         {"1", "1,serial=,instance=I", "1,nvm=2,bcd=0000", "1,vid=0,pid=ffff", "1,sheets=3,duplexmode=5,blank=2"}) {
        const auto setting = usb::ParseScanSimSetting(value);
        ASSERT_TRUE(setting) << value;
        // The device is a temporary that is destroyed at once; construction is what is being
        // checked.
        EXPECT_NO_THROW(scansim::ScanSim{setting->config}) << value;
        // An empty path is how the formatter reports an instance it refuses, so a non-empty one
        // shows that the setting can be addressed.
        EXPECT_FALSE(usb::FormatInterfacePath(setting->config.vendorId, setting->config.productId, setting->instance)
                         .empty())
            << value;
    }
}

}  // namespace
