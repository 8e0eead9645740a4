// Driver-wide state of K410 between TLInitializeDriver and TLTerminateDriver, and what the
// library does when the process unloads it.
#pragma once

#include <cstdint>

class CallerMemoryList;
class DeviceList;

// The driver's objects; null while the driver is not started.
DeviceList* DriverDeviceList();
CallerMemoryList* DriverCallerMemory();
bool DriverStarted();

// Ends a started driver; nothing when it is not started (a terminated driver logs nothing more).
void K410OnProcessDetach();
