// The codec library's own debug log "LWJPGDebugLog.Log": settings, level filter and line writer.
#pragma once

#include <cstdint>

// Debug mask: bits 0..27 are the highest level written; bit 31 lets every line that also has bit 31
// through; bit 29 keeps the memory-usage list.
constexpr uint32_t JPG_DEBUG_ALWAYS = 0x80000000u;
constexpr uint32_t JPG_DEBUG_LEVEL_MASK = 0x0FFFFFFFu;
constexpr uint32_t JPG_DEBUG_MEMORY_USAGE = 0x20000000u;

// Mask 0 (nothing written); the folder stays as the driver set it.
void jpgSetDefaultDebugInfo();
void jpgSetDebugMask(uint32_t mask);
uint32_t jpgGetDebugMask();

// The folder the log is written to: the driver's save folder, as a POSIX path. Null or empty: nothing
// is written. A folder that anyone may write to is refused at each line. A new folder starts a new log
// (start line and size check again).
void jpgSetLogFolder(const char* folder);

// True when output buffers are to be zeroed and checked before they are written (low 16 mask bits > 8).
bool jpgDebugCheckBuffers();

// Writes one line; an empty file name is "LWJPGDebugLog.Log". Every call of the library passes an empty
// name and prefix, and a format that begins with "[%s:%d] %s" (source file, line, function).
void jpgDebugPrint(const char* fileName, uint32_t level, const char* prefix, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Base name of a source path, for the "[%s:%d] %s" head of a line.
constexpr const char* jpgSourceName(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') {
            name = p + 1;
        }
    }
    return name;
}

// The library's log call: level 1..9, always with bit 31; the format starts with "[%s:%d] %s".
#define JPG_LOG(level, format, ...) \
    jpgDebugPrint("", JPG_DEBUG_ALWAYS | (level), "", format, jpgSourceName(__FILE__), __LINE__, \
                  __func__ __VA_OPT__(, ) __VA_ARGS__)
