// A compact TURN client for tests: one request at a time over any packet
// socket, the long-term credential dance, permissions, channels, Send
// indications and ChannelData, and the Data indications and ChannelData the
// server relays back. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/netaddr.h"
#include "platform/packet_conn.h"
#include "platform/stun/builder.h"
#include "platform/stun/integrity.h"
#include "platform/stun/message.h"

namespace orbelune::testing {

// No answer (or relayed datagram) arrived in time.
const platform::Error& ErrTurnTimeout();

// A response, owned: its bytes and what tests look at.
struct TurnResponse {
  std::vector<uint8_t> bytes;
  platform::stun::MessageType type;
  int code = 0;  // the ERROR-CODE of an error response, else 0

  bool isSuccess() const { return type.cls == platform::stun::Class::kSuccessResponse; }
  // Decodes the bytes again (they are known to decode).
  platform::stun::Message Message() const { return platform::stun::Message::Decode(bytes).value(); }
};

// A datagram the server relayed from a peer.
struct TurnReceived {
  std::optional<uint16_t> channel;  // ChannelData; else a Data indication
  platform::UDPAddr peer;           // from XOR-PEER-ADDRESS (Data indications)
  std::vector<uint8_t> data;
};

class TurnClient {
 public:
  struct CallOptions {
    bool authenticate = true;  // USERNAME, REALM, NONCE and MESSAGE-INTEGRITY
    bool fingerprint = false;
    std::optional<platform::stun::LongTermKey> key;  // instead of the password's
    std::chrono::milliseconds timeout{2000};
    std::optional<platform::stun::TransactionID> id;  // to retransmit a request

    CallOptions withoutAuth() const {
      CallOptions o = *this;
      o.authenticate = false;
      return o;
    }
    CallOptions withFingerprint() const {
      CallOptions o = *this;
      o.fingerprint = true;
      return o;
    }
    CallOptions withKey(const platform::stun::LongTermKey& k) const {
      CallOptions o = *this;
      o.key = k;
      return o;
    }
    CallOptions withID(const platform::stun::TransactionID& i) const {
      CallOptions o = *this;
      o.id = i;
      return o;
    }
  };
  using Fill = std::function<void(platform::stun::Builder&)>;

  TurnClient(std::shared_ptr<platform::PacketConn> conn, platform::UDPAddr server, std::string username,
             std::string password);

  // Sends one request of the method with the attributes fill adds, and
  // waits for the response with its transaction ID; datagrams relayed in
  // the meantime are kept for Receive.
  platform::Result<TurnResponse> Call(platform::stun::Method method, const Fill& fill, const CallOptions& options);
  platform::Result<TurnResponse> Call(platform::stun::Method method, const Fill& fill) {
    return Call(method, fill, CallOptions{});
  }
  // The two halves of Call, for a request that travels among other
  // datagrams: Post sends it and returns its transaction ID (the timeout
  // of the options is Await's to use); Await waits for the response.
  platform::Result<platform::stun::TransactionID> Post(platform::stun::Method method, const Fill& fill,
                                                       const CallOptions& options);
  platform::Result<TurnResponse> Await(const platform::stun::TransactionID& id, std::chrono::milliseconds timeout);

  // An unauthenticated Allocate whose 401 gives the realm and nonce.
  platform::Status Challenge();
  // Challenge if no nonce is known yet, then an authenticated Allocate for
  // a UDP relay; returns the relayed address.
  platform::Result<platform::UDPAddr> Allocate(const Fill& extra = nullptr);
  platform::Result<TurnResponse> Refresh(uint32_t lifetimeSeconds);
  platform::Result<TurnResponse> CreatePermission(const platform::UDPAddr& peer);
  platform::Result<TurnResponse> ChannelBind(uint16_t channel, const platform::UDPAddr& peer);

  platform::Status SendIndication(const platform::UDPAddr& peer, std::span<const uint8_t> data);
  platform::Status SendChannelData(uint16_t channel, std::span<const uint8_t> data);
  platform::Result<TurnReceived> Receive(std::chrono::milliseconds timeout);

  const std::string& Realm() const { return realm_; }
  const std::string& Nonce() const { return nonce_; }
  void SetNonce(std::string nonce) { nonce_ = std::move(nonce); }
  platform::PacketConn& Conn() { return *conn_; }

 private:
  // Keeps relayed datagrams; false for anything else.
  bool keepRelayed(std::span<const uint8_t> datagram);
  void learnChallenge(const TurnResponse& r);

  std::shared_ptr<platform::PacketConn> conn_;
  platform::UDPAddr server_;
  std::string username_;
  std::string password_;
  std::string realm_;
  std::string nonce_;
  std::deque<TurnReceived> relayed_;
  std::vector<uint8_t> buf_;
};

}  // namespace orbelune::testing
