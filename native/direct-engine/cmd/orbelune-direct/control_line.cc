#include "cmd/orbelune-direct/control_line.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"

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

// The hand-over between the reading thread and Read.
struct ReaderThreadSource::State {
  explicit State(std::unique_ptr<ByteSource> s) : source(std::move(s)) {}

  // Read by the thread (or by Read itself when no thread started).
  const std::unique_ptr<ByteSource> source;
  bool direct = false;  // no thread: set before any Read

  // Guards the hand-over below.
  platform::Mutex mu;
  platform::CondVar changed;  // broadcast on every change below
  std::vector<char> pending GUARDED_BY(mu);  // the chunk read last
  size_t taken GUARDED_BY(mu) = 0;           // how much of it Read has handed on
  bool ended GUARDED_BY(mu) = false;         // the source ended, after pending
  std::optional<Error> err GUARDED_BY(mu);   // the source failed, after pending
  bool abandoned GUARDED_BY(mu) = false;     // the reader is gone: stop

  // Reads chunk after chunk, each handed over once the one before it is all
  // taken, until the source ends or fails or the reader is gone.
  void pump() EXCLUDES(mu) {
    std::vector<char> chunk(BufferedReader::kSize);
    for (;;) {
      auto n = source->Read(chunk);
      platform::MutexLock lock(mu);
      while (!abandoned && taken < pending.size()) changed.Wait(mu);
      if (abandoned) return;
      if (!n) {
        err = n.error();
      } else if (*n == 0) {
        ended = true;
      } else {
        pending.assign(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        taken = 0;
      }
      changed.Broadcast();
      if (ended || err) return;
    }
  }
};

ReaderThreadSource::ReaderThreadSource(std::unique_ptr<ByteSource> source)
    : state_(std::make_shared<State>(std::move(source))) {
  try {
    // Detached and holding the state: a read that never returns must not
    // hold up the reader's destruction or the process's exit.
    std::thread([state = state_] { state->pump(); }).detach();
  } catch (const std::system_error&) {
    state_->direct = true;
  }
}

ReaderThreadSource::~ReaderThreadSource() {
  platform::MutexLock lock(state_->mu);
  state_->abandoned = true;
  state_->changed.Broadcast();
}

Result<size_t> ReaderThreadSource::Read(std::span<char> into) {
  State& st = *state_;
  if (st.direct) return st.source->Read(into);
  if (into.empty()) return size_t{0};
  platform::MutexLock lock(st.mu);
  while (st.taken == st.pending.size() && !st.ended && !st.err) st.changed.Wait(st.mu);
  if (st.taken < st.pending.size()) {
    const size_t n = std::min(into.size(), st.pending.size() - st.taken);
    std::memcpy(into.data(), st.pending.data() + st.taken, n);
    st.taken += n;
    if (st.taken == st.pending.size()) st.changed.Broadcast();
    return n;
  }
  if (st.err) return Fail(*st.err);
  return size_t{0};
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
