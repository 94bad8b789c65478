#include "testing/relay_load.h"

#include <algorithm>
#include <utility>

#include "platform/clock.h"
#include "platform/random.h"
#include "testing/netns_socket.h"
#include "wire/probe.h"

namespace orbelune::cmd::lab {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
using platform::UDPAddr;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  (void)platform::RandomBytes(out);
  return out;
}

Result<RelayClient> openRelay(const testing::Netns& ns, const Event& loopback) {
  const LineMessage credentials = loopback.object("credentials");
  const LineMessage remote = loopback.object("selectedRemoteEndpoint");
  const auto server = UDPAddr::Parse(stringValue(rawValue(credentials, "address")) + ":" +
                                     std::string(rawValue(credentials, "port")));
  const auto peerIP = platform::IPAddr::Parse(stringValue(rawValue(remote, "address")));
  const auto peerPort = uint64Value(rawValue(remote, "port"));
  if (!server || !peerIP || !peerPort) return Fail(Error::New("unreadable loopback event: " + loopback.line));
  auto conn = testing::BindUDPInNetns(ns, UDPAddr{server->ip, 0}, server->ip.Is4() ? platform::BindFamily::kIPv4
                                                                                  : platform::BindFamily::kIPv6Only);
  if (!conn) return Fail(conn.error());
  RelayClient out;
  out.server = *server;
  out.peer = UDPAddr{*peerIP, static_cast<uint16_t>(*peerPort)};
  out.client = std::make_unique<testing::TurnClient>(std::shared_ptr<platform::PacketConn>(std::move(*conn)), *server,
                                                     stringValue(rawValue(credentials, "username")),
                                                     stringValue(rawValue(credentials, "password")));
  auto relayed = out.client->Allocate();
  if (!relayed) return Fail(Error::Wrap("allocate: %w", relayed.error()));
  out.relayed = *relayed;
  auto permission = out.client->CreatePermission(out.peer);
  if (!permission) return Fail(Error::Wrap("create permission: %w", permission.error()));
  if (!permission->isSuccess()) return Fail(Error::New("permission refused: " + std::to_string(permission->code)));
  return out;
}

Result<std::unique_ptr<WatchedSocket>> WatchedSocket::Bind(const testing::Netns& ns, const UDPAddr& addr, Seen seen) {
  auto socket = testing::BindUDPInNetns(ns, addr, addr.ip.Is4() ? platform::BindFamily::kIPv4
                                                                 : platform::BindFamily::kIPv6Only);
  if (!socket) return Fail(socket.error());
  std::unique_ptr<WatchedSocket> w(new WatchedSocket(std::move(*socket), std::move(seen)));
  w->reader_ = std::thread([self = w.get()] { self->read(); });
  return w;
}

void WatchedSocket::stop() {
  stopping_ = true;
  if (reader_.joinable()) reader_.join();
}

void WatchedSocket::read() {
  std::vector<uint8_t> buf(65536);
  while (!stopping_) {
    // Short reads, so that stop() is seen soon.
    (void)socket_->SetReadDeadline(platform::MonoClock::now() + Millis(50));
    auto got = socket_->ReadFrom(buf);
    if (got) seen_(std::span<const uint8_t>(buf.data(), got->n), got->source);
  }
}

Flood::Flood(std::vector<FloodSender> senders, std::vector<FloodKind> kinds, uint32_t maxRounds,
             std::chrono::microseconds pace)
    : senders_(std::move(senders)), kinds_(std::move(kinds)), maxRounds_(maxRounds), pace_(pace) {
  thread_ = std::thread([this] { run(); });
}

void Flood::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

long Flood::total() const {
  long n = 0;
  for (const auto& [kind, count] : sent_) n += count;
  return n;
}

std::string Flood::describe() const {
  std::string out = std::to_string(total()) + " datagrams in " + std::to_string(rounds_) + " rounds from " +
                    std::to_string(senders_.size()) + " sockets:";
  for (const auto& [kind, count] : sent_) out += " " + kind + " " + std::to_string(count) + ";";
  return out;
}

void Flood::run() {
  std::mt19937 rng(20240611);
  for (uint32_t round = 0; round < maxRounds_ && !stopping_; ++round) {
    if (senders_.empty()) break;
    const FloodRound r{round, round % senders_.size(), rng};
    const FloodSender& from = senders_[r.sender];
    for (const FloodKind& kind : kinds_) {
      if (round % kind.every != 0) continue;
      for (const auto& datagram : kind.make(r)) {
        if (from.socket->send(datagram, from.to)) ++sent_[kind.name];
      }
    }
    rounds_ = round + 1;
    std::this_thread::sleep_for(pace_);
  }
  finished_ = true;
}

EchoTally echoLoad(RelayClient& from, RelayClient& echoer, std::string_view tag, int count, int attempts) {
  EchoTally tally;
  // A late copy of an earlier message is one of ours; anything else, or
  // anything from another address than the other side's relay, is foreign.
  auto ours = [tag](const testing::TurnReceived& got, const RelayClient& sender) {
    return got.peer == sender.relayed && std::string_view(reinterpret_cast<const char*>(got.data.data()),
                                                          got.data.size()).starts_with(tag);
  };
  // Reads at `at` until `want` arrives (true), or the second is over.
  auto await = [&](RelayClient& at, const RelayClient& sender, const std::vector<uint8_t>& want) {
    const auto deadline = Clock::now() + Millis(1000);
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      auto got = at.client->Receive(left);
      if (!got) return false;
      if (!ours(*got, sender)) {
        ++tally.foreign;
        continue;
      }
      if (got->data == want) return true;
    }
  };
  for (int i = 0; i < count; ++i) {
    const std::string text = std::string(tag) + " #" + std::to_string(i);
    const std::vector<uint8_t> data(text.begin(), text.end());
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (attempt > 0) ++tally.resent;
      if (!from.client->SendIndication(from.peer, data)) continue;
      if (!await(echoer, from, data)) continue;
      if (!echoer.client->SendIndication(echoer.peer, data)) continue;
      if (await(from, echoer, data)) {
        ++tally.echoed;
        break;
      }
    }
  }
  return tally;
}

Status relayDatagram(RelayClient& from, RelayClient& to, const std::string& text) {
  const std::vector<uint8_t> data(text.begin(), text.end());
  if (auto st = from.client->SendIndication(from.peer, data); !st) return st;
  const auto deadline = Clock::now() + Millis(5000);
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    auto got = to.client->Receive(std::max(left, Millis(0)));
    if (!got) return Fail(Error::Wrap("\"" + text + "\" did not cross: %w", got.error()));
    // The peer's probe train may still have probes and replies on their
    // way when the relay takes over its socket; the relay delivers what the
    // peer sends, and a host's stack drops what it cannot read.
    if (wire::DecodeProbe(got->data, platform::UnixMillis())) continue;
    if (std::string(got->data.begin(), got->data.end()) == text) return platform::Ok();
    return Fail(Error::New("instead of \"" + text + "\", " + std::to_string(got->data.size()) + " bytes from " +
                           got->peer.String() + " arrived"));
  }
}

}  // namespace orbelune::cmd::lab
