#include "wire/json_writer.h"

#include "platform/json.h"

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

void OrderedObjectWriter::name(std::string_view name) {
  if (out_.size() > 1) out_.push_back(',');
  // Member names are our own constants: plain ASCII that needs no escaping.
  out_.append("\"").append(name).append("\":");
}

OrderedObjectWriter& OrderedObjectWriter::String(std::string_view name, std::string_view value) {
  this->name(name);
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

OrderedObjectWriter& OrderedObjectWriter::Int(std::string_view name, int64_t value) {
  this->name(name);
  out_.append(std::to_string(value));
  return *this;
}

OrderedObjectWriter& OrderedObjectWriter::Uint(std::string_view name, uint64_t value) {
  this->name(name);
  out_.append(std::to_string(value));
  return *this;
}

OrderedObjectWriter& OrderedObjectWriter::Raw(std::string_view name, std::string_view json) {
  this->name(name);
  out_.append(json);
  return *this;
}

platform::Result<std::string> OrderedObjectWriter::Finish() && {
  if (!status_) return platform::Fail(status_.error());
  out_.push_back('}');
  return std::move(out_);
}

}  // namespace orbelune::wire
