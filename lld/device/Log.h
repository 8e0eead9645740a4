// The library's debug log "TLDrv.txt" in the SAVEPATH folder, its settings and the debug-dump helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Starts the log from the registry settings; nothing while it is started. Never throws.
void InitDebugLog() noexcept;
// Flushes and frees the writer. Level, folder and path stay, so later lines go to the plain append.
void TermDebugLog() noexcept;
// Frees the log's settings when the log is closed (the library's unload).
void LogReleaseState() noexcept;

// Writes one line when level is at most the configured level (and that is not 0). Callable from any
// thread at any time, also before InitDebugLog and after TermDebugLog. The line's length or 0.
int LogPrintf(uint32_t level, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));

// Registers a thread (its OsCurrentThreadId) so that its lines are indented by its slot. 1 or 0.
int LogAddThread(uint32_t threadId) noexcept;
int LogRemoveThread(uint32_t threadId) noexcept;

// Logs the bytes as lines of up to 16, "%04x : " and "%02x " each.
void LogHexDump(uint32_t level, const void* data, size_t length) noexcept;

// Debug dumps in the save folder. name is one file-name component (callers reduce outside text with
// platform::fs::SafeComponent); any other name is refused. The callers test the level.
void DeleteDumpFile(const char* name) noexcept;
void AppendDumpFile(const char* name, const void* data, size_t size) noexcept;

// Milliseconds of the monotonic clock.
double GetTimeMs() noexcept;

// The level in force (0 until InitDebugLog).
uint32_t GetDebugLevel() noexcept;
// The save folder as the registry names it, ending in "\" once the log was started.
std::string GetSaveFolder();
// The save folder as a POSIX path, for building file names of dumps.
std::string GetSaveFolderPath();

// Settings that tests shorten: the length of one of the nine intervals of the processor-clock
// measurement for the header, and the size of the writer's ring. Read at the next InitDebugLog.
void SetCpuClockCalibrationIntervalMs(uint32_t ms) noexcept;
void SetLogRingSize(size_t bytes) noexcept;
// Upper bound on the wait of TermDebugLog for threads that are inside the writer.
void SetLogTermWaitMs(uint32_t ms) noexcept;
