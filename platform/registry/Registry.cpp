// Registry hives as text files in the registry-export format, read tolerantly and written atomically.
#include "platform/registry/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include "platform/fs/Fs.h"
#include "platform/root/Root.h"

namespace platform::registry {
namespace {

// Reads a hive's text into a list of keys with their values, and writes such a list back as text.
// Key::Open loads and parses the whole hive and keeps the values of one key, without taking the
// lock. Every setter goes through Modify, which locks, loads, changes one key's values in memory
// and rewrites the whole file. Key paths pass through NormaliseKeyPath both when parsed and when
// looked up, so the two forms can be compared. Since the file is rebuilt from the parsed keys,
// comments and skipped lines do not survive a write.
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr size_t kMaxHiveBytes = 16u << 20;

// Compares byte by byte. The casts matter because tolower is undefined for negative char values.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The trailing '\r' goes too, because Parse splits at '\n' and files are written with CRLF.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A section name without leading hive names and without surrounding separators. Every hive name and
// separator in front goes, in any order: a path left starting with one would lose it when the hive is
// written and read again.
std::string NormaliseKeyPath(std::string_view path)
{
    // Repeats until a pass removes nothing, so "\HKEY_LOCAL_MACHINE\\Software\" ends up as
    // "Software". A hive name with no separator after it is kept as an ordinary key name. The
    // result can be empty, which callers have to handle.
    for (bool stripped = true; stripped;) {
        stripped = false;
        while (!path.empty() && path.front() == '\\') {
            path.remove_prefix(1);
            stripped = true;
        }
        for (std::string_view hive : {"HKEY_LOCAL_MACHINE\\", "HKEY_CURRENT_USER\\"}) {
            if (path.size() >= hive.size() && EqualNoCase(path.substr(0, hive.size()), hive)) {
                path.remove_prefix(hive.size());
                stripped = true;
            }
        }
    }
    while (!path.empty() && path.back() == '\\')
        path.remove_suffix(1);
    return std::string(path);
}

// Reads a quoted string starting after the opening quote; escapes \\ and \". Returns the
// position after the closing quote, or npos when the string is not closed.
size_t ReadQuoted(std::string_view line, size_t pos, std::string& out)
{
    out.clear();
    for (size_t i = pos; i < line.size(); ++i) {
        char c = line[i];
        // A backslash before any other character is kept as it is, so an unescaped C:\temp reads
        // unchanged.
        if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == '"')) {
            out += line[i + 1];
            ++i;
        } else if (c == '"') {
            return i + 1;
        } else {
            out += c;
        }
    }
    return std::string_view::npos;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Takes two-digit items separated by commas, with blanks allowed around them. Empty text gives no
// bytes and succeeds, and one trailing comma is accepted. On failure out may hold the bytes read
// so far.
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>& out)
{
    out.clear();
    text = Trim(text);
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = Trim(text.substr(0, comma));
        if (item.size() != 2 || HexDigit(item[0]) < 0 || HexDigit(item[1]) < 0)
            return false;
        out.push_back(static_cast<uint8_t>(HexDigit(item[0]) * 16 + HexDigit(item[1])));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
        text = Trim(text);
    }
    return true;
}

