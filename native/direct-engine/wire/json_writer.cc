#include "wire/json_writer.h"

#include "platform/json_writer.h"

namespace orbelune::wire {

namespace json = platform::json;

namespace {

bool needsEncoder(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return true;
  }
  return false;
}

}  // namespace

void OrderedObjectWriter::appendName(std::string_view name) {
  if (out_.size() > 1) out_.push_back(',');
  // Member names are our own constants: plain ASCII that needs no escaping.
  out_.append("\"").append(name).append("\":");
}

OrderedObjectWriter& OrderedObjectWriter::addString(std::string_view name, std::string_view value) {
  appendName(name);
  if (!needsEncoder(value)) {
    // Printable ASCII without quote, backslash or the HTML-sensitive
    // characters encodes as itself.
    out_.append("\"").append(value).append("\"");
    return *this;
  }
  auto encoded = json::Encode(json::Value::String(std::string(value)));
  if (!encoded) {
    if (status_) status_ = platform::Fail(encoded.error());
    return *this;
  }
  out_.append(*encoded);
  return *this;
}

OrderedObjectWriter& OrderedObjectWriter::addInt(std::string_view name, int64_t value) {
  appendName(name);
  out_.append(std::to_string(value));
  return *this;
}

OrderedObjectWriter& OrderedObjectWriter::addUint(std::string_view name, uint64_t value) {
  appendName(name);
  out_.append(std::to_string(value));
  return *this;
}

OrderedObjectWriter& OrderedObjectWriter::addRaw(std::string_view name, std::string_view json) {
  appendName(name);
  out_.append(json);
  return *this;
}

platform::Result<std::string> OrderedObjectWriter::finish() && {
  if (!status_) return platform::Fail(status_.error());
  out_.push_back('}');
  return std::move(out_);
}

}  // namespace orbelune::wire
