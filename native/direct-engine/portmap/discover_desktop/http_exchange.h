// One bounded HTTP/1.1 exchange with a UPnP device on the local network: a
// request on a fresh TCP connection ("Connection: close"), and a reply of at
// most kMaxHttpReply bytes, all within the caller's context. Everything runs
// on the caller's thread and the connection is closed on every way out, so
// nothing of an exchange outlives the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/netaddr.h"

namespace orbelune::portmap {

// A description or a SOAP reply fits easily; anything larger is refused
// before it is read further.
inline constexpr size_t kMaxHttpReply = 64 * 1024;

struct HttpReply {
  int status = 0;    // 100 to 599
  std::string body;  // decoded when chunked
};

enum class HttpParse { kIncomplete, kComplete, kMalformed };

// Reads a reply from the bytes received so far (at most kMaxHttpReply); eof
// says the peer has closed. kComplete fills out: the status line
// "HTTP/1.x NNN ..." and its header fields end with an empty line; the body
// is Content-Length bytes, or chunked (RFC 9112 section 7.1, trailer fields
// skipped), or everything up to eof. kMalformed for anything else, including
// a Content-Length beside Transfer-Encoding and a body that ends early.
HttpParse parseHttpReply(std::string_view bytes, bool eof, HttpReply& out);

// Connects to host:port, sends request and reads the reply. The context
// must carry a deadline or be cancelled by its owner: it bounds the connect,
// the send and the whole reply. Errors: ctx's error, ErrHttpReplyTooLarge(),
// ErrHttpMalformed(), "upnp: http %s: %s" for a socket failure.
platform::Result<HttpReply> httpExchange(const platform::Context& ctx, const platform::IPAddr& host, uint16_t port,
                                         std::string_view request);

const platform::Error& ErrHttpReplyTooLarge();  // "upnp: http reply larger than 65536 bytes"
const platform::Error& ErrHttpMalformed();      // "upnp: malformed http reply"

}  // namespace orbelune::portmap
