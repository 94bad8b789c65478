// Control lines from the host: framing, strict object parsing and every value
// decoder, with the invariants the control loop relies on. Must never crash.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/orbelune-direct/control_line.h"
#include "cmd/orbelune-direct/messages.h"
#include "platform/json.h"

namespace {

using namespace orbelune;
namespace json = platform::json;

// Hands out the input in chunks whose size the input's first byte chooses,
// so that lines straddle reads in every way.
class FuzzSource : public cmd::ByteSource {
 public:
  FuzzSource(const uint8_t* data, size_t size, size_t chunk)
      : data_(reinterpret_cast<const char*>(data)), size_(size), chunk_(chunk) {}
  platform::Result<size_t> Read(std::span<char> into) override {
    const size_t n = std::min({chunk_, into.size(), size_ - at_});
    std::copy_n(data_ + at_, n, into.data());
    at_ += n;
    return n;
  }

 private:
  const char* data_;
  size_t size_;
  size_t chunk_;
  size_t at_ = 0;
};

void check(bool ok) {
  if (!ok) std::abort();
}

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
  static_cast<void>(cmd::validID(s));
  static_cast<void>(cmd::validCapability(s));
  auto i = cmd::intValue(raw);
  auto u = cmd::uint64Value(raw);
  if (i && u && *i >= 0) check(static_cast<uint64_t>(*i) == *u);
  static_cast<void>(json::ReadArray(raw));
  static_cast<void>(json::ReadObject(raw));
  roundTrip(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64 * 300;
  FuzzSource source(data + 1, size - 1, chunk);
  cmd::BufferedReader reader(source);
  const std::string token(32, 'k');
  for (int lines = 0; lines < 4096; ++lines) {
    auto line = cmd::readLine(reader);
    if (!line) {
      if (line.error() == cmd::ErrEndOfInput()) break;
      // The control loop would stop here; keep going to reach later lines.
      continue;
    }
    check(line->size() <= cmd::kLineBound && !line->empty());
    auto msg = cmd::parseObject(*line);
    if (!msg) continue;
    for (const auto& [name, raw] : *msg) {
      check(!name.empty());
      exerciseValue(raw);
    }
    static_cast<void>(cmd::validEnvelope(*msg, token));
    static_cast<void>(cmd::validateHello(*msg));
    static_cast<void>(cmd::exactKeys(*msg, {"v", "type", "token"}));
    roundTrip(*line);
  }
  return 0;
}
