// The running server behind Server, shared with its threads so that a
// thread that outlives a Close called from inside it never touches freed
// state. Split by phase: server.cc (creation, listener loop, expiry,
// closing), requests.cc (authentication and the request methods),
// data_path.cc (Send indications, ChannelData and the relay threads).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "platform/stun/builder.h"
#include "platform/stun/channel_data.h"
#include "platform/stun/message.h"
#include "platform/turn/allocation.h"
#include "platform/turn/nonce.h"
#include "platform/turn/server.h"

namespace orbelune::platform::turn {

// Lifetimes with the defaults applied (see ServerConfig).
struct Lifetimes {
  MonoClock::duration allocationMax;
  MonoClock::duration allocationDefault;
  MonoClock::duration permission;
  MonoClock::duration channel;
  // How long a channel number and peer stay reserved after their binding
  // expired: 5 of a binding's 10 minutes in RFC 8656 section 12, so half.
  MonoClock::duration channelQuarantine;
};

struct UDPAddrHash {
  size_t operator()(const UDPAddr& a) const noexcept;
};

// The largest UDP payload; every slot of the listener's and the relays'
// batch reads holds one, so only a datagram nothing could carry is refused
// as truncated.
inline constexpr size_t kMaxDatagram = 65535;
inline constexpr size_t kMaxBatch = PacketConn::kMaxBatch;

// Comprehension-required attribute types this server understands. Not
// DONT-FRAGMENT: relay sockets cannot promise it, so it is refused as
// unknown (RFC 8656 section 7.2) and makes a Send indication go unsent.
bool isUnderstood(uint16_t type);

// One authenticated request on the listener thread.
struct Request {
  const stun::Message& msg;
  const UDPAddr& client;
  MonoTime now;
  const AuthGrant* auth = nullptr;  // set once authenticated
};

class ServerState : public std::enable_shared_from_this<ServerState> {
 public:
  ServerState(ServerConfig config, Lifetimes lifetimes, NonceSource nonces);

  void Start();
  Status Close() EXCLUDES(mu_);
  UDPAddr LocalAddr() const { return config_.listener.conn->LocalAddr(); }

 private:
  struct RelayTask {
    std::shared_ptr<Allocation> allocation;
    std::thread thread;
  };

  // server.cc: the listener thread, expiry and the allocation table.
  void listenLoop();
  // Handles a batch in order; requests see the datagrams before them
  // relayed, and the datagrams after them see their effect.
  void handleBatch(std::span<const ReadMessage> msgs, MonoTime now);
  void sweep(MonoTime now) EXCLUDES(mu_);
  std::shared_ptr<Allocation> findAllocation(const UDPAddr& client) EXCLUDES(mu_);
  // Adds the allocation and starts its relay thread; false after Close.
  bool addAllocation(const std::shared_ptr<Allocation>& a) EXCLUDES(mu_);
  // Removes the allocation (if it is still the table's) and closes its
  // relay socket, which ends its relay thread.
  void endAllocation(const std::shared_ptr<Allocation>& a) EXCLUDES(mu_);
  std::vector<RelayTask> takeExitedRelaysLocked() REQUIRES(mu_);
  // Keeps the listener's read deadline at or before every allocation's
  // expiry, so an expired allocation is swept before the next datagram is
  // handled. Listener thread only.
  void noteExpiry(MonoTime expires);

  // requests.cc
  void handleRequest(const stun::Message& m, const UDPAddr& source, MonoTime now);
  std::optional<AuthGrant> authenticate(const Request& r);
  void handleBinding(const Request& r);
  void handleAllocate(const Request& r);
  void handleRefresh(const Request& r);
  void handleCreatePermission(const Request& r);
  void handleChannelBind(const Request& r);
  // The caller's allocation, or an answered 437/441 and nullptr.
  std::shared_ptr<Allocation> ownedAllocation(const Request& r);
  stun::Builder startReply(const Request& r, stun::Class cls);
  void sendReply(const Request& r, stun::Builder& b);
  void replyError(const Request& r, int code);
  // 401 or 438 with REALM and a fresh NONCE, without integrity.
  void replyChallenge(const Request& r, int code);
  // Answers 420 listing the unknown comprehension-required attributes, if
  // there are any (RFC 8489 section 6.3.1); true when it answered.
  bool refuseUnknown(const Request& r);
  void replySuccessfulAllocate(const Request& r, const Allocation& a);

  uint16_t maxChannel() const {
    return config_.legacyChannelNumbers ? stun::kMaxLegacyChannel : stun::kMaxChannel;
  }

  // data_path.cc. The datagrams a client sends on its allocation are
  // relayed a run at a time: a run is what the client sent in a row within
  // one batch, and takes one allocation lookup, one allocation lock and one
  // batch write.
  void queueSend(const stun::Message& m, const UDPAddr& source, MonoTime now);
  void queueChannelData(std::span<const uint8_t> data, const UDPAddr& source, MonoTime now);
  void queueOutbound(const Outbound& o, const UDPAddr& source, MonoTime now);
  void flushOutbound(MonoTime now);
  void relayLoop(const std::shared_ptr<Allocation>& a);

  const ServerConfig config_;
  const Lifetimes lifetimes_;
  const NonceSource nonces_;

  // Used by the listener thread only: the batch read (kMaxBatch slots of
  // kMaxDatagram, touched only as far as datagrams fill them), the reply
  // buffer, and the client run being gathered.
  std::unique_ptr<uint8_t[]> in_;
  std::array<ReadMessage, kMaxBatch> inMsgs_;
  std::vector<uint8_t> out_;
  std::array<Outbound, kMaxBatch> run_;
  size_t runLength_ = 0;
  UDPAddr runClient_;
  std::array<WriteMessage, kMaxBatch> runOut_;
  std::optional<MonoTime> deadline_;  // the listener's read deadline as last set
  std::thread listener_;              // started by Start, joined by Close

  Mutex mu_;  // guards allocations_, relays_ and closed_
  std::unordered_map<UDPAddr, std::shared_ptr<Allocation>, UDPAddrHash> allocations_ GUARDED_BY(mu_);
  std::vector<RelayTask> relays_ GUARDED_BY(mu_);  // live and ended, until joined
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace orbelune::platform::turn
