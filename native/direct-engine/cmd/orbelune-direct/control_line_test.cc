#include "cmd/orbelune-direct/control_line.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "cmd/orbelune-direct/std_streams.h"

namespace orbelune::cmd {
namespace {

using platform::Error;
using platform::Result;
using platform::Status;
namespace json = platform::json;

// Hands out its bytes in chunks of a fixed size, then the end of input or an
// error.
class ChunkSource : public ByteSource {
 public:
  ChunkSource(std::string data, size_t chunk, std::optional<Error> failure = std::nullopt)
      : data_(std::move(data)), chunk_(chunk), failure_(std::move(failure)) {}
  Result<size_t> Read(std::span<char> into) override {
    if (at_ == data_.size()) {
      if (failure_) return platform::Fail(*failure_);
      return size_t{0};
    }
    const size_t n = std::min({chunk_, into.size(), data_.size() - at_});
    std::copy_n(data_.data() + at_, n, into.data());
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  std::optional<Error> failure_;
  size_t at_ = 0;
};

class RecordingSink : public ByteSink {
 public:
  Status Write(std::string_view bytes) override {
    if (failure) return platform::Fail(*failure);
    writes.emplace_back(bytes);
    return platform::Ok();
  }
  std::string all() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
  std::optional<Error> failure;
};

// One expected readLine outcome: a line, or an error by identity (nullptr
// means "the source's own error").
using Want = std::variant<std::string, const Error*>;

TEST(ReadLineTest, FramesAndBoundsLines) {
  const Error sourceFailure = Error::New("read standard input: broken");
  struct Case {
    const char* name;
    std::string input;
    bool failAtEnd;  // the source fails instead of reporting the end of input
    std::vector<Want> want;
  };
  const std::string a16382(16382, 'a'), a16383(16383, 'a'), a16384(16384, 'a'), a16385(16385, 'a');
  const Case cases[] = {
      {"one line", "abc\n", false, {"abc", &ErrEmptyLine()}},
      {"two lines", "a\nb\n", false, {"a", "b", &ErrEmptyLine()}},
      {"nothing at all", "", false, {&ErrEmptyLine()}},
      {"16383 bytes and LF", a16383 + "\n", false, {a16383}},
      {"16384 bytes and LF", a16384 + "\n", false, {&ErrLineExceedsBound()}},
      {"16382 bytes and CR LF", a16382 + "\r\n", false, {a16382}},
      {"16383 bytes and CR LF", a16383 + "\r\n", false, {&ErrLineExceedsBound()}},
      {"over-long line at the end of input", a16385, false, {&ErrLineExceedsBound()}},
      {"over-long line before a read error", a16385, true, {&ErrLineExceedsBound()}},
      {"a bounded line after a long one", a16383 + "\nxy\n", false, {a16383, "xy"}},
      {"two CRs keep one", "x\r\r\n", false, {"x\r"}},
      {"inner CR is kept", "a\rb\n", false, {"a\rb"}},
      {"LF only", "\n", false, {&ErrEmptyLine()}},
      {"CR LF only", "\r\n", false, {&ErrEmptyLine()}},
      {"CR only at the end", "\r", false, {&ErrEmptyLine()}},
      {"LF CR is a line and a fragment", "a\n\r", false, {"a", &ErrEmptyLine()}},
      {"last line without LF", "a\nlast", false, {"a", &ErrEndOfInput()}},
      {"16384 bytes without LF", a16384, false, {&ErrEndOfInput()}},
      {"read error after a line", "a\n", true, {"a", nullptr}},
      {"read error inside a line", "a\nbc", true, {"a", nullptr}},
  };
  // Read directly, and through a reader thread as standard input is on
  // Windows: the lines and errors are the same.
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
      for (const bool threaded : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk) + (threaded ? ", reader thread" : ""));
        auto chunks =
            std::make_unique<ChunkSource>(c.input, chunk, c.failAtEnd ? std::optional<Error>(sourceFailure) : std::nullopt);
        std::unique_ptr<ByteSource> source = std::move(chunks);
        if (threaded) source = std::make_unique<ReaderThreadSource>(std::move(source));
        BufferedReader reader(*source);
        for (const Want& want : c.want) {
          auto got = readLine(reader);
          if (const auto* line = std::get_if<std::string>(&want)) {
            ASSERT_TRUE(got.has_value()) << got.error().Message();
            EXPECT_EQ(*got, *line);
          } else {
            ASSERT_FALSE(got.has_value());
            const Error* wantErr = std::get<const Error*>(want);
            EXPECT_EQ(got.error(), wantErr ? *wantErr : sourceFailure) << got.error().Message();
          }
        }
      }
    }
  }
}

// A source whose first read blocks until it is released; it says when it
// has been destroyed.
class HeldSource : public ByteSource {
 public:
  struct Flags {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    bool destroyed = false;
  };
  explicit HeldSource(std::shared_ptr<Flags> flags) : flags_(std::move(flags)) {}
  ~HeldSource() override {
    std::lock_guard lock(flags_->mu);
    flags_->destroyed = true;
    flags_->cv.notify_all();
  }
  Result<size_t> Read(std::span<char> into) override {
    std::unique_lock lock(flags_->mu);
    flags_->cv.wait(lock, [&] { return flags_->released; });
    into[0] = 'x';
    return size_t{1};
  }

 private:
  std::shared_ptr<Flags> flags_;
};

