// Unload of K410.so: what DllMain's process detach does on Windows.
#include "lld/api/DriverLifecycle.h"

namespace {

__attribute__((destructor)) void K410ProcessDetach() { K410OnProcessDetach(); }

}  // namespace
