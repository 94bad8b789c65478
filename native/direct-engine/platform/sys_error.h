// Errors of system calls. Internal to the platform library.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace orbelune::platform {

// "<op>: <the system's description of err>", err an errno value.
Error SysError(std::string_view op, int err);

#ifdef _WIN32
// The same for a Windows error code (GetLastError, WSAGetLastError, an IP
// Helper result), described by FormatMessage.
Error WinError(std::string_view op, unsigned long err);
#endif

}  // namespace orbelune::platform
