// Where a tool finds the machine root and the library K410.so: one rule for every tool.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tools {

struct DriverLocation {
    std::string root;       // the machine root, without a trailing '/'
    std::string library;    // the K410.so the tool loads
    std::string buildTree;  // the build folder the program was started from, empty when none
};

// What the rule is given: the environment's root, the program's own path, the library the user
// named (empty for none) and a test of whether a path exists.
struct DriverLocationInputs {
    const char* envRoot = nullptr;
    std::string_view programPath;
    std::string_view library;
    std::function<bool(const std::string&)> exists;
};

// The root is $SCANDRV_ROOT; else the root that a named library sits in
// (<root>/Windows/RUROZAZ/SCANDRV/K410/K410.so); else, for a program of a build tree
// (<build>/bin/<tool>), the root the build lays out beside it (<build>/root); else the current
// folder. The library is the named one, else the one below the root.
DriverLocation LocateDriver(const DriverLocationInputs& in);

// The rule applied to this process. It also sets SCANDRV_ROOT to the root found, so that the
// library and the tool's own registry reads use the same root.
DriverLocation LocateDriver(std::string_view library);

// One line that says why the library is not there and how to lay out the root.
std::string MissingLibraryHint(const DriverLocation& where);

}  // namespace tools
