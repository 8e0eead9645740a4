// The machine root that stands in for the Windows directory tree, and the mapping of the
// system's Windows-style paths onto it.
#pragma once

#include <string>
#include <string_view>

namespace platform::root {

// The installed library's place below the root.
inline constexpr std::string_view kLibraryDir = "Windows/RUROZAZ/SCANDRV/K410";

// The machine root: $SCANDRV_ROOT, else derived from where K410.so is installed
// (<root>/Windows/RUROZAZ/SCANDRV/K410/K410.so), else the current folder. No trailing '/'.
std::string MachineRoot();

// Derives the root from a library path "<root>/Windows/RUROZAZ/SCANDRV/K410/K410.so";
// empty when the path does not end that way.
std::string RootFromLibraryPath(std::string_view libraryPath);

// <root>/Windows: what the system calls the Windows directory.
std::string WindowsDirectory();

// Maps a Windows-style path: '\' becomes '/', a drive prefix "X:\" becomes "<root>/X/",
// a POSIX absolute path stays as it is, anything else stays relative.
std::string MapPath(std::string_view path);

}  // namespace platform::root
