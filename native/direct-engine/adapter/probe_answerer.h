// Probe requests after the hand-off. Once the engine has handed its socket
// over it reads nothing more, yet the peer may still be probing: the side
// that connects first would otherwise go deaf to the other side's requests,
// and that side would never connect. Until the relay allocation takes the
// socket over, this reader answers them; afterwards the relay answers them
// in line (DirectRelayGenerator).
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <thread>

#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/packet_conn.h"
#include "platform/turn/relay_generator.h"

namespace orbelune::adapter {

class ProbeAnswerer {
 public:
  // Reads `conn` on a thread of its own and hands every datagram to the
  // relay's inbound filter, which answers probe requests; everything else
  // is dropped, as a relay without an allocation would drop it. Fails only
  // when no thread can be started.
  static platform::Result<std::unique_ptr<ProbeAnswerer>> Start(std::shared_ptr<platform::PacketConn> conn,
                                                                platform::turn::InboundFilter filter);

  ~ProbeAnswerer() { Stop(); }
  ProbeAnswerer(const ProbeAnswerer&) = delete;
  ProbeAnswerer& operator=(const ProbeAnswerer&) = delete;

  // Ends the reads and waits for the thread, then clears the read deadline
  // it used to wake the thread, so the next reader starts clean (a closed
  // socket stays closed). Idempotent; any thread but the answerer's own.
  void Stop() EXCLUDES(mu_);

 private:
  ProbeAnswerer(std::shared_ptr<platform::PacketConn> conn, platform::turn::InboundFilter filter)
      : conn_(std::move(conn)), filter_(std::move(filter)) {}
  void run();

  const std::shared_ptr<platform::PacketConn> conn_;
  const platform::turn::InboundFilter filter_;
  // Set before the read deadline that wakes the thread, read before every
  // read: a read that starts after it sees the deadline and returns at once.
  std::atomic<bool> stopping_{false};
  platform::Mutex mu_;  // serialises Stop; guards thread_
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace orbelune::adapter
