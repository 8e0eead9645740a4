// Registry keys and values kept as one text file per hive in the format of a registry export.
//   <root>/Registry/HKEY_LOCAL_MACHINE.reg, <root>/Registry/HKEY_CURRENT_USER.reg
// Reads tolerate damage (a bad line is skipped); writes are atomic under an flock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

enum class Hive { LocalMachine, CurrentUser };

// The file that holds a hive.
std::string HivePath(Hive hive);

// A key opened for reading: a snapshot of its values at the time of opening.
// Key and value names compare without regard to case, as in the registry.
class Key {
public:
    // Empty when the hive file or the key does not exist.
    static std::optional<Key> Open(Hive hive, std::string_view path);

    std::optional<std::string> GetString(std::string_view name) const;
    std::optional<uint32_t> GetDword(std::string_view name) const;
    std::optional<std::vector<uint8_t>> GetBinary(std::string_view name) const;

    struct Value {
        std::string name;
        enum class Type { String, Dword, Binary } type = Type::String;
        std::string text;
        uint32_t dword = 0;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Value>& Values() const { return values_; }

private:
    const Value* Find(std::string_view name) const;
    std::vector<Value> values_;
};

// One key of a hive's text: its path without the hive name, and its values.
struct HiveKey {
    std::string path;
    std::vector<Key::Value> values;
};

// The keys of a hive file's text. Damaged lines are skipped. Names compare without regard to case: a
// key named twice is one key with the values of both, and of a value named twice the last line wins.
std::vector<HiveKey> ParseHiveText(std::string_view text);
// The text a hive file is written in; ParseHiveText reads it back to the same keys.
std::string FormatHiveText(const std::vector<HiveKey>& keys);

// Writes create the key when missing. They return false when the hive cannot be written.
bool SetString(Hive hive, std::string_view path, std::string_view name, std::string_view value);
bool SetDword(Hive hive, std::string_view path, std::string_view name, uint32_t value);
bool SetBinary(Hive hive, std::string_view path, std::string_view name, const std::vector<uint8_t>& value);
bool DeleteValue(Hive hive, std::string_view path, std::string_view name);
bool CreateKey(Hive hive, std::string_view path);

}  // namespace platform::registry
