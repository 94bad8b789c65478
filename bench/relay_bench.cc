// Relay throughput and latency on loopback, side by side: the adapter's
// loopback TURN server, coturn's turnserver relaying the same client to the
// same sink, and a plain recvmmsg/sendmmsg UDP forwarder as the practical
// limit. Each relay runs in a process of its own pinned to CPU 1; the load
// (a batched sender, the sink and, for latency, the echo and the receiver)
// runs here on CPU 0. Every round is bounded in packets and time.
//
//   relay_bench [--rounds=5] [--packets=200000] [--latency-packets=5000]
//               [--realtime]
//
// Prints, per relay and per way (up: client to peer, ChannelData in; down:
// peer to client, ChannelData out), the median over the rounds and the
// spread (lowest-highest) of delivered packets per second with 200-byte
// payloads and of the relay's CPU time per delivered packet, the median
// loss; then the relay's resident memory and the median round trip at
// 10,000 packets per second; then the adapter's ratios against the other
// two.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/loopback_adapter.h"
#include "platform/context.h"
#include "platform/stun/channel_data.h"
#include "platform/udp_socket.h"
#include "testing/descriptors.h"
#include "testing/turn_client.h"
#include "wire/probe.h"

namespace orbelune::adapter {
namespace {

using namespace std::chrono_literals;
using platform::IPAddr;
using platform::MonoClock;
using platform::UDPAddr;

constexpr size_t kPayload = 200;
constexpr uint16_t kChannel = 0x4000;
constexpr int kBatch = 64;
constexpr auto kIdle = 300ms;  // a round ends this long after the last datagram
constexpr int kLatencyRate = 10'000;
constexpr const char* kCoturnUser = "bench";
constexpr const char* kCoturnPassword = "benchpassword";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
  std::exit(1);
}

// With --realtime every thread of the bench and of the relays runs under
// SCHED_FIFO, so that other work on a shared machine does not decide the
// figures (the kernel's real-time throttling still leaves it 5%). Every
// round is bounded, so this ends by itself.
bool realtime = false;

void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)sched_setaffinity(0, sizeof(set), &set);
  if (realtime) {
    sched_param p{};
    p.sched_priority = 10;
    (void)sched_setscheduler(0, SCHED_FIFO, &p);
  }
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now().time_since_epoch()).count();
}

// A raw loopback UDP socket; inherited across exec, so no CLOEXEC.
int rawSocket(UDPAddr* bound) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Room for bursts; past rmem_max where the bench may (as root).
  int big = 8 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) die("bind");
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *bound = UDPAddr{IPAddr::V4Loopback(), ntohs(a.sin_port)};
  return fd;
}

sockaddr_in toSockaddr(const UDPAddr& addr) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr, addr.ip.Unmap().Bytes().data(), 4);
  a.sin_port = htons(addr.port);
  return a;
}

// The client's raw socket as a packet socket, for the TURN dance before the
// load loops take the descriptor itself.
class RawConn final : public platform::PacketConn {
 public:
  explicit RawConn(int fd) : fd_(fd) {}
  platform::Result<platform::ReadResult> ReadFrom(std::span<uint8_t> buf) override {
    int timeout = -1;
    if (deadline_) {
      timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - MonoClock::now()).count()));
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout) <= 0) return platform::Fail(platform::ErrReadTimeout());
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return platform::Fail(platform::ErrReadTimeout());
    platform::ReadResult r;
    r.n = static_cast<size_t>(n);
    r.source = UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&from), len).value_or(UDPAddr{});
    return r;
  }
  platform::Status WriteTo(std::span<const uint8_t> data, const UDPAddr& dest) override {
    const sockaddr_in to = toSockaddr(dest);
    if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
      return platform::Fail("sendto");
    }
    return platform::Ok();
  }
  platform::Status SetReadDeadline(std::optional<platform::MonoTime> d) override {
    deadline_ = d;
    return platform::Ok();
  }
  UDPAddr LocalAddr() const override {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&a), len).value_or(UDPAddr{});
  }
  platform::Status Close() override { return platform::Ok(); }

 private:
  const int fd_;
  std::optional<platform::MonoTime> deadline_;
};

// --- The relays under test, each in its own process on CPU 1 ---

