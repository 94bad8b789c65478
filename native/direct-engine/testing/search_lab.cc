#include "testing/search_lab.h"

#include <string>
#include <utility>

namespace orbelune::testing {

using platform::Fail;
using platform::IPAddr;
using platform::Result;

Result<SearchLab> SearchLab::Start() {
  SearchLab lab;
  for (auto* slot : {&lab.host, &lab.device}) {
    auto ns = Netns::Create("gs");
    if (!ns) return Fail(ns.error());
    *slot = std::move(*ns);
  }
  const std::string hostEnd = lab.host->Name() + "h", deviceEnd = lab.host->Name() + "d";
  if (auto st = AddVethPair(*lab.host, hostEnd, *lab.device, deviceEnd); !st) return Fail(st.error());
  if (auto st = lab.host->AddAddress(hostEnd, std::string(kHost) + "/24"); !st) return Fail(st.error());
  if (auto st = lab.device->AddAddress(deviceEnd, std::string(kDevice) + "/24"); !st) return Fail(st.error());
  if (auto st = lab.device->AddAddress("lo", std::string(kElsewhere) + "/32"); !st) return Fail(st.error());
  if (auto st = lab.host->AddRoute("default", kDevice); !st) return Fail(st.error());
  return lab;
}

Result<SearchLabWithIgd> SearchLabWithIgd::Start(ScriptedIgdOptions options) {
  auto net = SearchLab::Start();
  if (!net) return Fail(net.error());
  auto igd = ScriptedIgd::Start(*net->device, *IPAddr::Parse(SearchLab::kDevice), std::move(options));
  if (!igd) return Fail(igd.error());
  return SearchLabWithIgd{std::move(*net), std::move(*igd)};
}

}  // namespace orbelune::testing
