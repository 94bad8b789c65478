// RapidJSON as the JSON reader and writer use it, and the input stream they
// share. Internal to the platform's JSON files.
#pragma once

// RapidJSON's assertions guard its own invariants; with outside input they must
// never end the process, so they are compiled out here. Only the JSON reader and
// writer include this header, and nothing else includes RapidJSON.
#define RAPIDJSON_ASSERT(x) static_cast<void>(0)
// RapidJSON 1.1.0 compares `stackTop_ + n` against the end of its internal
// stack before the stack's first allocation, i.e. it offsets a null pointer.
// The comparison then fails as intended and it allocates; the exemption from
// that one sanitizer check covers RapidJSON's own functions only.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

#include <cstddef>
#include <string_view>

namespace orbelune::platform::json::internal {

// An input stream over a byte range. Unlike rapidjson::StringStream it is not
// copied by the parser (no copy optimisation), so Tell() is exact while a
// handler runs, and it knows its length instead of stopping at a NUL byte.
// RapidJSON still reports '\0' at the end, which its grammar treats as the end
// of input; an embedded NUL therefore ends the text early and fails parsing.
class ByteStream {
 public:
  using Ch = char;
  explicit ByteStream(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}
  Ch Peek() const { return p_ < end_ ? *p_ : '\0'; }
  Ch Take() { return p_ < end_ ? *p_++ : '\0'; }
  size_t Tell() const { return static_cast<size_t>(p_ - begin_); }
  // Write side, unused by a non-destructive parse.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  const char* begin_;
  const char* p_;
  const char* end_;
};

}  // namespace orbelune::platform::json::internal
