// Formatting and parsing of image-interface paths.
#include "platform/usb/InterfacePath.h"

#include <cstdio>

namespace platform::usb {

namespace {

// Builds and splits interface paths by fixed offsets, comparing letters without regard to ASCII
// case. Formatting and parsing share ValidInstance, so a path that FormatInterfacePath returns
// parses back into the same fields. PathKey folds case with the same Lower that SamePath compares
// by, so two paths match exactly when their keys are equal.
constexpr std::string_view kPrefix = "\\\\?\\usb#vid_";
constexpr std::size_t kFixedLength = kMaxPathLength - kMaxInstanceLength;  // all but the instance

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

// Takes exactly four hex digits, so the result fits 16 bits: "12aB" goes 1, 18, 298, 4779, which
// is 0x12AB.
std::optional<uint16_t> Hex4(std::string_view text)
{
    if (text.size() != 4)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        const char l = Lower(c);
        unsigned digit = 0;
        if (l >= '0' && l <= '9')
            digit = static_cast<unsigned>(l - '0');
        else if (l >= 'a' && l <= 'f')
            digit = static_cast<unsigned>(l - 'a' + 10);
        else
            return std::nullopt;
        value = value * 16 + digit;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

bool ValidInstance(std::string_view instance)
{
    if (instance.empty() || instance.size() > kMaxInstanceLength)
        return false;
    // A byte from 0x80 up fails either way: as a signed char it is negative, as an unsigned one it
    // is above 0x7F.
    for (char c : instance)
        if (c <= 0x20 || c >= 0x7F || c == '#' || c == '\\' || c == '/')
            return false;
    return true;
}

std::string FormatInterfacePath(uint16_t vendorId, uint16_t productId, std::string_view instance)
{
    if (!ValidInstance(instance))
        return {};
    char ids[32];
    std::snprintf(ids, sizeof ids, "%04x&pid_%04x#", vendorId, productId);
    std::string path(kPrefix);
    path += ids;
    path += instance;
    path += '#';
    path += kImageClassGuid;
    return path;
}

std::optional<InterfacePath> ParseInterfacePath(std::string_view path)
{
    // The fixed text takes 26 + 1 + 38 = 65 bytes, so a path needs at least 66; this keeps the
    // fixed offsets and the subtraction for tail below in range.
    if (path.size() <= kFixedLength || path.size() > kMaxPathLength)
        return std::nullopt;
    if (!EqualNoCase(path.substr(0, kPrefix.size()), kPrefix))
        return std::nullopt;
    std::string_view rest = path.substr(kPrefix.size());
    const auto vendor = Hex4(rest.substr(0, 4));
    if (!vendor || !EqualNoCase(rest.substr(4, 5), "&pid_"))
        return std::nullopt;
    const auto product = Hex4(rest.substr(9, 4));
    if (!product || rest[13] != '#')
        return std::nullopt;
    rest = rest.substr(14);
    // With a one-byte instance rest holds 40 bytes: tail is 40 - 38 = 2, the '#' sits at 1 and the
    // instance is byte 0.
    const std::size_t tail = rest.size() - kImageClassGuid.size();
    if (rest[tail - 1] != '#' || !EqualNoCase(rest.substr(tail), kImageClassGuid))
        return std::nullopt;
    InterfacePath parsed{*vendor, *product, std::string(rest.substr(0, tail - 1))};
    if (!ValidInstance(parsed.instance))
        return std::nullopt;
    return parsed;
}

bool SamePath(std::string_view a, std::string_view b) { return EqualNoCase(a, b); }

std::string PathKey(std::string_view path)
{
    std::string key(path);
    for (char& c : key)
        c = Lower(c);
    return key;
}

}  // namespace platform::usb
