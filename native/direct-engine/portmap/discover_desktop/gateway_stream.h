// The stream on which one discovery run delivers the gateways it finds.
// Producers (the search tasks of each protocol) deliver and then finish; the
// consumer takes gateways in arrival order until every producer has finished
// or its context ends.
#pragma once

#include <deque>
#include <memory>
#include <optional>

#include "platform/context.h"
#include "platform/mutex.h"
#include "portmap/gateway/gateway.h"

namespace orbelune::portmap {

class GatewayStream {
 public:
  explicit GatewayStream(int producers) : producers_(producers) {}
  GatewayStream(const GatewayStream&) = delete;
  GatewayStream& operator=(const GatewayStream&) = delete;

  // One delivery; a null gateway is an empty delivery.
  void Deliver(std::shared_ptr<Gateway> gateway) EXCLUDES(mu_);
  // One producer is done; the stream ends when the last one is.
  void Finish() EXCLUDES(mu_);

  // The next delivery, or nullopt once the stream has ended and is drained,
  // or ctx has ended.
  std::optional<std::shared_ptr<Gateway>> Next(const platform::Context& ctx) EXCLUDES(mu_);

  // Waits until every producer has finished. A producer's search ends with
  // the consumer's context, so after Next has returned at that context's end
  // this wait is short.
  void WaitProducers() EXCLUDES(mu_);

 private:
  platform::Mutex mu_;  // guards the queue and the producer count
  platform::CondVar changed_;
  std::deque<std::shared_ptr<Gateway>> queue_ GUARDED_BY(mu_);
  int producers_ GUARDED_BY(mu_);
};

}  // namespace orbelune::portmap
