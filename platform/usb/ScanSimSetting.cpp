// The SCANSIM value: "1" and comma-separated key=value options for the process's simulated device.
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "platform/usb/InterfacePath.h"
#include "platform/usb/Simulated.h"
#include "sim/UsbDescriptors.h"

namespace platform::usb {

namespace {

constexpr std::string_view kDefaultSerial = "SCANSIM0001";
constexpr std::size_t kMaxSerial = 127;  // the device record keeps 128 bytes with the terminator

// Returns a view into the same text, so the result lives no longer than the caller's string. Text
// of blanks alone becomes empty.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::optional<uint16_t> ParseHex16(std::string_view s)
{
    // The prefix is dropped only when something follows it: "0x1F" is read as "1F", while a bare
    // "0x" keeps its 'x' and fails the digit test below.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s.remove_prefix(2);
    // Four digits at most keep the value within 16 bits, so the cast at the end loses nothing.
    if (s.empty() || s.size() > 4)
        return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        const int l = std::tolower(static_cast<unsigned char>(c));
        value = value * 16 + static_cast<unsigned>(l <= '9' ? l - '0' : l - 'a' + 10);
    }
    return static_cast<uint16_t>(value);
}

// Empty text passes. Bytes from 0x80 up fail whether char is signed (they are negative, below
// 0x20) or unsigned (above 0x7F).
bool PrintableText(std::string_view s, std::size_t maxLength)
{
    if (s.size() > maxLength)
        return false;
    for (char c : s)
        if (c < 0x20 || c >= 0x7F)
            return false;
    return true;
}

std::optional<Speed> ParseSpeed(std::string_view s)
{
    static constexpr struct {
        std::string_view name;
        std::string_view code;
        Speed speed;
    } kSpeeds[] = {
        {"low", "0", Speed::Low}, {"full", "1", Speed::Full}, {"high", "2", Speed::High}, {"super", "3", Speed::Super}};
    for (const auto& entry : kSpeeds)
        if (EqualNoCase(s, entry.name) || s == entry.code)
            return entry.speed;
    return std::nullopt;
}

// Caps both the sheet count and the numbers in an event's list, and with them the size of the
// vector that BuildSheets allocates.
constexpr unsigned kMaxSheets = 10000;

// Text of the setting as it goes into a report line: at most 64 characters, control characters as '?'.
std::string Shown(std::string_view s)
{
    std::string shown(s.substr(0, 64));
    for (char& ch : shown)
        if (ch < 0x20 || ch >= 0x7F)
            ch = '?';
    return shown;
}

std::optional<unsigned> ParseNumber(std::string_view s, unsigned max)
{
    // Five digits at most, so the sum cannot overflow before it is compared with max. Leading
    // zeros count as digits: "000001" is refused.
    if (s.empty() || s.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max)
        return std::nullopt;
    return value;
}

// "2+5": sheet numbers counted from 1.
std::optional<std::vector<unsigned>> ParseSheetList(std::string_view s)
{
    std::vector<unsigned> sheets;
    while (true) {
        // Without a '+', plus is npos and substr takes all that is left. "2+5" yields 2, then 5;
        // "2+" fails because the piece after the '+' is empty.
        const std::size_t plus = s.find('+');
        const auto n = ParseNumber(s.substr(0, plus), kMaxSheets);
        // Zero is refused here because BuildSheets uses n - 1 as an index.
        if (!n || *n == 0)
            return std::nullopt;
        sheets.push_back(*n);
        if (plus == std::string_view::npos)
            return sheets;
        s.remove_prefix(plus + 1);
    }
}

// One event kind with the sheets named for it. The key serves both to match the option and to name
// it in BuildSheets' error.
struct Events {
    std::vector<unsigned> sheets;
    scansim::EventKind kind;
    const char* key;
    bool given = false;
};

// What the options have said so far. The instance and the sheet count stay apart from the setting,
// as they are settled only once every option has been read, in whatever order they came.
struct Parse {
    ScanSimSetting setting;
    std::optional<std::string> instance;
    std::optional<unsigned> sheets;
    std::array<Events, 4> events{{{{}, scansim::EventKind::MultiFeed, "multifeed"},
                                  {{}, scansim::EventKind::Skew, "skew"},
                                  {{}, scansim::EventKind::Blank, "blank"},
                                  {{}, scansim::EventKind::Cancel, "cancel"}}};
    std::vector<std::string> errors;

