// Control lines from the host, from the reader to the handlers: framing
// (partial reads, over-long lines, a read error at the end), strict object
// parsing and every value decoder, then the whole conversation as the
// process runs it (hello, control loop, every command handler) with the
// events it writes. Must never crash.
//
// Input: [chunk][flags][bytes of standard input]
//   chunk: the source hands out 1 + chunk % 64 * 300 bytes per read, so that
//          lines straddle reads in every way;
//   flags: bits 0-5, when not 0, pad the first line with 16384 - 512 +
//          8 * bits spaces before its line feed, so that it lands on either
//          side of the 16384-byte bound; bit 6: every event write after the
//          first fails; bit 7: the input ends with a read error instead of
//          the end of input.
// The conversation runs with a fixed clock, no network interfaces (a start
// that passes every check finds no usable address and opens no session) and
// no name lookups.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/orbelune-direct/control_line.h"
#include "cmd/orbelune-direct/controller.h"
#include "cmd/orbelune-direct/messages.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"
#include "platform/clock.h"
#include "platform/resolver.h"
#include "wire/capability.h"
#include "wire/descriptor.h"

namespace {

using namespace orbelune;
namespace json = platform::json;

// The seed corpus holds start commands and descriptors that expire shortly
// after this instant.
constexpr int64_t kNow = 1'700'000'000'000;

void check(bool ok) {
  if (!ok) std::abort();
}

const platform::Error& errFuzzRead() {
  static const platform::Error& e = platform::Error::Fixed("fuzz: read failed");
  return e;
}

const platform::Error& errFuzzWrite() {
  static const platform::Error& e = platform::Error::Fixed("fuzz: write failed");
  return e;
}

// Unix time stands at kNow; nothing the conversation runs sleeps.
class FixedClock final : public platform::Clock {
 public:
  int64_t UnixMillis() override { return kNow; }
  platform::MonoTime Now() override { return platform::MonoTime{}; }
  bool Sleep(const platform::Context&, platform::MonoClock::duration) override { return false; }
};

class FuzzSource : public cmd::ByteSource {
 public:
  FuzzSource(std::string_view data, size_t chunk, bool failAtEnd) : data_(data), chunk_(chunk), failAtEnd_(failAtEnd) {}
  platform::Result<size_t> Read(std::span<char> into) override {
    if (at_ == data_.size() && failAtEnd_) return platform::Fail(errFuzzRead());
    const size_t n = std::min({chunk_, into.size(), data_.size() - at_});
    std::copy_n(data_.data() + at_, n, into.data());
    at_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t chunk_;
  bool failAtEnd_;
  size_t at_ = 0;
};

class FuzzSink : public cmd::ByteSink {
 public:
  explicit FuzzSink(bool failAfterFirst) : failAfterFirst_(failAfterFirst) {}
  platform::Status Write(std::string_view bytes) override {
    if (failAfterFirst_ && writes_ > 0) return platform::Fail(errFuzzWrite());
    ++writes_;
    out.append(bytes);
    return platform::Ok();
  }
  std::string out;