TEST(ReaderThreadSourceTest, DestroyedWhileItsSourceBlocks) {
  auto flags = std::make_shared<HeldSource::Flags>();
  {
    // The reader goes while its thread is inside a read that has not
    // returned: neither the destruction nor the thread waits for it.
    ReaderThreadSource reader(std::make_unique<HeldSource>(flags));
  }
  std::unique_lock lock(flags->mu);
  EXPECT_FALSE(flags->destroyed);
  flags->released = true;
  flags->cv.notify_all();
  // Once that read returns, the thread stops and lets the source go.
  EXPECT_TRUE(flags->cv.wait_for(lock, std::chrono::seconds(60), [&] { return flags->destroyed; }));
}

json::Object eventWithText(size_t textLength) {
  // {"a":"..."} is 8 bytes around the text.
  json::Object event;
  event.Set("a", json::Value::String(std::string(textLength - 8, 'x')));
  return event;
}

TEST(WriteJSONTest, WritesWholeLinesWithinTheBound) {
  RecordingSink sink;
  BufferedWriter writer(sink);
  ASSERT_TRUE(writeJSON(writer, eventWithText(20)).has_value());
  ASSERT_TRUE(writeJSON(writer, eventWithText(kLineBound)).has_value());
  // Encoding failures and oversized events are refused whole.
  EXPECT_EQ(writeJSON(writer, eventWithText(kLineBound + 1)).error(), ErrOutputBound());
  json::Object bad;
  bad.Set("a", json::Value::String("\xff"));
  EXPECT_EQ(writeJSON(writer, bad).error(), ErrOutputBound());
  // Escapes count towards the bound: 2730 "<" become 16380 bytes.
  json::Object escaped;
  escaped.Set("a", json::Value::String(std::string(2730, '<')));
  EXPECT_EQ(writeJSON(writer, escaped).error(), ErrOutputBound());

  const std::string all = sink.all();
  ASSERT_EQ(all.size(), 21 + kLineBound + 1);
  EXPECT_EQ(all.substr(0, 21), R"({"a":"xxxxxxxxxxxx"})" "\n");
  EXPECT_EQ(all.back(), '\n');
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2);
  EXPECT_EQ(all.find('\r'), std::string::npos);
  // Each event left at once: the small one in one write, the largest one
  // (16385 bytes with its line feed) in one more.
  EXPECT_EQ(sink.writes.size(), 2u);
}

TEST(WriteJSONTest, WriteErrorsStick) {
  RecordingSink sink;
  BufferedWriter writer(sink);
  const Error broken = Error::New("write standard output: broken pipe");
  sink.failure = broken;
  EXPECT_EQ(writeJSON(writer, eventWithText(20)).error(), broken);
  sink.failure.reset();
  EXPECT_EQ(writeJSON(writer, eventWithText(20)).error(), broken);
  EXPECT_TRUE(sink.writes.empty());
}

// A pipe, non-blocking at both ends where the system has that (POSIX).
void openPipe(int p[2], bool nonBlocking) {
#ifdef _WIN32
  ASSERT_EQ(::_pipe(p, 65536, _O_BINARY | _O_NOINHERIT), 0);
#else
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)), 0);
#endif
}

void closeFd(int fd) {
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

TEST(FdStreamsTest, PipesBlockingAndNonBlocking) {
#ifndef _WIN32
  ::signal(SIGPIPE, SIG_IGN);
#endif
  int p[2];
  openPipe(p, true);
  // Far more than a pipe holds, so the non-blocking writer has to wait for
  // the reader; the reader's descriptor is non-blocking too.
  std::string payload;
  for (int i = 0; i < 20000; ++i) payload += "line " + std::to_string(i) + "\n";
  std::thread writer([&] {
    FdSink sink(p[1]);
    EXPECT_TRUE(sink.Write(payload).has_value());
    closeFd(p[1]);
  });
  FdSource source(p[0]);
  BufferedReader reader(source);
  int count = 0;
  for (;; ++count) {
    auto line = readLine(reader);
    if (!line) {
      EXPECT_EQ(line.error(), ErrEmptyLine());
      break;
    }
    ASSERT_EQ(*line, "line " + std::to_string(count));
  }
  writer.join();
  EXPECT_EQ(count, 20000);
  closeFd(p[0]);

  // A sink whose reader is gone fails with an error value.
  openPipe(p, false);
  closeFd(p[0]);
  FdSink sink(p[1]);
  auto s = sink.Write("x\n");
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find("write standard output"), std::string::npos);
  closeFd(p[1]);

  // A source that cannot be read fails with an error value too.
  FdSource bad(-1);
  BufferedReader badReader(bad);
  auto line = readLine(badReader);
  ASSERT_FALSE(line.has_value());
  EXPECT_NE(line.error().Message().find("read standard input"), std::string::npos);
}

TEST(FdStreamsTest, BytesPassUnchanged) {
  // Line ends and Ctrl-Z (the end of a text file on Windows) are data: the
  // bytes read are the bytes written, on every system.
  const std::string payload = "a\r\nb\n\x1a\nc\r\r\n\x1a";
  int p[2];
  openPipe(p, false);
  {
    FdSink sink(p[1]);
    ASSERT_TRUE(sink.Write(payload).has_value());
    closeFd(p[1]);
  }
  FdSource source(p[0]);
  std::string got;
  std::array<char, 64> buf;
  for (;;) {
    auto n = source.Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  closeFd(p[0]);
  EXPECT_EQ(got, payload);
}

}  // namespace
}  // namespace orbelune::cmd
