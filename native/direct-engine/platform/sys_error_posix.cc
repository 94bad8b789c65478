#include "platform/sys_error.h"

#include <cstring>
#include <string>

namespace orbelune::platform {

Error SysError(std::string_view op, int err) {
  // strerrordesc_np is thread-safe, unlike strerror.
  const char* desc = strerrordesc_np(err);
  return Error::New(std::string(op) + ": " + (desc != nullptr ? desc : "error " + std::to_string(err)));
}

}  // namespace orbelune::platform
