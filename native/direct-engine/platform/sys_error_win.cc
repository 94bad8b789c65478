#include <windows.h>

#include <cstring>
#include <string>

#include "platform/sys_error.h"

namespace orbelune::platform {
namespace {

// FormatMessage's text in UTF-8 without its closing period and line end,
// in the language English if the system has it, or empty.
std::string formatMessage(unsigned long err) {
  wchar_t wide[512];
  DWORD n = 0;
  for (const DWORD lang : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, lang, wide,
                         static_cast<DWORD>(std::size(wide)), nullptr);
    if (n != 0) break;
  }
  while (n > 0 && (wide[n - 1] == L'\r' || wide[n - 1] == L'\n' || wide[n - 1] == L' ' || wide[n - 1] == L'.')) --n;
  if (n == 0) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

Error SysError(std::string_view op, int err) {
  // strerror_s writes into the caller's buffer, so threads do not share one.
  char desc[128];
  if (::strerror_s(desc, sizeof(desc), err) != 0 || desc[0] == '\0') {
    return Error::New(std::string(op) + ": error " + std::to_string(err));
  }
  return Error::New(std::string(op) + ": " + desc);
}

Error WinError(std::string_view op, unsigned long err) {
  std::string desc = formatMessage(err);
  if (desc.empty()) desc = "error " + std::to_string(err);
  return Error::New(std::string(op) + ": " + desc);
}

}  // namespace orbelune::platform
