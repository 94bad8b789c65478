// What a UPnP device sends back over HTTP: a description or a SOAP reply,
// read as the client reads it (status line, header fields, a body by
// Content-Length, chunked or up to the end), as a prefix still arriving and
// as a whole that the device has closed; the body of a complete reply then
// goes through the SOAP value reader. A complete reply has a status from 100
// to 599 and a body no longer than the input; a complete prefix stays
// complete, with the same reply, once the device closes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "portmap/discover_desktop/http_exchange.h"
#include "portmap/discover_desktop/upnp_soap.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orbelune::portmap;
  if (size > kMaxHttpReply) return 0;  // the exchange never reads more
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  HttpReply open;
  const HttpParse early = parseHttpReply(input, false, open);
  HttpReply closed;
  const HttpParse whole = parseHttpReply(input, true, closed);
  check(whole != HttpParse::kIncomplete);
  if (early == HttpParse::kComplete) {
    check(whole == HttpParse::kComplete && closed.status == open.status && closed.body == open.body);
  }
  if (whole == HttpParse::kComplete) {
    check(closed.status >= 100 && closed.status <= 599 && closed.body.size() <= input.size());
    // miniupnpc keeps names below 64 bytes and values below 128.
    for (const auto& [name, value] : parseSoapValues(closed.body)) check(name.size() < 64 && value.size() < 128);
  }
  return 0;
}
