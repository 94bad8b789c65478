// A LAN of two namespaces for tests of the gateway search: the host
// (192.0.2.2/24, its default route through the device) and the device that
// answers its search (192.0.2.1/24, and 198.51.100.1 on its loopback, an
// address of another network it reaches). Nothing leaves them.
#pragma once

#include <memory>

#include "platform/error.h"
#include "testing/netns.h"
#include "testing/scripted_igd.h"

namespace orbelune::testing {

struct SearchLab {
  static constexpr const char* kHost = "192.0.2.2";
  static constexpr const char* kDevice = "192.0.2.1";
  static constexpr const char* kElsewhere = "198.51.100.1";

  std::unique_ptr<Netns> host, device;

  static platform::Result<SearchLab> Start();
};

// A search lab whose device is a scripted IGD.
struct SearchLabWithIgd {
  SearchLab net;
  std::unique_ptr<ScriptedIgd> igd;

  static platform::Result<SearchLabWithIgd> Start(ScriptedIgdOptions options);
};

}  // namespace orbelune::testing
