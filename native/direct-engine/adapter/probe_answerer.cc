#include "adapter/probe_answerer.h"

#include <system_error>
#include <vector>

namespace orbelune::adapter {

using platform::MonoClock;
using platform::MutexLock;

namespace {

// A probe is 68 bytes; anything larger arrives truncated and is dropped.
constexpr size_t kReadBufferSize = 2048;
// A socket that keeps failing for other reasons than its closing is given up
// after this many reads in a row: the window only lasts until the
// allocation, and the relay then reads the socket itself.
constexpr int kMaxReadFailures = 64;

const platform::Error& errThreadStart() {
  static const platform::Error& e = platform::Error::Fixed("native-direct: cannot start probe answerer");
  return e;
}

}  // namespace

platform::Result<std::unique_ptr<ProbeAnswerer>> ProbeAnswerer::Start(std::shared_ptr<platform::PacketConn> conn,
                                                                      platform::turn::InboundFilter filter) {
  std::unique_ptr<ProbeAnswerer> a(new ProbeAnswerer(std::move(conn), std::move(filter)));
  MutexLock lock(a->mu_);
  try {
    a->thread_ = std::thread([self = a.get()] { self->run(); });
  } catch (const std::system_error&) {
    return platform::Fail(errThreadStart());
  }
  return a;
}

void ProbeAnswerer::Stop() {
  MutexLock lock(mu_);
  if (!thread_.joinable()) return;
  stopping_.store(true, std::memory_order_release);
  (void)conn_->SetReadDeadline(MonoClock::now());
  thread_.join();
  (void)conn_->SetReadDeadline(std::nullopt);
}

void ProbeAnswerer::run() {
  std::vector<uint8_t> buf(kReadBufferSize);
  int failures = 0;
  while (!stopping_.load(std::memory_order_acquire)) {
    auto got = conn_->ReadFrom(buf);
    if (!got) {
      if (platform::Is(got.error(), platform::ErrConnClosed()) || ++failures >= kMaxReadFailures) return;
      continue;
    }
    failures = 0;
    // Requests are answered by the filter; the peer's other datagrams have
    // no allocation to go to yet.
    if (got->truncated) continue;
    platform::UDPAddr source = got->source;
    (void)filter_(std::span<const uint8_t>(buf.data(), got->n), source);
  }
}

}  // namespace orbelune::adapter
