#include "portmap/discover_desktop/upnp_description.h"

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>

#include <algorithm>
#include <climits>

namespace orbelune::portmap {

namespace {

constexpr std::string_view kIGDPrefix = "urn:schemas-upnp-org:device:InternetGatewayDevice:";
constexpr std::string_view kIPServicePrefix = "urn:schemas-upnp-org:service:WANIPConnection:";
constexpr std::string_view kPPPServicePrefix = "urn:schemas-upnp-org:service:WANPPPConnection:";

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The single digit 1 to 9 that text holds after prefix, and nothing else.
std::optional<int> versionAfter(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  if (text.size() != 1 || text[0] < '1' || text[0] > '9') return std::nullopt;
  return text[0] - '0';
}

}  // namespace

std::optional<int> igdDeviceVersion(std::string_view doc) {
  constexpr std::string_view kOpen = "<deviceType>";
  constexpr std::string_view kClose = "</deviceType>";
  const size_t open = doc.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const size_t start = open + kOpen.size();
  const size_t end = doc.find(kClose, start);
  if (end == std::string_view::npos) return std::nullopt;
  return versionAfter(trim(doc.substr(start, end - start)), kIGDPrefix);
}

std::optional<WanService> parseWanServiceType(std::string_view serviceType) {
  serviceType = trim(serviceType);
  if (auto v = versionAfter(serviceType, kIPServicePrefix)) return WanService{"IP", *v};
  if (auto v = versionAfter(serviceType, kPPPServicePrefix)) return WanService{"PPP", *v};
  return std::nullopt;
}

int upnpDeviceVersion(std::optional<std::string_view> rootDescription, const WanService& service) {
  std::optional<int> version;
  if (rootDescription) version = igdDeviceVersion(*rootDescription);
  return version.value_or(service.version >= 2 ? 2 : 1);
}

std::string upnpGatewayType(int deviceVersion, const WanService& service) {
  return "UPNP (IG" + std::to_string(deviceVersion) + "-" + std::string(service.kind) +
         std::to_string(service.version) + ")";
}

void parseRootDescription(std::string_view rootDescription, IGDdatas& igd) {
  constexpr size_t kSlack = 64;
  const size_t n = std::min<size_t>(rootDescription.size(), INT_MAX - kSlack);
  std::string copy(rootDescription.substr(0, n));
  copy.append(kSlack, '\0');
  parserootdesc(copy.data(), static_cast<int>(n), &igd);
}

}  // namespace orbelune::portmap
