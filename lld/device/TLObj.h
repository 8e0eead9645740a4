// The common root of the device objects (I/O object, scanner model, imprinter): the last error.
#pragma once

#include <cstdint>

class TLObj {
public:
    TLObj() = default;

    // The status code of the object's last failure; 0 = none. Callers read it after a false result.
    int32_t lLastError = 0;
};
