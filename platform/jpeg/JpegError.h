// libjpeg error manager of the platform codec: no exit, errors leave through a jump and become codes.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

namespace platform::jpeg::detail {

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    int32_t forced;  // a code chosen by our own managers before they raise
    // Called for every warning with libjpeg's message code.
    void (*onWarning)(void* context, int msgCode);
    void* context;
};

// Installs the manager on a libjpeg object before its create call.
void InstallErrorManager(j_common_ptr cinfo, ErrorManager& err);

// Leaves the running libjpeg call with the given code.
[[noreturn]] void Raise(j_common_ptr cinfo, int32_t code);

// The code of the error that ended a libjpeg call. marker: the marker being read when it happened
// (0 when none or when compressing).
int32_t ErrorCode(const ErrorManager& err, int marker);

// True for the warnings with which libjpeg reports damaged data and goes on.
bool IsCorruptDataWarning(int msgCode);

}  // namespace platform::jpeg::detail
