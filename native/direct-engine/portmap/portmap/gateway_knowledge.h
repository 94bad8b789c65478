// What this process has learnt of the gateways on its network, shared by the
// port-mapping managers of all its sessions: which protocol answered at which
// gateway, or that none answered. Each session still makes, renews and
// deletes its own mapping; only the discovery result is shared, so that a
// session's mapping costs one exchange with a gateway already known and a
// known "none" costs nothing.
//
// The host starts the engine before its calls, so discovery starts at the
// hello (Refresh) and is usually over when the first session asks. It runs
// again when the network's view (NetworkView) is no longer the one it ran
// under, when a mapping on a learnt gateway failed, and when a session asks
// and what is known is kRelearnAfter old; in the last case sessions go on
// with what is known until the new result is in. A session that finds
// discovery running waits for what is left of it, within its own context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "portmap/gateway/gateway.h"
#include "portmap/gateway/mapping.h"
#include "portmap/portmap/network_view.h"

namespace orbelune::portmap {

// What is known is learnt again when a session asks this long after it was
// learnt: gateways come and go (a router's UPnP switched on) without any
// change this host could see.
inline constexpr auto kRelearnAfter = std::chrono::minutes(5);
// The bound of one discovery: a session's whole mapping budget, which is what
// a discovery had when each session ran its own.
inline constexpr auto kDiscoveryLimit = kSessionControlTimeout;
// How long Close waits for a cancelled discovery to end.
inline constexpr auto kCloseWait = std::chrono::seconds(2);

// Gateways() after Close(): "native-direct: gateway knowledge closed".
const platform::Error& ErrKnowledgeClosed();

class GatewayKnowledge final : public std::enable_shared_from_this<GatewayKnowledge> {
 public:
  struct Options {
    DiscoverFunc discover;                   // empty: the built-in discovery
    NetworkObserver observe;                 // empty: ObserveNetwork
    std::shared_ptr<platform::Clock> clock;  // null: the system's; ages what is known
  };

  // What one discovery learnt.
  struct Learnt {
    // The discovery's answer, unranked: the gateways that answered, or its
    // error (ErrNoSupportedGateway() when none answered).
    platform::Result<GatewayList> found;
    uint64_t round = 0;   // which discovery learnt it; for MappingFailed
    bool waited = false;  // this call waited for that discovery: nothing fresher exists
  };

  static std::shared_ptr<GatewayKnowledge> New(Options options = {});
  // Nothing runs any more by then: a running discovery holds the object.
  ~GatewayKnowledge();
  GatewayKnowledge(const GatewayKnowledge&) = delete;
  GatewayKnowledge& operator=(const GatewayKnowledge&) = delete;

  // Starts discovery unless what is known holds for the network as it is now
  // (and is younger than kRelearnAfter) or a discovery for it runs already.
  // Never waits for the network.
  void Refresh() EXCLUDES(mu_);

  // What is known for the network as it is now; when nothing of it holds,
  // the result of the discovery that runs for it (started here when none
  // does), waited for within ctx. Errors: ctx's own error when it ends
  // first, ErrKnowledgeClosed() after Close, ErrHelperTaskUnavailable() when
  // no discovery task can start.
  platform::Result<Learnt> Gateways(const platform::Context& ctx) EXCLUDES(mu_);

  // A mapping on a gateway that discovery `round` learnt has failed: unless a
  // later discovery has replaced that round, what it learnt is no longer
  // used, and discovery runs again at once.
  void MappingFailed(uint64_t round) EXCLUDES(mu_);

  // Ends a running discovery and waits for its task; from then on nothing
  // starts and Gateways fails. Idempotent, any thread.
  void Close() EXCLUDES(mu_);

 private:
  struct Known {
    platform::Result<GatewayList> found;
    NetworkView view;  // the network it was learnt on
    platform::MonoTime learntAt;
    uint64_t round = 0;
    bool failed = false;  // a mapping on its gateways failed
  };
  struct Running {
    uint64_t round = 0;
    NetworkView view;
    platform::CancelFunc cancel;
  };

  explicit GatewayKnowledge(Options options);

  // The known result when it holds for view, after starting a discovery
  // beside it when it is old; otherwise nothing.
  std::optional<Learnt> currentLocked(const NetworkView& view) REQUIRES(mu_);
  // The discovery that runs for view: the running one when it runs for view,
  // else a new one.
  platform::Result<uint64_t> roundForLocked(const NetworkView& view) REQUIRES(mu_);
  // Starts a discovery for view on a task of its own; one still running is
  // cancelled and its result will be dropped.
  platform::Result<uint64_t> startLocked(const NetworkView& view) REQUIRES(mu_);
  void discoveryTask(uint64_t round, NetworkView view, platform::Context ctx, platform::CancelFunc cancel)
      EXCLUDES(mu_);

  const DiscoverFunc discover_;
  const NetworkObserver observe_;
  const std::shared_ptr<platform::Clock> clock_;

  platform::Mutex mu_;       // guards everything below
  platform::CondVar changed_;  // broadcast when a discovery ends and at Close
  std::optional<Known> known_ GUARDED_BY(mu_);
  std::optional<Running> running_ GUARDED_BY(mu_);
  uint64_t lastRound_ GUARDED_BY(mu_) = 0;
  int liveTasks_ GUARDED_BY(mu_) = 0;  // discovery tasks not yet ended, the cancelled ones too
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace orbelune::portmap