    void Error(std::string text) { errors.push_back("SCANSIM: " + std::move(text)); }
};

// Applies one option. A bad value adds an error and leaves the field as it was, and parsing goes
// on, so one run reports several mistakes. When a key is repeated, the later valid value wins.
void ApplyOption(Parse& p, std::string_view key, std::string_view value)
{
    scansim::Config& c = p.setting.config;
    const std::string k(key);
    auto text = [&](std::string& field, std::size_t max) {
        if (PrintableText(value, max))
            field = std::string(value);
        else
            p.Error(k + " must be at most " + std::to_string(max) + " printable characters");
    };
    auto hex = [&](uint16_t& field) {
        if (auto v = ParseHex16(value))
            field = *v;
        else
            p.Error(k + " must be 1 to 4 hex digits");
    };
    if (EqualNoCase(key, "serial")) {
        text(c.serialNumber, kMaxSerial);
    } else if (EqualNoCase(key, "instance")) {
        if (ValidInstance(value))
            p.instance = std::string(value);
        else
            p.Error("instance '" + Shown(value) + "' makes no device path");
    } else if (EqualNoCase(key, "vendor")) {
        text(c.vendorName, scansim::descriptor::kMaxStringUnits);
    } else if (EqualNoCase(key, "model")) {
        text(c.modelName, scansim::descriptor::kMaxStringUnits);
    } else if (EqualNoCase(key, "vid")) {
        hex(c.vendorId);
    } else if (EqualNoCase(key, "pid")) {
        hex(c.productId);
    } else if (EqualNoCase(key, "bcd")) {
        hex(c.deviceRelease);
    } else if (EqualNoCase(key, "nvm")) {
        // Comparing the whole value first makes the digit arithmetic exact: only 1 or 2 can
        // result.
        if (value == "1" || value == "2")
            c.nvmFormat = value[0] - '0';
        else
            p.Error("nvm must be 1 or 2");
    } else if (EqualNoCase(key, "paper")) {
        if (value == "0" || value == "1")
            c.paperPresent = value == "1";
        else
            p.Error("paper must be 0 or 1");
    } else if (EqualNoCase(key, "speed")) {
        if (auto sp = ParseSpeed(value))
            p.setting.port.speed = *sp;
        else
            p.Error("speed must be low, full, high, super or 0 to 3");
    } else if (EqualNoCase(key, "sheets")) {
        if (auto n = ParseNumber(value, kMaxSheets))
            p.sheets = *n;
        else
            p.Error("sheets must be a number from 0 to " + std::to_string(kMaxSheets));
    } else if (EqualNoCase(key, "duplexmode")) {
        if (auto n = ParseNumber(value, 7))
            c.job.duplexMode = static_cast<uint8_t>(*n);
        else
            p.Error("duplexmode must be 0 to 7");
    } else {
        // The event keys come from the table in Parse, so a further kind needs an entry there and
        // a larger array, but no branch here.
        for (Events& e : p.events) {
            if (!EqualNoCase(key, e.key))
                continue;
            if (auto list = ParseSheetList(value)) {
                e.sheets = *list;
                e.given = true;
            } else {
                p.Error(k + " must be sheet numbers from 1, joined by '+'");
            }
            return;
        }
        p.Error("unknown key '" + k + "'");
    }
}

// The sheets of the pattern, numbered from 1, each with the events the setting names for it (on the
// image read, where the device reports them by default).
void BuildSheets(Parse& p)
{
    // Each list is checked before a sheet is touched. With no sheets option the count is 0, so any
    // named sheet is an error; past this loop every n lies between 1 and the sheet count.
    for (const Events& e : p.events) {
        if (!e.given)
            continue;
        for (unsigned n : e.sheets) {
            if (n > p.sheets.value_or(0)) {
                p.Error(std::string(e.key) + " names sheet " + std::to_string(n) + " but sheets=" +
                        std::to_string(p.sheets.value_or(0)));
                return;
            }
        }
    }
    // Without the option the sheets that the configuration already has are left alone.
    if (!p.sheets)
        return;
    std::vector<scansim::Sheet>& sheets = p.setting.config.sheets;
    sheets.resize(*p.sheets);
    for (unsigned i = 0; i < *p.sheets; ++i)
        sheets[i].number = i + 1;
    // With sheets=5 and skew=2+5 the event goes to indexes 1 and 4. A number given twice adds its
    // event twice, and a sheet named by several kinds gets them in table order.
    for (const Events& e : p.events)
        for (unsigned n : e.sheets)
            sheets[n - 1].events.push_back(scansim::SheetEvent{e.kind, scansim::EventCommand::Read});
}

}  // namespace

