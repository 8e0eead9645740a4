// A second process for the device-lock tests: takes a named lock, says so on stdout, holds it until
// stdin closes, then frees it. Arguments: the machine root, the lock name, the wait in ms.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/sync/NamedLock.h"

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    ::setenv("SCANDRV_ROOT", argv[1], 1);
    std::unique_ptr<platform::sync::NamedLock> lock = platform::sync::NamedLock::Open(argv[2]);
    if (!lock) {
        std::fputs("noopen\n", stdout);
        return 3;
    }
    if (!lock->Acquire(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)))) {
        std::fputs("busy\n", stdout);
        return 1;
    }
    std::fputs("held\n", stdout);
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    lock->Release();
    std::fputs("released\n", stdout);
    return 0;
}