// Parses one value line; false when it is damaged.
bool ParseValue(std::string_view line, Key::Value& value)
{
    size_t pos;
    // Parse passes only lines that begin with '@' or a quote, so front() is valid here. '@' is the
    // key's default value, stored under the empty name.
    if (line.front() == '@') {
        value.name.clear();
        pos = 1;
    } else {
        pos = ReadQuoted(line, 1, value.name);
        if (pos == std::string_view::npos)
            return false;
    }
    std::string_view rest = Trim(line.substr(pos));
    if (rest.empty() || rest.front() != '=')
        return false;
    rest = Trim(rest.substr(1));
    if (!rest.empty() && rest.front() == '"') {
        value.type = Key::Value::Type::String;
        size_t end = ReadQuoted(rest, 1, value.text);
        if (end == std::string_view::npos) {
            // Hand-edited text such as "C:\" : take the backslashes literally up to the last quote.
            size_t last = rest.rfind('"');
            // For "C:\" the closing quote was read as an escape. The last quote is at index 4, so
            // the 3 characters from index 1 are taken: C:\. Index 0 means the opening quote is the
            // only one, and the line is damaged.
            if (last == 0)
                return false;
            value.text = std::string(rest.substr(1, last - 1));
        } else if (!Trim(rest.substr(end)).empty()) {
            return false;
        }
        return true;
    }
    if (rest.size() >= 6 && EqualNoCase(rest.substr(0, 6), "dword:")) {
        std::string_view digits = Trim(rest.substr(6));
        // Eight hex digits are the most that fit in 32 bits. Fewer are accepted: "1f" gives 1 * 16
        // + 15 = 31.
        if (digits.empty() || digits.size() > 8)
            return false;
        uint32_t v = 0;
        for (char c : digits) {
            int d = HexDigit(c);
            if (d < 0)
                return false;
            v = v * 16 + static_cast<uint32_t>(d);
        }
        value.type = Key::Value::Type::Dword;
        value.dword = v;
        return true;
    }
    // Only plain "hex:" is understood; typed forms such as "hex(2):" fall through and count as
    // damaged.
    if (rest.size() >= 4 && EqualNoCase(rest.substr(0, 4), "hex:")) {
        value.type = Key::Value::Type::Binary;
        return ParseHexBytes(rest.substr(4), value.bytes);
    }
    return false;
}

std::vector<HiveKey> Parse(std::string_view text)
{
    std::vector<HiveKey> sections;
    size_t current = SIZE_MAX;  // index of the section being read; SIZE_MAX outside any
    std::string joined;  // a hex value continued over several lines with a trailing '\'
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        std::string_view raw = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? text.size() : eol + 1;
        std::string_view line = Trim(raw);
        // A trailing backslash continues a line only if a hex value starts on it or is already
        // being joined. Without that test, damaged text ending in a backslash would swallow the
        // next line.
        bool continues = !line.empty() && line.back() == '\\' &&
                         (!joined.empty() || line.find("=hex:") != std::string_view::npos);
        if (continues) {
            // Drops the backslash and keeps the rest: "01,02,\" followed by an indented "03" joins
            // to "01,02,03", since each line is trimmed first. A value still being continued when
            // the text ends is dropped.
            joined.append(line.substr(0, line.size() - 1));
            continue;
        }
        // Declared outside the if because line becomes a view into it and is used until the end of
        // this pass. The swap also empties joined for the next value.
        std::string complete;
        if (!joined.empty()) {
            joined.append(line);
            complete.swap(joined);
            line = complete;
        }
        if (line.empty() || line.front() == ';')
            continue;
        if (line.front() == '[') {
            // Reset before the header is checked, so values under a damaged or skipped header are
            // ignored instead of landing in the previous key.
            current = SIZE_MAX;
            if (line.back() != ']' || line.size() < 3)
                continue;
            std::string path = NormaliseKeyPath(line.substr(1, line.size() - 2));
            // "[-path]" marks a key for deletion in the export format; it is skipped, not carried
            // out.
            if (path.empty() || path.front() == '-')
                continue;
            auto it = std::find_if(sections.begin(), sections.end(),
                                   [&](const HiveKey& s) { return EqualNoCase(s.path, path); });
            if (it == sections.end()) {
                sections.push_back({path, {}});
                current = sections.size() - 1;
            } else {
                // A repeated header resumes the earlier key, so later values are merged into it.
                current = static_cast<size_t>(it - sections.begin());
            }
            continue;
        }
        if (current == SIZE_MAX || (line.front() != '"' && line.front() != '@'))
            continue;
        Key::Value value;
        if (!ParseValue(line, value))
            continue;
        std::vector<Key::Value>& values = sections[current].values;
        // A repeated name replaces the earlier value in place, which keeps the order of the
        // values.
        auto it = std::find_if(values.begin(), values.end(),
                               [&](const Key::Value& v) { return EqualNoCase(v.name, value.name); });
        if (it == values.end())
            values.push_back(std::move(value));
        else
            *it = std::move(value);
    }
    return sections;
}

