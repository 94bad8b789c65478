// An in-memory datagram network for tests and fuzz targets: packet sockets
// that deliver to each other by address, with read deadlines, a close that
// wakes blocked readers, and a way to wait until every reader has drained
// its queue. Header-only so fuzz targets (built without the test library)
// can use it too.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "platform/mutex.h"
#include "platform/packet_conn.h"

namespace orbelune::testing {

class MemoryPacketConn;

class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
 public:
  static std::shared_ptr<MemoryNetwork> New() { return std::shared_ptr<MemoryNetwork>(new MemoryNetwork()); }

  // A socket at addr; port 0 takes the next free port from 40000 on.
  std::shared_ptr<MemoryPacketConn> Bind(platform::UDPAddr addr);

  // Queues the datagram at the socket bound to `to`; dropped, as UDP
  // would, when nothing is bound there.
  void Deliver(std::span<const uint8_t> data, const platform::UDPAddr& from, const platform::UDPAddr& to)
      EXCLUDES(mu_);

  void Unbind(const platform::UDPAddr& addr) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    conns_.erase(key(addr));
  }

 private:
  MemoryNetwork() = default;
  using Key = std::tuple<std::array<uint8_t, 16>, bool, uint16_t>;
  static Key key(const platform::UDPAddr& a) { return {a.ip.Bytes16(), a.ip.Is4(), a.port}; }

  platform::Mutex mu_;  // guards conns_ and nextPort_
  std::map<Key, std::weak_ptr<MemoryPacketConn>> conns_ GUARDED_BY(mu_);
  uint16_t nextPort_ GUARDED_BY(mu_) = 40000;
};

class MemoryPacketConn final : public platform::PacketConn {
 public:
  // Most datagrams queued before further ones are dropped.
  static constexpr size_t kQueueLimit = 4096;

  MemoryPacketConn(std::weak_ptr<MemoryNetwork> net, platform::UDPAddr addr) : net_(std::move(net)), addr_(addr) {}

  platform::Result<platform::ReadResult> ReadFrom(std::span<uint8_t> buf) override EXCLUDES(mu_) {
    platform::ReadMessage m{buf, {}};
    auto got = ReadBatch(std::span(&m, 1));
    if (!got) return platform::Fail(got.error());
    return m.result;
  }

  // Waits for the first datagram like ReadFrom, then takes every queued one
  // that fits, as a socket's recvmmsg would.
  platform::Result<size_t> ReadBatch(std::span<platform::ReadMessage> msgs) override EXCLUDES(mu_) {
    const size_t count = std::min(msgs.size(), kMaxBatch);
    if (count == 0) return size_t{0};
    platform::MutexLock lock(mu_);
    ++readers_;
    for (;;) {
      if (closed_) {
        --readers_;
        return platform::Fail(platform::ErrConnClosed());
      }
      if (!queue_.empty() && !held_) break;
      if (deadline_ && platform::MonoClock::now() >= *deadline_) {
        --readers_;
        return platform::Fail(platform::ErrReadTimeout());
      }
      cv_.Broadcast();  // a reader is waiting on an empty queue: idle
      if (deadline_) {
        cv_.WaitUntil(mu_, *deadline_);
      } else {
        cv_.Wait(mu_);
      }
    }
    --readers_;
    size_t n = 0;
    for (; n < count && !queue_.empty(); ++n) {
      const Datagram& d = queue_.front();
      platform::ReadResult& out = msgs[n].result;
      out.n = std::min(msgs[n].buf.size(), d.data.size());
      out.truncated = d.data.size() > msgs[n].buf.size();
      out.source = d.from;
      std::copy_n(d.data.begin(), out.n, msgs[n].buf.begin());
      queue_.pop_front();
    }
    return n;
  }

  platform::Status WriteTo(std::span<const uint8_t> data, const platform::UDPAddr& dest) override EXCLUDES(mu_) {
    {
      platform::MutexLock lock(mu_);
      if (closed_) return platform::Fail(platform::ErrConnClosed());
    }
    if (auto net = net_.lock()) net->Deliver(data, addr_, dest);
    return platform::Ok();
  }

  platform::Status SetReadDeadline(std::optional<platform::MonoTime> deadline) override EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    if (closed_) return platform::Fail(platform::ErrConnClosed());
    deadline_ = deadline;
    cv_.Broadcast();
    return platform::Ok();
  }

  platform::UDPAddr LocalAddr() const override { return addr_; }

  platform::Status Close() override EXCLUDES(mu_) {
    {
      platform::MutexLock lock(mu_);
      if (closed_) return platform::Fail(platform::ErrConnClosed());
      closed_ = true;
      cv_.Broadcast();
    }
    if (auto net = net_.lock()) net->Unbind(addr_);
    return platform::Ok();
  }

  // Queues a datagram as if it came from `from`.
  void Inject(std::span<const uint8_t> data, const platform::UDPAddr& from) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    if (closed_ || queue_.size() >= kQueueLimit) return;
    queue_.push_back(Datagram{std::vector<uint8_t>(data.begin(), data.end()), from});
    cv_.Broadcast();
  }

  // While held, readers see no datagram: what arrives meanwhile is read as
  // one batch after Release, which makes batches deterministic in tests.
  void Hold() EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    held_ = true;
  }
  void Release() EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    held_ = false;
    cv_.Broadcast();
  }

  // Waits until the queue is empty and a reader is blocked on it (so the
  // datagrams read before have been handled), or the socket is closed.
  // False when the deadline passed first.
  bool WaitIdle(platform::MonoTime deadline) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    while (!closed_ && !(queue_.empty() && readers_ > 0)) {
      if (!cv_.WaitUntil(mu_, deadline) && platform::MonoClock::now() >= deadline) return false;
    }
    return true;
  }

  bool IsClosed() const EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return closed_;
  }

 private:
  struct Datagram {
    std::vector<uint8_t> data;
    platform::UDPAddr from;
  };

  const std::weak_ptr<MemoryNetwork> net_;
  const platform::UDPAddr addr_;
  mutable platform::Mutex mu_;  // guards the queue, deadline, readers, held and closed flags
  platform::CondVar cv_;
  std::deque<Datagram> queue_ GUARDED_BY(mu_);
  std::optional<platform::MonoTime> deadline_ GUARDED_BY(mu_);
  int readers_ GUARDED_BY(mu_) = 0;
  bool held_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

inline std::shared_ptr<MemoryPacketConn> MemoryNetwork::Bind(platform::UDPAddr addr) {
  platform::MutexLock lock(mu_);
  if (addr.port == 0) {
    while (conns_.contains(key(platform::UDPAddr{addr.ip, nextPort_}))) ++nextPort_;
    addr.port = nextPort_++;
  }
  auto conn = std::make_shared<MemoryPacketConn>(weak_from_this(), addr);
  conns_[key(addr)] = conn;
  return conn;
}

inline void MemoryNetwork::Deliver(std::span<const uint8_t> data, const platform::UDPAddr& from,
                                   const platform::UDPAddr& to) {
  std::shared_ptr<MemoryPacketConn> dest;
  {
    platform::MutexLock lock(mu_);
    auto it = conns_.find(key(to));
    if (it != conns_.end()) dest = it->second.lock();
  }
  if (dest) dest->Inject(data, from);
}

}  // namespace orbelune::testing
