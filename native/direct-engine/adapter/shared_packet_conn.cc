#include "adapter/shared_packet_conn.h"

namespace orbelune::adapter {

platform::Status SharedPacketConn::Close() {
  platform::MutexLock lock(mu_);
  if (!closed_) {
    closed_ = true;
    err_ = inner_->Close();
    closedSignal_.Raise();
  }
  return err_;
}

}  // namespace orbelune::adapter