// The inverse of ReadQuoted: C:\a becomes "C:\\a".
std::string Quote(std::string_view s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Writes paths without the hive name, which Parse accepts because NormaliseKeyPath treats that
// name as optional.
std::string Format(const std::vector<HiveKey>& sections)
{
    std::string out(kHeader);
    out += "\r\n";
    // The longest text is "dword:" plus 8 digits, 14 characters and the terminator, so 16 is
    // enough.
    char buf[16];
    for (const HiveKey& s : sections) {
        out += "\r\n[" + s.path + "]\r\n";
        for (const Key::Value& v : s.values) {
            out += v.name.empty() ? std::string("@") : Quote(v.name);
            out += '=';
            switch (v.type) {
            case Key::Value::Type::String:
                out += Quote(v.text);
                break;
            case Key::Value::Type::Dword:
                std::snprintf(buf, sizeof buf, "dword:%08x", v.dword);
                out += buf;
                break;
            case Key::Value::Type::Binary:
                // All bytes go on one line without continuations. An empty value becomes a bare
                // "hex:", which reads back as no bytes.
                out += "hex:";
                for (size_t i = 0; i < v.bytes.size(); ++i) {
                    std::snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", v.bytes[i]);
                    out += buf;
                }
                break;
            }
            out += "\r\n";
        }
    }
    return out;
}

// A hive that yields no text counts as one without keys, so the first write starts from an empty
// list.
std::vector<HiveKey> Load(Hive hive)
{
    auto text = fs::ReadFile(HivePath(hive), kMaxHiveBytes);
    return text ? Parse(*text) : std::vector<HiveKey>{};
}

// Holds an flock on the hive's lock file for one read-modify-write.
class HiveLock {
public:
    // Blocks until the current holder is done. The lock is on a separate file because a lock on
    // the hive would stay with the old file once a new one takes its place. O_CLOEXEC keeps the
    // descriptor, and with it the lock, out of programs started meanwhile. The lock file is left
    // in place.
    explicit HiveLock(const std::string& hivePath)
    {
        std::string lockPath = hivePath + ".lock";
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Closing the descriptor releases the lock.
    ~HiveLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Runs change on the values of one key, creating the key if it is missing, and saves the hive. It
// returns false if the folder, the lock or the write fails, or if the path is empty once
// normalised; change runs at most once.
template <class Change>
bool Modify(Hive hive, std::string_view keyPath, Change change)
{
    std::string path = HivePath(hive);
    std::string folder = path.substr(0, path.rfind('/'));
    if (!fs::MakeDirs(folder))
        return false;
    // Taken before Load and held until the write has returned. Loading first would let another
    // writer's change be overwritten with stale data.
    HiveLock lock(path);
    if (!lock.Held())
        return false;
    std::vector<HiveKey> sections = Load(hive);
    std::string key = NormaliseKeyPath(keyPath);
    if (key.empty())
        return false;
    auto it = std::find_if(sections.begin(), sections.end(), [&](const HiveKey& s) { return EqualNoCase(s.path, key); });
    if (it == sections.end()) {
        sections.push_back({key, {}});
        // push_back may move the elements, so the iterator has to be taken again.
        it = sections.end() - 1;
    }
    change(it->values);
    return fs::WriteFileAtomic(path, Format(sections));
}

// Replaces the whole value, including its type and the spelling of its name. Moving out of value
// is fine because Modify calls the lambda at most once.
bool SetValue(Hive hive, std::string_view keyPath, Key::Value value)
{
    return Modify(hive, keyPath, [&](std::vector<Key::Value>& values) {
        auto it = std::find_if(values.begin(), values.end(), [&](const Key::Value& v) { return EqualNoCase(v.name, value.name); });
        if (it == values.end())
            values.push_back(std::move(value));
        else
            *it = std::move(value);
    });
}

}  // namespace

std::vector<HiveKey> ParseHiveText(std::string_view text) { return Parse(text); }

std::string FormatHiveText(const std::vector<HiveKey>& keys) { return Format(keys); }

std::string HivePath(Hive hive)
{
    return root::MachineRoot() +
           (hive == Hive::LocalMachine ? "/Registry/HKEY_LOCAL_MACHINE.reg" : "/Registry/HKEY_CURRENT_USER.reg");
}

// The matching values are moved out of the temporary list, so the Key owns them and does not see
// later writes. An empty path finds nothing, because Parse drops sections without a name.
std::optional<Key> Key::Open(Hive hive, std::string_view path)
{
    std::string key = NormaliseKeyPath(path);
    for (HiveKey& s : Load(hive)) {
        if (EqualNoCase(s.path, key)) {
            Key k;
            k.values_ = std::move(s.values);
            return k;
        }
    }
    return std::nullopt;
}

// The pointer refers into values_, so it must not outlive this Key.
const Key::Value* Key::Find(std::string_view name) const
{
    for (const Value& v : values_)
        if (EqualNoCase(v.name, name))
            return &v;
    return nullptr;
}

// A value of another type gives nullopt, just like a missing one; nothing is converted.
std::optional<std::string> Key::GetString(std::string_view name) const
{
    const Value* v = Find(name);
    if (!v || v->type != Value::Type::String)
        return std::nullopt;
    return v->text;
}

std::optional<uint32_t> Key::GetDword(std::string_view name) const
{
    const Value* v = Find(name);
    if (!v || v->type != Value::Type::Dword)
        return std::nullopt;
    return v->dword;
}

std::optional<std::vector<uint8_t>> Key::GetBinary(std::string_view name) const
{
    const Value* v = Find(name);
    if (!v || v->type != Value::Type::Binary)
        return std::nullopt;
    return v->bytes;
}

// An empty name sets the key's default value, which is written as '@'.
bool SetString(Hive hive, std::string_view path, std::string_view name, std::string_view value)
{
    Key::Value v;
    v.name = name;
    v.type = Key::Value::Type::String;
    v.text = value;
    return SetValue(hive, path, std::move(v));
}

bool SetDword(Hive hive, std::string_view path, std::string_view name, uint32_t value)
{
    Key::Value v;
    v.name = name;
    v.type = Key::Value::Type::Dword;
    v.dword = value;
    return SetValue(hive, path, std::move(v));
}

bool SetBinary(Hive hive, std::string_view path, std::string_view name, const std::vector<uint8_t>& value)
{
    Key::Value v;
    v.name = name;
    v.type = Key::Value::Type::Binary;
    v.bytes = value;
    return SetValue(hive, path, std::move(v));
}

// Succeeds when the name is absent too. It goes through Modify, so a missing key is created and
// the file is rewritten even if nothing was removed.
bool DeleteValue(Hive hive, std::string_view path, std::string_view name)
{
    return Modify(hive, path, [&](std::vector<Key::Value>& values) {
        values.erase(std::remove_if(values.begin(), values.end(), [&](const Key::Value& v) { return EqualNoCase(v.name, name); }),
                     values.end());
    });
}

// The empty change leaves an existing key's values alone; Modify itself adds the key when it is
// missing.
bool CreateKey(Hive hive, std::string_view path)
{
    return Modify(hive, path, [](std::vector<Key::Value>&) {});
}

}  // namespace platform::registry
