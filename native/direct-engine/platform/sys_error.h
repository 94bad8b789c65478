// Errors of system calls. Internal to the platform library.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace orbelune::platform {

// "<op>: <the system's description of err>".
Error SysError(std::string_view op, int err);

}  // namespace orbelune::platform
