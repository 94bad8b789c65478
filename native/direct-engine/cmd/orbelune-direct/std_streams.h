// The process's standard streams as the control channel uses them: file
// descriptors as byte source and sink, and the streams made ready once the
// environment gate has passed. One implementation per operating system.
#pragma once

#include <span>
#include <string_view>

#include "cmd/orbelune-direct/control_line.h"
#include "platform/error.h"

namespace orbelune::cmd {

// A file descriptor as source or sink (the process uses 0 and 1). Retries
// interrupted calls and waits on descriptors that were left non-blocking.
// Bytes pass unchanged on every system: no line-end translation, and a
// Ctrl-Z is data. Errors: "read standard input: ...", "write standard
// output: ...".
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  platform::Result<size_t> Read(std::span<char> into) override;

 private:
  int fd_;
};

class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  platform::Status Write(std::string_view bytes) override;

 private:
  int fd_;
};

struct StdStreams {
  ByteSource& in;
  ByteSink& out;
};

// Readies the standard streams once and returns them; they live until the
// process exits. A host that closes its end of standard output must not kill
// the process (no SIGPIPE: the failed write is an error value). Nothing of
// this process may reach standard error, yet some system libraries print
// their own diagnostics there (the UPnP client reports failed sends with
// perror): standard error is pointed at the null device, or closed when that
// cannot be opened. On Windows standard input and output are put in binary
// mode, and standard input is read on a thread of its own, since a pipe
// cannot be polled there.
StdStreams OpenStdStreams();

}  // namespace orbelune::cmd
