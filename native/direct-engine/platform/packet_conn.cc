#include "platform/packet_conn.h"

#include <algorithm>

namespace orbelune::platform {

Result<size_t> PacketConn::ReadBatch(std::span<ReadMessage> msgs) {
  if (msgs.empty()) return size_t{0};
  auto got = ReadFrom(msgs[0].buf);
  if (!got) return Fail(got.error());
  msgs[0].result = *got;
  return size_t{1};
}

Result<size_t> PacketConn::WriteBatch(std::span<const WriteMessage> msgs) {
  const size_t count = std::min(msgs.size(), kMaxBatch);
  for (size_t i = 0; i < count; ++i) {
    if (auto st = WriteTo(msgs[i].data, msgs[i].dest); !st) {
      if (i == 0) return Fail(st.error());
      return i;
    }
  }
  return count;
}

}  // namespace orbelune::platform
