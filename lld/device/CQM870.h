// The one scanner model of this system and its factory for the supported-device table.
#pragma once

#include <memory>

#include "lld/device/CScanner.h"

class CQM870 : public CScanner {
public:
    CQM870();

    // Valid, with the duplex block size the job stored.
    void GetDuplexBlockSize(bool* valid, uint32_t* lines) const override;
    uint32_t GetModelCode() const override;

private:
    void SetModelDefaults();
};

// The model row's factory; memory exhaustion is thrown.
std::unique_ptr<CScanner> CreateCQM870();
