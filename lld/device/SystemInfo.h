// Facts about the running system: kernel version, memory figures, processor identity and clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The kernel release in the shape of a Windows version: "6.1.0-18-amd64" is 6.1 build 0, "-18-amd64".
struct KernelVersion {
    int major = 0;
    int minor = 0;
    int build = 0;
    std::string servicePack;
};

// Parses a release text "major.minor[.patch]rest"; a part that is missing is 0, rest is what follows.
KernelVersion ParseKernelRelease(std::string_view release);
// The running kernel's version; all zero and empty when it cannot be read.
KernelVersion QueryKernelVersion();

// Memory figures in bytes, in the meaning of a Windows memory status: physical memory, physical plus
// swap for the page file, the process's address space for the virtual figures.
struct MemoryStatus {
    uint32_t memoryLoad = 0;  // percent of physical memory in use
    uint64_t totalPhys = 0;
    uint64_t availPhys = 0;
    uint64_t totalPageFile = 0;
    uint64_t availPageFile = 0;
    uint64_t totalVirtual = 0;
    uint64_t availVirtual = 0;
    uint64_t availExtendedVirtual = 0;
};

MemoryStatus QueryMemoryStatus();

// The processor's brand string; empty when the processor does not report one.
std::string CpuBrandString();
// Family, model and stepping as bits 8-11, 4-7 and 0-3 of the first word of leaf 1.
void CpuSignature(int& family, int& model, int& stepping);
// The number of the first four processors of the system that are online (0 to 4).
int CpuCountOfFirstFour();
// Measures the time-stamp counter against the monotonic clock over nine intervals of intervalMs and
// returns the mean in MHz. Neither pins the thread nor raises its priority.
double CalibrateCpuClock(uint32_t intervalMs);
