// A scripted STUN server (RFC 5389 Binding) on a UDP socket of its own. For
// every Binding request it receives it sends the scripted replies in order,
// each built for that request; it can report any mapped address. Runs its
// own reader task until destroyed.
#pragma once

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/netaddr.h"
#include "platform/udp_socket.h"

namespace orbelune::testing {

enum class STUNReply {
  kSuccess,           // Binding success response with XOR-MAPPED-ADDRESS
  kFromOtherSocket,   // that success, sent from a second socket (a stray source)
  kShort,             // that success cut to 19 bytes
  kBadCookie,         // that success with another magic cookie
  kBadLength,         // that success with a length field one word too long
  kWrongTransaction,  // that success for another transaction ID
  kErrorResponse,     // a Binding error response (400) for the request
  kNoMappedAddress,   // a Binding success response without XOR-MAPPED-ADDRESS
};

struct STUNResponderOptions {
  // Sent for every Binding request, in order; empty: the server stays silent.
  std::vector<STUNReply> replies = {STUNReply::kSuccess};
  // The address reported; the request's source when unset.
  std::optional<platform::UDPAddr> mapped;
  // Where to listen (port 0: system-chosen).
  platform::UDPAddr listen{platform::IPAddr::V4Loopback(), 0};
};

class STUNResponder {
 public:
  static platform::Result<std::unique_ptr<STUNResponder>> Start(STUNResponderOptions options);
  // Stops the reader task.
  ~STUNResponder();
  STUNResponder(const STUNResponder&) = delete;
  STUNResponder& operator=(const STUNResponder&) = delete;

  platform::UDPAddr Addr() const { return main_->LocalAddr(); }
  // Binding requests received so far.
  int Requests() const EXCLUDES(mu_);

 private:
  STUNResponder() = default;
  void serve();

  STUNResponderOptions options_;
  std::unique_ptr<platform::UDPSocket> main_;
  std::unique_ptr<platform::UDPSocket> other_;
  std::thread reader_;
  mutable platform::Mutex mu_;  // guards the count
  int requests_ GUARDED_BY(mu_) = 0;
};

}  // namespace orbelune::testing
