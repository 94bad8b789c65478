#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <memory>
#include <string>

#include "cmd/orbelune-direct/std_streams.h"
#include "platform/os_socket.h"

namespace orbelune::cmd {

using platform::Fail;

namespace {

// One call moves at most this much; a larger span takes several.
constexpr size_t kMaxTransfer = size_t{1} << 30;

platform::Error systemError(const char* what, DWORD err) {
  // The system's text of a Windows error code, as for a socket's.
  return platform::SocketError(what, static_cast<int>(err));
}

HANDLE handleOf(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// A pipe that the host left non-blocking (PIPE_NOWAIT) is made blocking, so a
// read or write waits for the other end rather than failing at once.
bool makeBlocking(HANDLE h) {
  DWORD mode = PIPE_WAIT;
  return ::SetNamedPipeHandleState(h, &mode, nullptr, nullptr) != 0;
}

void silenceStandardError() {
  const int fd = ::_open("NUL", _O_WRONLY | _O_NOINHERIT);
  if (fd < 0) {
    ::_close(2);
    return;
  }
  if (fd != 2) {
    ::_dup2(fd, 2);
    ::_close(fd);
  }
}

}  // namespace

platform::Result<size_t> FdSource::Read(std::span<char> into) {
  const HANDLE h = handleOf(fd_);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return Fail(systemError("read standard input", ERROR_INVALID_HANDLE));
  if (into.empty()) return size_t{0};
  const bool pipe = ::GetFileType(h) == FILE_TYPE_PIPE;
  for (;;) {
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min(into.size(), kMaxTransfer));
    // A read of nothing is the end of input, as for read(2) and the C
    // runtime: a file's end, and under Wine a pipe's. (Windows also passes a
    // writer's empty write on that way; the host writes whole lines only.)
    if (::ReadFile(h, into.data(), want, &got, nullptr)) return size_t{got};
    const DWORD err = ::GetLastError();
    if (err == ERROR_MORE_DATA) return size_t{got};     // part of a message; the rest comes next
    if (err == ERROR_BROKEN_PIPE) return size_t{0};     // the writer closed the pipe: end of input
    if (err == ERROR_NO_DATA && pipe && makeBlocking(h)) continue;
    return Fail(systemError("read standard input", err));
  }
}

platform::Status FdSink::Write(std::string_view bytes) {
  const HANDLE h = handleOf(fd_);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return Fail(systemError("write standard output", ERROR_INVALID_HANDLE));
  bool blocking = false;
  while (!bytes.empty()) {
    DWORD put = 0;
    const auto want = static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer));
    if (!::WriteFile(h, bytes.data(), want, &put, nullptr)) {
      return Fail(systemError("write standard output", ::GetLastError()));
    }
    if (put == 0) {
      // A full non-blocking pipe takes nothing: wait for room from now on.
      if (blocking || !makeBlocking(h)) return Fail(systemError("write standard output", ERROR_NO_DATA));
      blocking = true;
    }
    bytes.remove_prefix(put);
  }
  return platform::Ok();
}

StdStreams OpenStdStreams() {
  silenceStandardError();
  // The C runtime's descriptors carry bytes unchanged too, for whatever else
  // touches them.
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  // Static: session tasks that still run when the loop ends write through
  // them until the process exits.
  static FdSink out(1);
  static ReaderThreadSource in(std::make_unique<FdSource>(0));
  return {in, out};
}

}  // namespace orbelune::cmd
