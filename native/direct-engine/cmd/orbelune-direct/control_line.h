// Framing of the control channel: one JSON object per line, commands in on
// standard input, events out on standard output, each line at most 16384
// bytes. The buffers are fixed: a line that does not fit is refused, never
// grown into.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json_writer.h"

namespace orbelune::cmd {

// The longest accepted command line, line feed included, and the longest
// event text, line feed not included.
inline constexpr size_t kLineBound = 16384;

// Fixed errors of readLine and writeJSON.
const platform::Error& ErrLineExceedsBound();  // "line exceeds bound"
const platform::Error& ErrEmptyLine();         // "empty line"
const platform::Error& ErrEndOfInput();        // "end of input"
const platform::Error& ErrOutputBound();       // "output bound"

// Where command bytes come from, with read(2) semantics: the number of bytes
// read, 0 at the end of input, or an error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual platform::Result<size_t> Read(std::span<char> into) = 0;
};

// Where event bytes go: all of them, or an error.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual platform::Status Write(std::string_view bytes) = 0;
};

// Reads another source on a thread of its own and hands its bytes over in
// the order read, then its end of input or its error, as the source itself
// would. Standard input goes through it where a pipe cannot be polled
// (Windows). The thread reads at most one chunk ahead. When no thread can be
// started, Read reads the source itself. The thread owns the source: a
// destroyed reader leaves it to finish its last read (or to end with the
// process) and then stop.
class ReaderThreadSource : public ByteSource {
 public:
  explicit ReaderThreadSource(std::unique_ptr<ByteSource> source);
  ~ReaderThreadSource() override;
  ReaderThreadSource(const ReaderThreadSource&) = delete;
  ReaderThreadSource& operator=(const ReaderThreadSource&) = delete;

  platform::Result<size_t> Read(std::span<char> into) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The standard-input reader: a 16385-byte buffer, one byte more than the
// longest accepted line, so that an over-long line is seen as such.
class BufferedReader {
 public:
  static constexpr size_t kSize = kLineBound + 1;

  explicit BufferedReader(ByteSource& source) : source_(source) {}
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // The bytes up to and including the next line feed. Without a line feed:
  // the buffered rest together with the error that ended reading (end of
  // input or the source's error), or a full buffer with no error when the
  // line does not fit. The view is valid until the next call.
  struct Slice {
    std::string_view bytes;
    std::optional<platform::Error> err;
  };
  Slice readSlice();

 private:
  ByteSource& source_;
  std::array<char, kSize> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::optional<platform::Error> err_;  // sticky: the source failed
};

// The standard-output writer: a 16384-byte buffer. Once a write fails, every
// later call returns that error.
class BufferedWriter {
 public:
  static constexpr size_t kSize = kLineBound;

  explicit BufferedWriter(ByteSink& sink) : sink_(sink) {}
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  platform::Status Write(std::string_view bytes);
  platform::Status Flush();

 private:
  ByteSink& sink_;
  std::array<char, kSize> buf_;
  size_t used_ = 0;
  std::optional<platform::Error> err_;
};

// One command line without its terminator (one line feed, then one carriage
// return, are removed; nothing else). Errors, in the order they are tested:
// ErrLineExceedsBound() when more than 16384 bytes were read (even at the end
// of input), the source's error, ErrEmptyLine() when nothing remains (also at
// the end of input with nothing read), and ErrEndOfInput() when the input
// ended before a line feed: that last line must not be used.
platform::Result<std::string> readLine(BufferedReader& in);

// Encodes the event, and writes it with one line feed and flushes, so each
// event leaves at once. ErrOutputBound() when encoding fails or the text is
// longer than 16384 bytes: then nothing is written. A write or flush error is
// returned as it is.
platform::Status writeJSON(BufferedWriter& out, const platform::json::Object& event);

}  // namespace orbelune::cmd
