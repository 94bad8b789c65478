#include "cmd/orbelune-direct/control_line.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orbelune::cmd {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

const Error& ErrLineExceedsBound() {
  static const Error& e = Error::Fixed("line exceeds bound");
  return e;
}
const Error& ErrEmptyLine() {
  static const Error& e = Error::Fixed("empty line");
  return e;
}
const Error& ErrEndOfInput() {
  static const Error& e = Error::Fixed("end of input");
  return e;
}
const Error& ErrOutputBound() {
  static const Error& e = Error::Fixed("output bound");
  return e;
}

namespace {

Error errnoError(const char* what, int err) {
  char text[128];
  // GNU strerror_r: thread-safe, returns the message (not always in text).
  return Error::New(std::string(what) + ": " + strerror_r(err, text, sizeof text));
}

// A descriptor that the host left non-blocking answers EAGAIN; wait until it
// is ready instead of treating that as a failure.
bool waitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

Result<size_t> FdSource::Read(std::span<char> into) {
  for (;;) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0) return static_cast<size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && waitReady(fd_, POLLIN)) continue;
    return Fail(errnoError("read standard input", err));
  }
}

Status FdSink::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && waitReady(fd_, POLLOUT)) continue;
    return Fail(errnoError("write standard output", err));
  }
  return platform::Ok();
}

BufferedReader::Slice BufferedReader::readSlice() {
  size_t scanned = start_;
  for (;;) {
    if (const void* lf = std::memchr(buf_.data() + scanned, '\n', end_ - scanned)) {
      const size_t stop = static_cast<size_t>(static_cast<const char*>(lf) - buf_.data()) + 1;
      Slice slice{std::string_view(buf_.data() + start_, stop - start_), std::nullopt};
      start_ = stop;
      return slice;
    }
    scanned = end_;
    if (eof_ || err_) {
      Slice slice{std::string_view(buf_.data() + start_, end_ - start_), eof_ ? ErrEndOfInput() : *err_};
      start_ = end_;
      return slice;
    }
    if (end_ - start_ == kSize) {
      Slice slice{std::string_view(buf_.data(), kSize), std::nullopt};
      start_ = end_;
      return slice;
    }
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned -= start_;
      start_ = 0;
    }
    auto n = source_.Read(std::span<char>(buf_.data() + end_, kSize - end_));
    if (!n) {
      err_ = n.error();
    } else if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

Status BufferedWriter::Write(std::string_view bytes) {
  if (err_) return Fail(*err_);
  while (!bytes.empty()) {
    // Like any buffered writer, pass a large write straight through rather
    // than cutting it in pieces.
    if (used_ == 0 && bytes.size() >= kSize) {
      if (auto s = sink_.Write(bytes); !s) {
        err_ = s.error();
        return s;
      }
      return platform::Ok();
    }
    const size_t n = std::min(bytes.size(), kSize - used_);
    std::memcpy(buf_.data() + used_, bytes.data(), n);
    used_ += n;
    bytes.remove_prefix(n);
    if (used_ == kSize) {
      if (auto s = Flush(); !s) return s;
    }
  }
  return platform::Ok();
}

Status BufferedWriter::Flush() {
  if (err_) return Fail(*err_);
  if (used_ == 0) return platform::Ok();
  auto s = sink_.Write(std::string_view(buf_.data(), used_));
  used_ = 0;
  if (!s) err_ = s.error();
  return s;
}

Result<std::string> readLine(BufferedReader& in) {
  const BufferedReader::Slice slice = in.readSlice();
  // The bound is tested before the read's outcome, so an over-long line is
  // refused as such even when the input ends inside it.
  if (slice.bytes.size() > kLineBound) return Fail(ErrLineExceedsBound());
  if (slice.err && !(*slice.err == ErrEndOfInput())) return Fail(*slice.err);
  std::string_view line = slice.bytes;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return Fail(ErrEmptyLine());
  // A last line without a line feed may be cut short: never act on it.
  if (slice.err) return Fail(*slice.err);
  return std::string(line);
}

Status writeJSON(BufferedWriter& out, const platform::json::Object& event) {
  auto text = platform::json::Encode(event);
  if (!text || text->size() > kLineBound) return Fail(ErrOutputBound());
  text->push_back('\n');
  if (auto s = out.Write(*text); !s) return s;
  return out.Flush();
}

}  // namespace orbelune::cmd
