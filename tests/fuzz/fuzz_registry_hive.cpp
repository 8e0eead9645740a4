// Fuzz target of the registry hive text: the tolerant reader, and the writer that a later write of
// any value runs over everything the reader kept.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "platform/registry/Registry.h"

namespace reg = platform::registry;

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes from 0x80 up become where char is signed.
std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Only the member that belongs to the type is compared, so a difference in the other two does not
// count. Names must match exactly, including their case.
bool SameValue(const reg::Key::Value& a, const reg::Key::Value& b)
{
    if (a.name != b.name || a.type != b.type)
        return false;
    switch (a.type) {
    case reg::Key::Value::Type::String:
        return a.text == b.text;
    case reg::Key::Value::Type::Dword:
        return a.dword == b.dword;
    case reg::Key::Value::Type::Binary:
        return a.bytes == b.bytes;
    }
    return false;
}

// Keys and values are compared by position, so a changed order counts as a difference. The size
// tests come first and keep the indexing of b in range.
bool SameKeys(const std::vector<reg::HiveKey>& a, const std::vector<reg::HiveKey>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].path != b[i].path || a[i].values.size() != b[i].values.size())
            return false;
        for (size_t j = 0; j < a[i].values.size(); ++j)
            if (!SameValue(a[i].values[j], b[i].values[j]))
                return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The explicit length lets zero bytes inside the input reach the parser.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<reg::HiveKey> keys = reg::ParseHiveText(text);

    std::set<std::string> paths;
    for (const reg::HiveKey& key : keys) {
        fuzz::Check(!key.path.empty() && key.path.front() != '\\' && key.path.back() != '\\' &&
                        key.path.front() != '-',
                    "a key path is never empty, deleted, or framed by separators");
        // insert reports false for a path already in the set, so Soft\A and soft\a in one result
        // would fail here.
        fuzz::Check(paths.insert(Lower(key.path)).second, "a key appears once whatever its case");
        // The set is new for each key, because two keys may hold values of the same name.
        std::set<std::string> names;
        for (const reg::Key::Value& value : key.values)
            fuzz::Check(names.insert(Lower(value.name)).second, "a value appears once in its key");
    }

    // A write reads the hive, changes one value and writes all of it: nothing else may change.
    const std::string written = reg::FormatHiveText(keys);
    // The comparison is between parsed keys and not texts, since the tolerant reader may have
    // dropped parts of the input.
    fuzz::Check(SameKeys(reg::ParseHiveText(written), keys), "the written hive reads back to the same keys");
    return 0;
}