// The adapter: an engine whose probes the sink answers, then the adapter
// over its route. Prints "port username password" on `info`.
int runAdapterRelay(int sinkFd, int ctl, int info) {
  auto socket = platform::BindUDP(UDPAddr{IPAddr::V4Loopback(), 0}, platform::BindFamily::kIPv4);
  if (!socket) die("engine socket");
  std::shared_ptr<platform::UDPSocket> conn(std::move(*socket));
  sockaddr_in sinkAddr{};
  socklen_t len = sizeof(sinkAddr);
  ::getsockname(sinkFd, reinterpret_cast<sockaddr*>(&sinkAddr), &len);
  const UDPAddr sink{IPAddr::V4Loopback(), ntohs(sinkAddr.sin_port)};
  auto local = testing::MakeDescriptor(7, {testing::HostEndpoint(conn->LocalAddr())}, 115'000, "relay", "sink");
  auto remote = testing::MakeDescriptor(7, {testing::HostEndpoint(sink)}, 115'000, "sink", "relay");
  auto engine = engine::NewEngine(conn, local);
  if (!engine || !(*engine)->StartProbe(platform::UnixMillis(), remote)) die("engine");
  // The sink answers one request.
  std::array<uint8_t, 2048> buf;
  sockaddr_in from{};
  for (;;) {
    socklen_t fl = sizeof(from);
    const ssize_t n = ::recvfrom(sinkFd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) die("probe read");
    auto probe = wire::DecodeProbe(std::span<const uint8_t>(buf.data(), n), platform::UnixMillis());
    if (!probe || probe->Kind != wire::kProbeRequest) continue;
    // A request of the sink's own first: a response selects the route only
    // once its IP has shown the engine's capability.
    auto own = wire::newProbe(wire::kProbeRequest, 7, local.ExpiresAt, testing::CapabilityOf(local));
    auto ownBytes = own->MarshalBinary(platform::UnixMillis());
    ::sendto(sinkFd, ownBytes->data(), ownBytes->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    probe->Kind = wire::kProbeReply;
    probe->Capability = testing::CapabilityOf(remote);
    auto out = probe->MarshalBinary(platform::UnixMillis());
    ::sendto(sinkFd, out->data(), out->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    break;
  }
  ::close(sinkFd);
  auto [state, st] = (*engine)->WaitRoute(platform::Context::WithTimeout(platform::Context::Background(), 5s).first);
  if (!st) die("route: " + st.error().Message());
  auto adapter = NewLoopbackAdapter(*engine, "", "", "", 115s, state);
  if (!adapter) die("adapter: " + adapter.error().Message());
  const LoopbackCredentials c = (*adapter)->Credentials();
  const std::string line = std::to_string(c.Port) + " " + c.Username + " " + c.Password + "\n";
  (void)::write(info, line.data(), line.size());
  char b;
  while (::read(ctl, &b, 1) > 0) {
  }
  (void)(*adapter)->Close();
  return 0;
}

// The practical limit: batches in, batches out, client to sink and back.
int runForwarder(const UDPAddr& client, const UDPAddr& sink, int ctl, int info) {
  UDPAddr self;
  const int fd = rawSocket(&self);
  const std::string line = std::to_string(self.port) + "\n";
  (void)::write(info, line.data(), line.size());
  const sockaddr_in toClient = toSockaddr(client);
  const sockaddr_in toSink = toSockaddr(sink);
  std::vector<std::array<uint8_t, 2048>> bufs(kBatch);
  std::array<mmsghdr, kBatch> in{}, out{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_in, kBatch> src{};
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {ctl, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return 0;
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      in[i] = {};
      in[i].msg_hdr.msg_iov = &iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
      in[i].msg_hdr.msg_name = &src[i];
      in[i].msg_hdr.msg_namelen = sizeof(src[i]);
    }
    const int n = ::recvmmsg(fd, in.data(), kBatch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; ++i) {
      iov[i].iov_len = in[i].msg_len;
      out[i] = {};
      out[i].msg_hdr.msg_iov = &iov[i];
      out[i].msg_hdr.msg_iovlen = 1;
      const bool fromSink = src[i].sin_port == toSink.sin_port;
      out[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(fromSink ? &toClient : &toSink);
      out[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    if (n > 0) (void)::sendmmsg(fd, out.data(), n, 0);
  }
}

// --- The load, here on CPU 0 ---

enum class Kind { kAdapter, kCoturn, kForwarder };

const char* nameOf(Kind k) {
  switch (k) {
    case Kind::kAdapter: return "adapter";
    case Kind::kCoturn: return "coturn";
    default: return "forwarder";
  }
}

struct Relay {
  pid_t pid = -1;
  int ctl = -1;
  UDPAddr target;                                // where the client sends
  UDPAddr relayed;                               // where the sink sends
  std::unique_ptr<testing::TurnClient> turn;     // for TURN relays
  std::shared_ptr<platform::PacketConn> client;  // the TURN dance
  int clientFd = -1;                              // the load
  int sink = -1;
  UDPAddr sinkAddr;
};

// Client to peer, and peer to client.
enum class Way { kUp, kDown };
constexpr Way kWays[] = {Way::kUp, Way::kDown};

struct Round {
  double pps = 0;
  double loss = 0;
  double cpuNanosPerPacket = 0;
};

std::string readLine(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s.push_back(c);
  return s;
}

// utime + stime of a process, in nanoseconds.
int64_t cpuNanos(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(content.substr(content.rfind(')') + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return (utime + stime) * (1'000'000'000 / ::sysconf(_SC_CLK_TCK));
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

bool isTurn(const Relay& r) { return r.turn != nullptr; }

Relay startRelay(Kind kind, const char* self) {
  Relay r;
  UDPAddr clientAddr;
  r.clientFd = rawSocket(&clientAddr);
  r.client = std::make_shared<RawConn>(r.clientFd);
  r.sink = rawSocket(&r.sinkAddr);
  int ctl[2], info[2];
  if (::pipe(ctl) != 0 || ::pipe(info) != 0) die("pipe");
  uint16_t coturnPort = 0;
  if (kind == Kind::kCoturn) {
    UDPAddr probe;
    const int fd = rawSocket(&probe);
    coturnPort = probe.port;
    ::close(fd);
  }
  r.pid = ::fork();
  if (r.pid < 0) die("fork");
  if (r.pid == 0) {
    pinTo(1);
    ::close(ctl[1]);
    ::close(info[0]);
    if (kind == Kind::kCoturn) {
      ::close(r.sink);
      const std::string port = std::to_string(coturnPort);
      const std::string user = std::string(kCoturnUser) + ":" + kCoturnPassword;
      ::execlp("turnserver", "turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp", "--no-tcp-relay",
               "-L", "127.0.0.1", "-E", "127.0.0.1", "-p", port.c_str(), "--min-port", "49200", "--max-port", "49400",
               "-a", "-u", user.c_str(), "-r", "bench-realm", "--allow-loopback-peers", "--no-stdout-log",
               "--log-file=/dev/null", "--userdb=/tmp/orbelune_relay_bench_turndb", "-m", "1",
               static_cast<char*>(nullptr));
      _exit(127);
    }
    // pinTo above already set the policy, which exec keeps.
    const std::string mode = kind == Kind::kAdapter ? "--serve-adapter" : "--serve-forwarder";
    const std::string args = std::to_string(r.sink) + "," + std::to_string(ctl[0]) + "," + std::to_string(info[1]) +
                             "," + std::to_string(r.client->LocalAddr().port) + "," + std::to_string(r.sinkAddr.port);
    ::execl(self, self, mode.c_str(), args.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(ctl[0]);
  ::close(info[1]);
  r.ctl = ctl[1];
  if (kind == Kind::kCoturn) {
    r.target = UDPAddr{IPAddr::V4Loopback(), coturnPort};
    r.turn = std::make_unique<testing::TurnClient>(r.client, r.target, kCoturnUser, kCoturnPassword);
    // Ready once it answers a Binding request.
    testing::TurnClient::CallOptions quick;
    quick.authenticate = false;
    quick.timeout = 100ms;
    bool up = false;
    for (int i = 0; i < 50 && !up; ++i) up = r.turn->Call(platform::stun::Method::kBinding, nullptr, quick).has_value();
    if (!up) die("turnserver did not start");
  } else {
    std::istringstream line(readLine(info[0]));
    int port = 0;
    std::string user, pass;
    line >> port >> user >> pass;
    if (port == 0) die(std::string(nameOf(kind)) + " did not start");
    r.target = UDPAddr{IPAddr::V4Loopback(), static_cast<uint16_t>(port)};
    if (kind == Kind::kAdapter) r.turn = std::make_unique<testing::TurnClient>(r.client, r.target, user, pass);
  }
  ::close(info[0]);
  r.relayed = r.target;  // the forwarder takes the sink's datagrams where it takes the client's
  if (r.turn) {
    auto relayed = r.turn->Allocate();
    if (!relayed) die(std::string(nameOf(kind)) + " allocate: " + relayed.error().Message());
    r.relayed = *relayed;
    auto bound = r.turn->ChannelBind(kChannel, r.sinkAddr);
    if (!bound || !bound->isSuccess()) die(std::string(nameOf(kind)) + " channel bind");
  }
  return r;
}

void stopRelay(Relay& r) {
  ::close(r.ctl);
  if (r.turn && r.pid > 0) {
    // turnserver does not watch the pipe.
    ::kill(r.pid, SIGTERM);
  }
  int st;
  ::waitpid(r.pid, &st, 0);
  ::close(r.sink);
  ::close(r.clientFd);
}

// One datagram as its sender sends it: [ChannelData header] run, seq, time.
size_t frame(bool channel, uint8_t* out, uint32_t run, uint32_t seq) {
  size_t off = 0;
  if (channel) {
    platform::stun::WriteChannelDataHeader(std::span<uint8_t>(out, 4 + kPayload), kChannel, kPayload);
    off = 4;
  }
  std::memset(out + off, 0xab, kPayload);
  std::memcpy(out + off, &run, 4);
  std::memcpy(out + off + 4, &seq, 4);
  const int64_t t = nowNanos();
  std::memcpy(out + off + 8, &t, 8);
  return off + kPayload;
}

// A non-blocking batch of datagrams on a raw socket: the load never sleeps
// in the kernel, so the relay's sends never have to wake it (on a virtual
// machine such a wake-up costs more than the datagram itself).
struct Batch {
  std::vector<std::array<uint8_t, 2048>> bufs = std::vector<std::array<uint8_t, 2048>>(kBatch);
  std::array<mmsghdr, kBatch> hdr{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> src{};

  int read(int fd) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      hdr[i] = {};
      hdr[i].msg_hdr.msg_iov = &iov[i];
      hdr[i].msg_hdr.msg_iovlen = 1;
      hdr[i].msg_hdr.msg_name = &src[i];
      hdr[i].msg_hdr.msg_namelen = sizeof(src[i]);
    }
    const int n = ::recvmmsg(fd, hdr.data(), kBatch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; ++i) iov[i].iov_len = hdr[i].msg_len;
    return std::max(n, 0);
  }
  // Sends the n datagrams just read back to where they came from.
  void echo(int fd, int n) {
    if (n > 0) (void)::sendmmsg(fd, hdr.data(), n, 0);
  }
  bool isRun(int i, uint32_t runID, size_t offset) const {
    uint32_t id;
    std::memcpy(&id, bufs[i].data() + offset, 4);
    return hdr[i].msg_len == offset + kPayload && id == runID;
  }
};

// One way through a relay: who sends where, who receives, and the
// ChannelData header on each side.
struct Flow {
  int from;
  sockaddr_in to;
  int receiver;
  bool channelOut;    // the sender frames ChannelData
  size_t headerIn;    // the receiver gets a ChannelData header
};

Flow flowOf(const Relay& r, Way way) {
  if (way == Way::kUp) return Flow{r.clientFd, toSockaddr(r.target), r.sink, isTurn(r), 0};
  return Flow{r.sink, toSockaddr(r.relayed), r.clientFd, false, isTurn(r) ? size_t{4} : 0};
}

// Sends `packets` datagrams in batches one way and counts what arrives, in
// one loop: sending and draining alternate, so neither waits on the other.
Round throughputRound(Relay& r, Way way, uint32_t runID, int packets) {
  const Flow flow = flowOf(r, way);
  std::vector<std::array<uint8_t, 4 + kPayload>> out(kBatch);
  std::array<mmsghdr, kBatch> hdr{};
  std::array<iovec, kBatch> iov{};
  Batch in;
  uint64_t received = 0;
  int64_t last = 0;
  auto drain = [&] {
    const int n = in.read(flow.receiver);
    for (int i = 0; i < n; ++i) received += in.isRun(i, runID, flow.headerIn) ? 1 : 0;
    if (n > 0) last = nowNanos();
    return n;
  };
  const int64_t cpu0 = cpuNanos(r.pid);
  const int64_t start = nowNanos();
  for (int sent = 0; sent < packets;) {
    const int n = std::min(kBatch, packets - sent);
    for (int i = 0; i < n; ++i) {
      const size_t len = frame(flow.channelOut, out[i].data(), runID, static_cast<uint32_t>(sent + i));
      iov[i] = {out[i].data(), len};
      hdr[i] = {};
      hdr[i].msg_hdr.msg_iov = &iov[i];
      hdr[i].msg_hdr.msg_iovlen = 1;
      hdr[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&flow.to);
      hdr[i].msg_hdr.msg_namelen = sizeof(flow.to);
    }
    const int w = ::sendmmsg(flow.from, hdr.data(), n, 0);
    sent += std::max(w, 0);
    while (drain() == kBatch) {
    }
  }
  for (int64_t idle = nowNanos(); nowNanos() - idle < std::chrono::nanoseconds(kIdle).count();) {
    if (drain() > 0) idle = nowNanos();
  }
  const int64_t cpu = cpuNanos(r.pid) - cpu0;
  Round res;
  const double secs = static_cast<double>(last - start) / 1e9;
  res.pps = secs > 0 ? static_cast<double>(received) / secs : 0;
  res.loss = 1.0 - static_cast<double>(received) / packets;
  res.cpuNanosPerPacket = received > 0 ? static_cast<double>(cpu) / static_cast<double>(received) : 0;
  return res;
}

// Sends at kLatencyRate; the sink echoes through the relay and the client
// takes the echoes, all in one polling loop. Returns the median round trip.
double latencyRound(Relay& r, uint32_t runID, int packets) {
  const sockaddr_in target = toSockaddr(r.target);
  const size_t offset = isTurn(r) ? 4 : 0;
  std::vector<double> rtts;
  rtts.reserve(packets);
  Batch sinkIn, clientIn;
  std::array<uint8_t, 4 + kPayload> buf;
  const int64_t gap = 1'000'000'000 / kLatencyRate;
  const int64_t start = nowNanos();
  int sent = 0;
  int64_t idle = 0;
  for (;;) {
    const int64_t now = nowNanos();
    if (sent < packets && now >= start + sent * gap) {
      const size_t len = frame(isTurn(r), buf.data(), runID, static_cast<uint32_t>(sent));
      (void)::sendto(r.clientFd, buf.data(), len, 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
      ++sent;
    }
    const int echoed = sinkIn.read(r.sink);
    sinkIn.echo(r.sink, echoed);
    const int back = clientIn.read(r.clientFd);
    const int64_t at = nowNanos();
    for (int i = 0; i < back; ++i) {
      if (!clientIn.isRun(i, runID, offset)) continue;
      int64_t sentAt;
      std::memcpy(&sentAt, clientIn.bufs[i].data() + offset + 8, 8);
      rtts.push_back(static_cast<double>(at - sentAt) / 1e3);
    }
    if (sent < packets || static_cast<int>(rtts.size()) >= packets) {
      if (sent >= packets) break;
      continue;
    }
    // Everything sent: wait out the stragglers, bounded.
    if (echoed + back > 0 || idle == 0) idle = at;
    if (at - idle > std::chrono::nanoseconds(kIdle).count()) break;
  }
  if (rtts.empty()) return 0;
  std::nth_element(rtts.begin(), rtts.begin() + rtts.size() / 2, rtts.end());
  return rtts[rtts.size() / 2];
}

// The median and the spread of the rounds' figures.
struct Stat {
  double median = 0;
  double low = 0;
  double high = 0;
};

Stat statOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return Stat{v[v.size() / 2], v.front(), v.back()};
}

struct WaySummary {
  Stat pps;
  Stat cpu;
  double loss = 0;
};

struct Summary {
  WaySummary ways[2];
  double rttMicros = 0;
  long rss = 0;
};

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

int benchMain(int argc, char** argv) {
  int rounds = 5, packets = 200'000, latencyPackets = 5'000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::stoi(a.substr(9)));
    if (a.rfind("--packets=", 0) == 0) packets = std::clamp(std::stoi(a.substr(10)), 1000, 2'000'000);
    if (a == "--realtime") realtime = true;
    if (a.rfind("--latency-packets=", 0) == 0) latencyPackets = std::clamp(std::stoi(a.substr(18)), 100, 100'000);
  }
  ::signal(SIGPIPE, SIG_IGN);
  pinTo(0);
  std::printf("relay bench: %d-byte datagrams, %d packets per throughput round and way, %d at %d/s for latency, "
              "%d rounds%s\n",
              static_cast<int>(kPayload), packets, latencyPackets, kLatencyRate, rounds,
              realtime ? ", SCHED_FIFO" : "");
  const Kind kinds[] = {Kind::kAdapter, Kind::kCoturn, Kind::kForwarder};
  Summary sums[3];
  uint32_t runID = 1;
  for (int k = 0; k < 3; ++k) {
    Relay r = startRelay(kinds[k], argv[0]);
    std::vector<double> pps[2], loss[2], cpu[2], rtt;
    for (int i = 0; i < rounds; ++i) {
      for (const Way way : kWays) {
        const int w = static_cast<int>(way);
        const Round t = throughputRound(r, way, runID++, packets);
        pps[w].push_back(t.pps);
        loss[w].push_back(t.loss);
        cpu[w].push_back(t.cpuNanosPerPacket);
      }
      rtt.push_back(latencyRound(r, runID++, latencyPackets));
    }
    for (int w = 0; w < 2; ++w) sums[k].ways[w] = WaySummary{statOf(pps[w]), statOf(cpu[w]), statOf(loss[w]).median};
    sums[k].rttMicros = statOf(rtt).median;
    sums[k].rss = rssKiB(r.pid);
    stopRelay(r);
  }
  std::printf("\n%-10s %-5s %26s %7s %24s\n", "relay", "way", "delivered/s (low-high)", "loss",
              "cpu ns/packet (low-high)");
  for (int k = 0; k < 3; ++k) {
    for (const Way way : kWays) {
      const WaySummary& s = sums[k].ways[static_cast<int>(way)];
      std::printf("%-10s %-5s %8.0f (%7.0f-%7.0f) %6.1f%% %6.0f (%6.0f-%6.0f)\n", nameOf(kinds[k]),
                  way == Way::kUp ? "up" : "down", s.pps.median, s.pps.low, s.pps.high, 100 * s.loss, s.cpu.median,
                  s.cpu.low, s.cpu.high);
    }
  }
  std::printf("\n%-10s %10s %14s\n", "relay", "rss KiB", "median rtt us");
  for (int k = 0; k < 3; ++k) {
    std::printf("%-10s %10ld %14.1f\n", nameOf(kinds[k]), sums[k].rss, sums[k].rttMicros);
  }
  const Summary& a = sums[0];
  const Summary& c = sums[1];
  const Summary& f = sums[2];
  std::printf("\n");
  for (const Way way : kWays) {
    const int w = static_cast<int>(way);
    std::printf("adapter / coturn, %-4s:    delivered %.2fx (target >= 2x), cpu per packet %.2fx (target <= 0.5x)\n",
                way == Way::kUp ? "up" : "down", ratio(a.ways[w].pps.median, c.ways[w].pps.median),
                ratio(a.ways[w].cpu.median, c.ways[w].cpu.median));
  }
  for (const Way way : kWays) {
    const int w = static_cast<int>(way);
    std::printf("adapter / forwarder, %-4s: delivered %.2fx (target >= 0.6x)\n", way == Way::kUp ? "up" : "down",
                ratio(a.ways[w].pps.median, f.ways[w].pps.median));
  }
  std::printf("adapter - forwarder:       rtt %+.1f us (target <= +20 us)\n", a.rttMicros - f.rttMicros);
  return 0;
}

// The relay processes: "--serve-adapter" and "--serve-forwarder" with
// "sinkFd,ctlFd,infoFd,clientPort,sinkPort".
int serveMain(const std::string& mode, const std::string& args) {
  int v[5] = {};
  std::sscanf(args.c_str(), "%d,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4]);
  if (mode == "--serve-adapter") return runAdapterRelay(v[0], v[1], v[2]);
  ::close(v[0]);
  return runForwarder(UDPAddr{IPAddr::V4Loopback(), static_cast<uint16_t>(v[3])},
                      UDPAddr{IPAddr::V4Loopback(), static_cast<uint16_t>(v[4])}, v[1], v[2]);
}

}  // namespace
}  // namespace orbelune::adapter

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]).rfind("--serve-", 0) == 0) {
    return orbelune::adapter::serveMain(argv[1], argv[2]);
  }
  return orbelune::adapter::benchMain(argc, argv);
}
