// The direct socket as both the relay allocation and the adapter hold it:
// whichever of them closes first closes the socket, exactly once, and every
// Close reports the result of that one real close.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/packet_conn.h"

namespace orbelune::adapter {

class SharedPacketConn final : public platform::PacketConn {
 public:
  explicit SharedPacketConn(std::shared_ptr<platform::PacketConn> inner) : inner_(std::move(inner)) {}

  platform::Result<platform::ReadResult> ReadFrom(std::span<uint8_t> buf) override { return inner_->ReadFrom(buf); }
  platform::Status WriteTo(std::span<const uint8_t> data, const platform::UDPAddr& dest) override {
    return inner_->WriteTo(data, dest);
  }
  platform::Status SetReadDeadline(std::optional<platform::MonoTime> deadline) override {
    return inner_->SetReadDeadline(deadline);
  }
  platform::UDPAddr LocalAddr() const override { return inner_->LocalAddr(); }
  platform::Result<size_t> ReadBatch(std::span<platform::ReadMessage> msgs) override { return inner_->ReadBatch(msgs); }
  platform::Result<size_t> WriteBatch(std::span<const platform::WriteMessage> msgs) override {
    return inner_->WriteBatch(msgs);
  }

  // The first call closes the inner socket and keeps its result; every call
  // returns that result. A call that comes while the first is still closing
  // waits for it.
  platform::Status Close() override EXCLUDES(mu_);

  // Raised once the first close has closed the inner socket.
  const platform::Signal& Closed() const { return closedSignal_; }

 private:
  const std::shared_ptr<platform::PacketConn> inner_;
  // Held for the whole of the first close, so later callers wait for its
  // result; guards closed_ and err_.
  platform::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  platform::Status err_ GUARDED_BY(mu_);
  platform::Signal closedSignal_;  // thread-safe itself
};

}  // namespace orbelune::adapter