// Three outcomes: switched off gives neither setting nor errors, a bad value gives errors only, a
// good one gives the setting only.
ScanSimReading ReadScanSimSetting(std::string_view value)
{
    ScanSimReading reading;
    if (value.empty() || value == "0")
        return reading;
    // The '1' must stand alone or be followed by a comma, so "10" and "1sheets=3" are refused.
    if (value[0] != '1' || (value.size() > 1 && value[1] != ',')) {
        reading.errors.push_back("SCANSIM: '" + Shown(value) + "' is not 1 or 1,key=value,...");
        return reading;
    }

    Parse p;
    scansim::Config& c = p.setting.config;
    const std::span<const UsbId> ids = ConfiguredIds();
    // The first configured id is only a starting value; the vid and pid options may replace it
    // below.
    if (!ids.empty()) {
        c.vendorId = ids.front().vendorId;
        c.productId = ids.front().productId;
    }
    c.serialNumber = std::string(kDefaultSerial);
    c.vendorName = "QuorData";
    c.modelName = "SCANSIM";
    // A whole scanner: the inquiry pages, abilities and NVM of the default model.
    c.model = scansim::ScannerModel{};
    // A process may live long: its transfers go to the transcript file, not into memory.
    c.transcript = false;

    std::string_view rest = value.substr(1);
    // At the top of each turn rest is empty or starts with a comma. ",sheets=3,skew=2" gives the
    // item "sheets=3" and leaves ",skew=2", which gives the second item and leaves nothing.
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the comma
        const std::size_t end = rest.find(',');
        const std::string_view item = Trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        // Doubled and trailing commas are allowed: "1,,sheets=3," has one option.
        if (item.empty())
            continue;
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos || Trim(item.substr(0, eq)).empty()) {
            p.Error("option '" + Shown(item) + "' is not key=value");
            continue;
        }
        // The split is at the first '=', so a value may itself contain one.
        const std::string_view key = Trim(item.substr(0, eq));
        // Checked before ApplyOption, which copies the key unchanged into its error lines.
        if (!PrintableText(key, 64)) {
            p.Error("a key must be at most 64 printable characters");
            continue;
        }
        ApplyOption(p, key, Trim(item.substr(eq + 1)));
    }
    // Runs after the loop because an event may be given before the sheets option it depends on.
    BuildSheets(p);

    // One error discards the whole setting, including the options that were understood.
    if (!p.errors.empty()) {
        reading.errors = std::move(p.errors);
        return reading;
    }
    // An explicit instance wins. Otherwise the serial number serves if it can stand in a path; any
    // printable text is accepted as a serial, so the default covers the rest.
    if (p.instance)
        p.setting.instance = *p.instance;
    else if (ValidInstance(c.serialNumber))
        p.setting.instance = c.serialNumber;
    else
        p.setting.instance = std::string(kDefaultSerial);
    reading.setting = std::move(p.setting);
    return reading;
}

// Drops the error lines: here a value that is switched off and one that is wrong both give no
// setting.
std::optional<ScanSimSetting> ParseScanSimSetting(std::string_view value) { return ReadScanSimSetting(value).setting; }

}  // namespace platform::usb
