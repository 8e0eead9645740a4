// The SCANSIM value: "1" and comma-separated key=value options for the process's simulated device.
#include <cctype>

#include "platform/usb/InterfacePath.h"
#include "platform/usb/Simulated.h"
#include "sim/UsbDescriptors.h"

namespace platform::usb {

namespace {

constexpr std::string_view kDefaultSerial = "SCANSIM0001";
constexpr std::size_t kMaxSerial = 127;  // the device record keeps 128 bytes with the terminator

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
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s.remove_prefix(2);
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

void ApplyOption(ScanSimSetting& setting, std::optional<std::string>& instance, std::string_view key,
                 std::string_view value)
{
    scansim::Config& c = setting.config;
    if (EqualNoCase(key, "serial")) {
        if (PrintableText(value, kMaxSerial))
            c.serialNumber = std::string(value);
    } else if (EqualNoCase(key, "instance")) {
        if (ValidInstance(value))
            instance = std::string(value);
    } else if (EqualNoCase(key, "vendor")) {
        if (PrintableText(value, scansim::descriptor::kMaxStringUnits))
            c.vendorName = std::string(value);
    } else if (EqualNoCase(key, "model")) {
        if (PrintableText(value, scansim::descriptor::kMaxStringUnits))
            c.modelName = std::string(value);
    } else if (EqualNoCase(key, "vid")) {
        if (auto v = ParseHex16(value))
            c.vendorId = *v;
    } else if (EqualNoCase(key, "pid")) {
        if (auto v = ParseHex16(value))
            c.productId = *v;
    } else if (EqualNoCase(key, "bcd")) {
        if (auto v = ParseHex16(value))
            c.deviceRelease = *v;
    } else if (EqualNoCase(key, "nvm")) {
        if (value == "1" || value == "2")
            c.nvmFormat = value[0] - '0';
    } else if (EqualNoCase(key, "paper")) {
        if (value == "0" || value == "1")
            c.paperPresent = value == "1";
    } else if (EqualNoCase(key, "speed")) {
        if (auto s = ParseSpeed(value))
            setting.port.speed = *s;
    }
}

}  // namespace

std::optional<ScanSimSetting> ParseScanSimSetting(std::string_view value)
{
    if (value.empty() || value[0] != '1' || (value.size() > 1 && value[1] != ','))
        return std::nullopt;

    ScanSimSetting setting;
    scansim::Config& c = setting.config;
    const std::span<const UsbId> ids = ConfiguredIds();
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

    std::optional<std::string> instance;
    std::string_view rest = value.substr(1);
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the comma
        const std::size_t end = rest.find(',');
        const std::string_view item = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            continue;
        ApplyOption(setting, instance, Trim(item.substr(0, eq)), Trim(item.substr(eq + 1)));
    }

    if (instance)
        setting.instance = *instance;
    else if (ValidInstance(c.serialNumber))
        setting.instance = c.serialNumber;
    else
        setting.instance = std::string(kDefaultSerial);
    return setting;
}

}  // namespace platform::usb
