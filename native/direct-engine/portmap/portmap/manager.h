// The port-mapping manager: one UDP mapping per session on a NAT gateway of
// the local network, renewed every half lease and deleted at Close.
//
// A manager makes at most one mapping in its life. States: idle (Map allowed)
// -> mapped (renewal task running) -> closed (terminal; everything but Close
// fails). A failed Map leaves it idle.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/context.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/netaddr.h"
#include "portmap/gateway/gateway.h"
#include "portmap/gateway/mapping.h"
#include "portmap/portmap/direct_port_mapper.h"
#include "portmap/portmap/gateway_knowledge.h"

namespace orbelune::portmap {

struct Config {
  std::shared_ptr<portmap::Gateway> Gateway;  // a fixed gateway to use alone
  DiscoverFunc Discover;                      // none: the built-in discovery
  // What the process has learnt of its gateways, shared by every session's
  // manager; when set it takes the place of Discover, and a mapping that
  // fails on one of its gateways is reported back to it.
  std::shared_ptr<GatewayKnowledge> Knowledge;
  GatewayFactory Factory;                     // builds a gateway for GatewayIP/LocalIP
  std::optional<platform::IPAddr> GatewayIP;
  std::optional<platform::IPAddr> LocalIP;
  std::chrono::nanoseconds Lease = kSessionLease;                    // asked of the gateway
  std::chrono::nanoseconds ControlTimeout = kSessionControlTimeout;  // per gateway operation
};

class Manager final : public DirectPortMapper {
 public:
  // Closes the manager (deleting its mapping) unless Close ran already.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Makes the one mapping of internalPort on the first gateway that takes it.
  // Errors: ErrMappedPortInvalid() for port 0 (checked first),
  // ErrPortMapperClosed(), ErrMappingAlreadyActive() (also when the manager
  // closed or gained a mapping during the gateway work), the error of gateway
  // selection unchanged, and otherwise the last gateway's error:
  // "native-direct: add %s UDP mapping: %w", "native-direct: %s gateway
  // returned invalid external port" or the error of externalAddress; with no
  // gateway of a supported type ErrNoSupportedGateway().
  //
  // With Knowledge, when every gateway it gave failed and it had learnt them
  // before this call, the gateways discovery learns now are tried too,
  // within the same ctx (the error is then the last gateway's of either
  // pass).
  platform::Result<Mapping> Map(const platform::Context& ctx, uint16_t internalPort) override;

  // Refreshes the active mapping (the renewal task's work). Errors:
  // ErrPortMapperClosed() (also when the state changed meanwhile),
  // ErrNoSupportedGateway() without an active mapping, the gateway's error
  // unchanged, ErrInvalidExternalPort(), the error of externalAddress.
  platform::Result<Mapping> Renew(const platform::Context& ctx);

  // Stops the renewal task, waits for it to end, then deletes the mapping
  // once under a fresh context; without one, it deletes the mapping of a
  // request whose answer never came in time (the gateway may hold it all
  // the same). Returns the deletion's error (the manager is closed all the
  // same); a second Close succeeds and does nothing.
  platform::Status Close() override;

  // The gateways Map tries, in order: the configured Gateway alone, else the
  // Factory's gateway when GatewayIP or LocalIP is set, else the ranked
  // result of Knowledge or of discovery. Errors of the factory, of
  // Knowledge and of discovery are returned unchanged; nothing usable gives
  // ErrNoSupportedGateway().
  platform::Result<GatewayList> selectGateways(const platform::Context& ctx) EXCLUDES(mu_);

 private:
  // The gateways to try, and where Knowledge gave them, which of its
  // discoveries learnt them.
  struct Selection {
    GatewayList gateways;
    std::shared_ptr<GatewayKnowledge> knowledge;  // null unless they came from Knowledge
    uint64_t round = 0;
    bool waited = false;  // that discovery ended during this call
  };
  platform::Result<Selection> select(const platform::Context& ctx) EXCLUDES(mu_);
  // Tries the selected gateways in order and keeps the first mapping made;
  // otherwise the last gateway's error.
  platform::Result<Mapping> mapOnFirst(const platform::Context& ctx, const Selection& selection,
                                       uint16_t internalPort) EXCLUDES(mu_);
  // Whether err says that a gateway failed to map, rather than that this
  // manager gave up (closed, mapped already) or had nothing to ask.
  static bool isGatewayFailure(const platform::Error& err);
  // Tells Knowledge that a renewal on the gateway it gave failed.
  void reportRenewalFailure(const platform::Error& err) EXCLUDES(mu_);

  friend std::shared_ptr<Manager> NewManager(Config config, std::shared_ptr<platform::Clock> clock);
  Manager(Config config, std::shared_ptr<platform::Clock> clock);

  // One attempt of Map on one gateway of the given protocol.
  platform::Result<Mapping> mapOnGateway(const platform::Context& ctx, const std::shared_ptr<Gateway>& gateway,
                                         std::string_view protocol, uint16_t internalPort);
  // After an add that ran out of time: records the mapping the gateway may
  // hold for Close to delete, or deletes it at once when Close has run.
  void keepUnanswered(const std::shared_ptr<Gateway>& gateway, std::string_view protocol, uint16_t internalPort)
      EXCLUDES(mu_);
  static bool validExternalPort(int port) { return port >= 1 && port <= 65535; }
  // Now plus the lease, in Unix ms.
  int64_t expiryFromNow() const;
  // Starts the renewal task unless one runs or nothing is mapped.
  void startRenewalLocked() REQUIRES(mu_);
  void renewalTask(platform::Context ctx, std::chrono::nanoseconds interval);
  // DeletePortMapping under a fresh context limited to timeout, so an ended
  // caller context never cuts a deletion short.
  static platform::Status deleteMapping(const std::shared_ptr<Gateway>& gateway, std::chrono::nanoseconds timeout,
                                        uint16_t internalPort);

  const std::shared_ptr<platform::Clock> clock_;  // expiry times and the wait between renewals
  const std::chrono::nanoseconds lease_;
  const std::chrono::nanoseconds timeout_;
  // Serialises Map calls, so that a Map that loses a race never deletes the
  // winner's mapping of the same internal port on the same gateway. Never
  // taken while mu_ is held.
  platform::Mutex mapMu_ ACQUIRED_BEFORE(mu_);
  platform::Mutex mu_;  // guards the fields below
  Config config_ GUARDED_BY(mu_);
  std::optional<Mapping> active_ GUARDED_BY(mu_);
  // The mapping Close deletes: active_'s, or one whose answer never came.
  std::optional<Mapping> cleanup_ GUARDED_BY(mu_);
  std::shared_ptr<Gateway> gateway_ GUARDED_BY(mu_);
  // The discovery of Knowledge that learnt gateway_; 0 when it did not come
  // from Knowledge.
  uint64_t gatewayRound_ GUARDED_BY(mu_) = 0;
  std::optional<platform::CancelFunc> cancel_ GUARDED_BY(mu_);  // set while the renewal task runs
  std::thread renewalThread_ GUARDED_BY(mu_);
  platform::Signal done_;  // raised by the renewal task as it ends; thread-safe itself
  bool closed_ GUARDED_BY(mu_) = false;
};

// A manager with the given configuration; no gateway is contacted. A Lease or
// ControlTimeout of zero or less is replaced by the session's value (120 s,
// 3 s). The clock is the system's unless a test passes its own.
std::shared_ptr<Manager> NewManager(Config config, std::shared_ptr<platform::Clock> clock = platform::SystemClock());

}  // namespace orbelune::portmap
