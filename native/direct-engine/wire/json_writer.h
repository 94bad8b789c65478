// Compact JSON objects whose members are written in the order they are added
// (the wire records keep their own field order), with string escaping done
// by the platform encoder so "<", ">" and "&" come out as \u003c, \u003e and
// \u0026.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace orbelune::wire {

class OrderedObjectWriter {
 public:
  OrderedObjectWriter() { out_.push_back('{'); }

  OrderedObjectWriter& addString(std::string_view name, std::string_view value);
  OrderedObjectWriter& addInt(std::string_view name, int64_t value);
  OrderedObjectWriter& addUint(std::string_view name, uint64_t value);
  // Already-encoded JSON (an array or object written by this writer).
  OrderedObjectWriter& addRaw(std::string_view name, std::string_view json);

  // The object text, or the first encoding error (a string that is not
  // valid UTF-8).
  platform::Result<std::string> finish() &&;

 private:
  void appendName(std::string_view name);

  std::string out_;
  platform::Status status_;
};

}  // namespace orbelune::wire