 private:
  bool failAfterFirst_;
  int writes_ = 0;
};

// Whatever is read must write back in canonical form, and that form must be
// stable.
void roundTrip(std::string_view text) {
  auto tree = json::Parse(text);
  if (!tree) return;
  auto once = json::Encode(*tree);
  if (!once) return;  // invalid UTF-8 inside strings is refused on output
  auto again = json::Parse(*once);
  check(again.has_value());
  auto twice = json::Encode(*again);
  check(twice.has_value() && *twice == *once);
}

void exerciseValue(std::string_view raw) {
  // A stored value is exactly one complete JSON value.
  check(json::Parse(raw).has_value());
  const std::string s = cmd::stringValue(raw);
  if (!raw.empty() && raw[0] == '"') check(json::DecodeString(raw).has_value());
  static_cast<void>(cmd::validToken(s));
  static_cast<void>(wire::validIdentifier(s));
  static_cast<void>(wire::decodeCapability(s));
  auto i = cmd::intValue(raw);
  auto u = cmd::uint64Value(raw);
  if (i && u && *i >= 0) check(static_cast<uint64_t>(*i) == *u);
  // A complete value cuts into the same elements without a second
  // tokenizer pass.
  auto elements = json::ReadArray(raw);
  auto cut = json::SplitArray(raw);
  check(elements.has_value() == cut.has_value());
  if (elements) check(*elements == *cut);
  static_cast<void>(json::ReadObject(raw));
  roundTrip(raw);
}

// The line layer alone, going on after every refused line to reach later
// ones. Returns the token of a valid hello on the first line, if any.
std::optional<std::string> readEveryLine(std::string_view input, size_t chunk, bool failAtEnd) {
  FuzzSource source(input, chunk, failAtEnd);
  cmd::BufferedReader reader(source);
  // Each call takes a line through its line feed, a full buffer or the
  // rest: this many calls read everything.
  const size_t calls = static_cast<size_t>(std::count(input.begin(), input.end(), '\n')) +
                       input.size() / cmd::BufferedReader::kSize + 2;
  std::optional<std::string> helloToken;
  std::string token(32, 'k');
  for (size_t n = 0; n < calls; ++n) {
    auto line = cmd::readLine(reader);
    if (!line) {
      const platform::Error& e = line.error();
      check(e == cmd::ErrEndOfInput() || e == cmd::ErrEmptyLine() || e == cmd::ErrLineExceedsBound() ||
            e == errFuzzRead());
      if (e == cmd::ErrEndOfInput() || e == errFuzzRead()) break;
      continue;
    }
    check(line->size() <= cmd::kLineBound && !line->empty());
    auto msg = cmd::parseObject(*line);
    if (!msg) continue;
    for (const auto& [name, raw] : *msg) {
      check(!name.empty());
      exerciseValue(raw);
    }
    if (n == 0 && cmd::validateHello(*msg)) {
      helloToken = cmd::stringValue(cmd::rawValue(*msg, "token"));
      token = *helloToken;
    }
    static_cast<void>(cmd::validEnvelope(*msg, token));
    static_cast<void>(cmd::exactKeys(*msg, {"v", "type", "token"}));
    roundTrip(*line);
  }
  return helloToken;
}

platform::Result<std::vector<platform::IPAddr>> noLookup(const std::string&) {
  return platform::Fail(platform::ErrNoSuchHost());
}

// The conversation as the process has it; checks every event written.
void converse(std::string_view input, size_t chunk, bool failAtEnd, bool failWrites,
              const std::optional<std::string>& helloToken) {
  FuzzSource source(input, chunk, failAtEnd);
  FuzzSink sink(failWrites);
  cmd::ControllerSeams seams;
  seams.interfaces = [] { return platform::Result<std::vector<platform::Interface>>(std::vector<platform::Interface>{}); };
  seams.lookup = noLookup;
  seams.clock = std::make_shared<FixedClock>();
  cmd::serve(source, sink, std::move(seams));

  // Nothing at all unless the first line is a valid hello; then the
  // acknowledgement first, and only whole events with the hello's token.
  check(helloToken.has_value() == !sink.out.empty());
  if (sink.out.empty()) return;
  check(sink.out.back() == '\n');
  std::string_view rest = sink.out;
  bool first = true;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    check(lf != std::string_view::npos && lf > 0 && lf <= cmd::kLineBound);
    const std::string_view event = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    auto msg = cmd::parseObject(event);
    check(msg.has_value());
    check(cmd::stringValue(cmd::rawValue(*msg, "token")) == *helloToken);
    const std::string type = cmd::stringValue(cmd::rawValue(*msg, "type"));
    check(first ? type == cmd::kHelloAckType : type == cmd::kStatusType || type == cmd::kPeerStatusType);
    first = false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = 1 + data[0] % 64 * 300;
  const uint8_t flags = data[1];
  std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  if (const size_t stretch = flags & 0x3f; stretch != 0) {
    const size_t lf = std::min(input.find('\n'), input.size());
    input.insert(lf, cmd::kLineBound - 512 + 8 * stretch, ' ');
  }
  const bool failWrites = (flags & 0x40) != 0;
  const bool failAtEnd = (flags & 0x80) != 0;

  const auto helloToken = readEveryLine(input, chunk, failAtEnd);
  converse(input, chunk, failAtEnd, failWrites, helloToken);
  return 0;
}
