// A scripted UDP server for client tests: it answers every datagram it
// receives with whatever the script returns, from its own address or from a
// second socket on another port of the same address (to play a foreign
// sender), and records what it received. Runs its own reader task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/netaddr.h"
#include "platform/udp_socket.h"

namespace orbelune::testing {

class UDPResponder {
 public:
  struct Reply {
    std::vector<uint8_t> bytes;
    bool fromOtherPort = false;
  };
  // request, its source -> the replies, in order.
  using Script = std::function<std::vector<Reply>(const std::vector<uint8_t>& request, const platform::UDPAddr& from)>;

  // Binds addr and, for foreign replies, the same address on port + 1.
  static platform::Result<std::unique_ptr<UDPResponder>> Start(const platform::UDPAddr& addr, Script script);
  // Stops the reader task.
  ~UDPResponder();
  UDPResponder(const UDPResponder&) = delete;
  UDPResponder& operator=(const UDPResponder&) = delete;

  // Every datagram received so far, in order.
  std::vector<std::vector<uint8_t>> Requests() const EXCLUDES(mu_);

 private:
  UDPResponder() = default;
  void serve();

  Script script_;
  std::unique_ptr<platform::UDPSocket> main_;
  std::unique_ptr<platform::UDPSocket> other_;
  std::thread reader_;
  mutable platform::Mutex mu_;  // guards the record
  std::vector<std::vector<uint8_t>> requests_ GUARDED_BY(mu_);
};

// UDPResponder::Start that records a test failure (and returns null) when
// the responder cannot start.
std::unique_ptr<UDPResponder> StartResponder(const platform::UDPAddr& addr, UDPResponder::Script script);

}  // namespace orbelune::testing
