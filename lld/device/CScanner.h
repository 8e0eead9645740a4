// The base of the scanner models: what the device list needs to own one per device.
#pragma once

#include "lld/device/TLObj.h"

class CScanner : public TLObj {
public:
    CScanner() = default;
    virtual ~CScanner() = default;
    CScanner(const CScanner&) = delete;
    CScanner& operator=(const CScanner&) = delete;
};
