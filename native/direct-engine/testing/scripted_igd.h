// A scripted UPnP gateway for tests of the gateway search: it answers SSDP
// searches on a LAN address inside a namespace the test made and serves a
// root description and the WAN connection service's SOAP actions over
// HTTP, or misbehaves in one of the ways a hostile device on the local
// network would. Records every request it serves, in order. Also a plain
// TCP listener that only counts connections, to stand where a hostile
// answer points.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/netaddr.h"
#include "testing/netns.h"

namespace orbelune::testing {

// One entry of the IGD's port-mapping table.
struct ScriptedIgdEntry {
  int externalPort = 0;
  int internalPort = 0;
  std::string internalClient;
  std::string description;
  std::string lease;  // seconds as sent; "0" is permanent
  std::string protocol = "UDP";

  bool operator==(const ScriptedIgdEntry&) const = default;
};

struct ScriptedIgdOptions {
  enum class Mode {
    kServe,               // a well-behaved connected IGD (WANIPConnection:1)
    kDisconnected,        // GetStatusInfo says "Disconnected"
    kEndlessDescription,  // the description never ends (bounded: 512 MiB or until the reader leaves)
    kHoldAdd,             // AddPortMapping gets no answer until its connection closes
  };
  Mode mode = Mode::kServe;
  // The LOCATION of the SSDP answer; empty: the device's own description
  // URL. The description's control URL is relative, so it follows.
  std::string location{};
  std::string externalAddress = "203.0.113.1";
  // Refuse every finite lease with 725 OnlyPermanentLeasesSupported, as
  // some IGDv1 devices do.
  bool permanentOnly = false;
  // Answer SSDP searches (off for tests that give the client the control
  // URL themselves).
  bool answerSearches = true;
  // The table at the start.
  std::vector<ScriptedIgdEntry> entries{};
};

class ScriptedIgd {
 public:
  static constexpr uint16_t kHttpPort = 5000;

  // Answers searches sent to the SSDP group on lanAddress's interface and
  // serves HTTP on lanAddress:kHttpPort, inside ns. The control URL is
  // http://<lanAddress>:kHttpPort/ctl/IPConn.
  static platform::Result<std::unique_ptr<ScriptedIgd>> Start(const Netns& ns, const platform::IPAddr& lanAddress,
                                                              ScriptedIgdOptions options);
  ~ScriptedIgd();  // stops and joins every task
  ScriptedIgd(const ScriptedIgd&) = delete;
  ScriptedIgd& operator=(const ScriptedIgd&) = delete;

  // What it has served, in order: "search" per SSDP search answered, "GET
  // <path>", the SOAP action name per call ("AddPortMapping", ...), and
  // "closed AddPortMapping" when a held AddPortMapping's client closed its
  // connection.
  std::vector<std::string> Events() const EXCLUDES(mu_);
  // Waits (bounded by timeout) for an event; false when it did not come.
  bool AwaitEvent(const std::string& event, std::chrono::milliseconds timeout) const EXCLUDES(mu_);
  // Its port-mapping table now, in the order GetGenericPortMappingEntry
  // walks it.
  std::vector<ScriptedIgdEntry> Entries() const EXCLUDES(mu_);

 private:
  ScriptedIgd() = default;
  void answerSearches();
  void acceptConnections();
  void serveConnection(int fd);
  void record(std::string event) EXCLUDES(mu_);
  // Records a held mapping request's close, once, while it is still held.
  void recordHeldAddClosedLocked(int fd) REQUIRES(mu_);
  // Before another request is recorded: every held request whose client has
  // already closed its connection is recorded as closed first, so that the
  // record follows the order on the wire, not the order in which this
  // server's tasks happen to run.
  void recordClosedHeldAddsLocked() REQUIRES(mu_);

  ScriptedIgdOptions options_;
  platform::IPAddr lan_;
  int udp_ = -1;
  int listener_ = -1;
  int stop_ = -1;  // an eventfd that every task polls beside its socket
  std::atomic<bool> stopping_{false};
  std::thread searcher_;
  std::thread acceptor_;
  mutable platform::Mutex mu_;  // guards the record, the table and the connection tasks
  std::vector<std::string> events_ GUARDED_BY(mu_);
  std::vector<int> heldAdds_ GUARDED_BY(mu_);  // connections of held mapping requests
  std::vector<ScriptedIgdEntry> entries_ GUARDED_BY(mu_);
  std::vector<std::thread> connections_ GUARDED_BY(mu_);
};

// A TCP listener inside ns that accepts nothing: Connections() counts the
// connections that have arrived (completed or already closed by their
// client) without waiting.
class ConnectionCounter {
 public:
  static platform::Result<std::unique_ptr<ConnectionCounter>> Start(const Netns& ns, const platform::UDPAddr& addr);
  ~ConnectionCounter();
  ConnectionCounter(const ConnectionCounter&) = delete;
  ConnectionCounter& operator=(const ConnectionCounter&) = delete;
  int Connections();

 private:
  ConnectionCounter() = default;
  int fd_ = -1;
  int seen_ = 0;
};

}  // namespace orbelune::testing
