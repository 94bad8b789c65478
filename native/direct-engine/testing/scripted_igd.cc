#include "testing/scripted_igd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/context.h"
#include "testing/netns_socket.h"

namespace orbelune::testing {

using platform::IPAddr;
using platform::MutexLock;

namespace {

constexpr size_t kMaxConnections = 64;                 // tasks one device serves in its life
constexpr size_t kEndlessLimit = size_t{512} << 20;    // bytes an endless description sends at most
constexpr auto kEndlessTimeLimit = std::chrono::seconds(60);

platform::Error sysError(const std::string& step) { return platform::Error::New(step + ": " + std::strerror(errno)); }

// Waits until fd has `events` or stop is raised; false on stop.
bool waitOrStop(int fd, short events, int stop) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// The value of header field `name` (as the client spells it) in a request head.
std::string headerValue(const std::string& head, const std::string& name) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (head.compare(at, name.size(), name) == 0 && head.compare(at + name.size(), 1, ":") == 0) {
      const size_t start = head.find_first_not_of(' ', at + name.size() + 1);
      const size_t end = head.find("\r\n", start);
      return head.substr(start, end - start);
    }
  }
  return "";
}

// The text of the first <name> element of body.
std::string element(const std::string& body, const std::string& name) {
  const size_t open = body.find("<" + name + ">");
  if (open == std::string::npos) return "";
  const size_t start = open + name.size() + 2;
  const size_t end = body.find("</" + name + ">", start);
  return end == std::string::npos ? "" : body.substr(start, end - start);
}

std::string httpReply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

constexpr const char* kServiceType = "urn:schemas-upnp-org:service:WANIPConnection:1";

std::string soapResponse(const std::string& action, const std::string& values) {
  return httpReply("200 OK",
                   "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                   "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                       action + "Response xmlns:u=\"" + kServiceType + "\">" + values + "</u:" + action +
                       "Response></s:Body></s:Envelope>\r\n");
}

std::string soapFault(int code, const std::string& description) {
  return httpReply("500 Internal Server Error",
                   "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                   "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault><faultcode>"
                   "s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
                   "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                       std::to_string(code) + "</errorCode><errorDescription>" + description +
                       "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\r\n");
}

// An IGD of version 1 with one WANIPConnection:1 service; its URLs are
// relative, so they resolve against wherever the description was found.
const std::string kDescription =
    "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
    "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
    "</deviceType><friendlyName>scripted</friendlyName><deviceList><device><deviceType>"
    "urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service><serviceType>"
    "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType><serviceId>"
    "urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>"
    "/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList><deviceList><device>"
    "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><serviceId>"
    "urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn"
    "</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList></device>"
    "</deviceList></device></root>\r\n";

bool sendAll(int fd, std::string_view data, int stop) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (!waitOrStop(fd, POLLOUT, stop)) return false;
  }
  return true;
}

}  // namespace

platform::Result<std::unique_ptr<ScriptedIgd>> ScriptedIgd::Start(const Netns& ns, const IPAddr& lanAddress,
                                                                  ScriptedIgdOptions options) {
  std::unique_ptr<ScriptedIgd> igd(new ScriptedIgd());
  igd->options_ = std::move(options);
  igd->lan_ = lanAddress;
  {
    MutexLock lock(igd->mu_);
    igd->entries_ = igd->options_.entries;
  }
  if (igd->options_.location.empty()) {
    igd->options_.location = "http://" + lanAddress.String() + ":" + std::to_string(kHttpPort) + "/rootDesc.xml";
  }
  std::optional<platform::Error> failed;
  auto entered = RunInNetns(ns, [&] {
    igd->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    igd->udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    igd->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (igd->stop_ < 0 || igd->udp_ < 0 || igd->listener_ < 0) {
      failed = sysError("socket");
      return;
    }
    const int one = 1;
    (void)::setsockopt(igd->udp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    (void)::setsockopt(igd->listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage http{};
    const socklen_t len = platform::UDPAddr{lanAddress, kHttpPort}.ToSockaddr(http);
    if (::bind(igd->listener_, reinterpret_cast<const sockaddr*>(&http), len) != 0 || ::listen(igd->listener_, 16) != 0) {
      failed = sysError("listen");
      return;
    }
    igd->acceptor_ = std::thread(&ScriptedIgd::acceptConnections, igd.get());
    if (!igd->options_.answerSearches) return;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    if (::bind(igd->udp_, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
      failed = sysError("bind 1900");
      return;
    }
    ip_mreq join{};
    (void)::inet_pton(AF_INET, "239.255.255.250", &join.imr_multiaddr);
    (void)::inet_pton(AF_INET, lanAddress.String().c_str(), &join.imr_interface);
    if (::setsockopt(igd->udp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) != 0) {
      failed = sysError("join the SSDP group");
      return;
    }
    igd->searcher_ = std::thread(&ScriptedIgd::answerSearches, igd.get());
  });
  if (!entered) return platform::Fail(entered.error());
  if (failed) return platform::Fail(*failed);
  return igd;
}

ScriptedIgd::~ScriptedIgd() {
  stopping_.store(true);
  if (stop_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof(one));
  }
  if (searcher_.joinable()) searcher_.join();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    MutexLock lock(mu_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  for (const int fd : {udp_, listener_, stop_}) {
    if (fd >= 0) ::close(fd);
  }
}

void ScriptedIgd::record(std::string event) {
  MutexLock lock(mu_);
  recordClosedHeldAddsLocked();
  events_.push_back(std::move(event));
}

void ScriptedIgd::recordHeldAddClosedLocked(int fd) {
  auto held = std::find(heldAdds_.begin(), heldAdds_.end(), fd);
  if (held == heldAdds_.end()) return;
  heldAdds_.erase(held);
  events_.push_back("closed AddPortMapping");
}

void ScriptedIgd::recordClosedHeldAddsLocked() {
  for (const int fd : std::vector<int>(heldAdds_)) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    char byte = 0;
    if (::poll(&p, 1, 0) == 1 &&
        ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 || ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)) {
      recordHeldAddClosedLocked(fd);
    }
  }
}

std::vector<std::string> ScriptedIgd::Events() const {
  MutexLock lock(mu_);
  return events_;
}

bool ScriptedIgd::AwaitEvent(const std::string& event, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&] {
        const auto e = Events();
        return std::find(e.begin(), e.end(), event) != e.end();
      },
      timeout);
}

std::vector<ScriptedIgdEntry> ScriptedIgd::Entries() const {
  MutexLock lock(mu_);
  return entries_;
}

void ScriptedIgd::answerSearches() {
  std::array<char, 2048> buf{};
  while (waitOrStop(udp_, POLLIN, stop_)) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(from);
    const ssize_t n = ::recvfrom(udp_, buf.data(), buf.size() - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    const std::string request(buf.data(), static_cast<size_t>(n));
    if (!request.starts_with("M-SEARCH * HTTP/1.1\r\n")) continue;
    const std::string st = headerValue(request, "ST");
    const std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
                               "\r\nUSN: uuid:00000000-0000-0000-0000-000000000001::" + st +
                               "\r\nEXT:\r\nSERVER: scripted/1.0 UPnP/1.1\r\nLOCATION: " + options_.location +
                               "\r\n\r\n";
    (void)::sendto(udp_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLen);
    record("search");
  }
}

void ScriptedIgd::acceptConnections() {
  while (waitOrStop(listener_, POLLIN, stop_)) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    MutexLock lock(mu_);
    if (connections_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    connections_.emplace_back(&ScriptedIgd::serveConnection, this, fd);
  }
}

void ScriptedIgd::serveConnection(int fd) {
  // The request: its head, then Content-Length bytes of body.
  std::string in;
  std::array<char, 4096> buf{};
  size_t headEnd = std::string::npos;
  size_t want = 0;
  while (headEnd == std::string::npos || in.size() < headEnd + 4 + want) {
    if (!waitOrStop(fd, POLLIN, stop_)) break;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    in.append(buf.data(), static_cast<size_t>(n));
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      want = std::strtoul(headerValue(in.substr(0, headEnd + 2), "Content-Length").c_str(), nullptr, 10);
    }
    if (in.size() > 65536) break;
  }
  if (headEnd == std::string::npos) {
    ::close(fd);
    return;
  }
  const std::string head = in.substr(0, headEnd + 2);
  const std::string body = in.substr(headEnd + 4);
  std::string reply;
  if (head.starts_with("GET ")) {
    record(head.substr(0, head.find(" HTTP/")));
    if (options_.mode == ScriptedIgdOptions::Mode::kEndlessDescription) {
      // Bounded all the same: it stops by itself.
      const std::string start = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n<?xml version=\"1.0\"?>\r\n<root>";
      const std::string filler(64 * 1024, ' ');
      const auto until = std::chrono::steady_clock::now() + kEndlessTimeLimit;
      bool ok = sendAll(fd, start, stop_);
      for (size_t sent = 0; ok && sent < kEndlessLimit && std::chrono::steady_clock::now() < until;
           sent += filler.size()) {
        ok = sendAll(fd, filler, stop_);
      }
      ::close(fd);
      return;
    }
    reply = httpReply("200 OK", kDescription);
  } else {
    const std::string soapAction = headerValue(head, "SOAPAction");
    const size_t hash = soapAction.find('#');
    const std::string action =
        hash == std::string::npos ? "" : soapAction.substr(hash + 1, soapAction.find('"', hash) - hash - 1);
    record(action);
    if (action == "GetStatusInfo") {
      const bool up = options_.mode != ScriptedIgdOptions::Mode::kDisconnected;
      reply = soapResponse(action, std::string("<NewConnectionStatus>") + (up ? "Connected" : "Disconnected") +
                                       "</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                                       "</NewLastConnectionError><NewUptime>100</NewUptime>");
    } else if (action == "GetExternalIPAddress") {
      reply = soapResponse(action, "<NewExternalIPAddress>" + options_.externalAddress + "</NewExternalIPAddress>");
    } else if (action == "AddPortMapping") {
      if (options_.mode == ScriptedIgdOptions::Mode::kHoldAdd) {
        // No answer: wait for the client to give up (or the test to end).
        {
          MutexLock lock(mu_);
          heldAdds_.push_back(fd);
        }
        while (waitOrStop(fd, POLLIN, stop_)) {
          if (::recv(fd, buf.data(), buf.size(), 0) <= 0) {
            MutexLock lock(mu_);
            recordHeldAddClosedLocked(fd);
            break;
          }
        }
        {
          // Out of the held list before the descriptor can be reused.
          MutexLock lock(mu_);
          std::erase(heldAdds_, fd);
        }
        ::close(fd);
        return;
      }
      ScriptedIgdEntry e{std::atoi(element(body, "NewExternalPort").c_str()),
                         std::atoi(element(body, "NewInternalPort").c_str()), element(body, "NewInternalClient"),
                         element(body, "NewPortMappingDescription"), element(body, "NewLeaseDuration"),
                         element(body, "NewProtocol")};
      if (options_.permanentOnly && e.lease != "0") {
        reply = soapFault(725, "OnlyPermanentLeasesSupported");
      } else {
        MutexLock lock(mu_);
        // A refresh of the same external port replaces its entry.
        std::erase_if(entries_, [&e](const auto& old) { return old.externalPort == e.externalPort; });
        entries_.push_back(std::move(e));
        reply = soapResponse(action, "");
      }
    } else if (action == "DeletePortMapping") {
      const int external = std::atoi(element(body, "NewExternalPort").c_str());
      MutexLock lock(mu_);
      const auto erased = std::erase_if(entries_, [external](const auto& m) { return m.externalPort == external; });
      reply = erased > 0 ? soapResponse(action, "") : soapFault(714, "NoSuchEntryInArray");
    } else if (action == "GetGenericPortMappingEntry") {
      const size_t index = std::strtoul(element(body, "NewPortMappingIndex").c_str(), nullptr, 10);
      MutexLock lock(mu_);
      if (index >= entries_.size()) {
        reply = soapFault(713, "SpecifiedArrayIndexInvalid");
      } else {
        const ScriptedIgdEntry& e = entries_[index];
        reply = soapResponse(action, "<NewRemoteHost></NewRemoteHost><NewExternalPort>" +
                                         std::to_string(e.externalPort) + "</NewExternalPort><NewProtocol>" +
                                         e.protocol + "</NewProtocol><NewInternalPort>" +
                                         std::to_string(e.internalPort) + "</NewInternalPort><NewInternalClient>" +
                                         e.internalClient + "</NewInternalClient><NewEnabled>1</NewEnabled>"
                                         "<NewPortMappingDescription>" + e.description +
                                         "</NewPortMappingDescription><NewLeaseDuration>" + e.lease +
                                         "</NewLeaseDuration>");
      }
    } else {
      reply = soapFault(401, "Invalid Action");
    }
  }
  (void)sendAll(fd, reply, stop_);
  ::close(fd);
}

platform::Result<std::unique_ptr<ConnectionCounter>> ConnectionCounter::Start(const Netns& ns,
                                                                              const platform::UDPAddr& addr) {
  std::unique_ptr<ConnectionCounter> c(new ConnectionCounter());
  std::optional<platform::Error> failed;
  auto entered = RunInNetns(ns, [&] {
    c->fd_ = ::socket(addr.ip.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c->fd_ < 0) {
      failed = sysError("socket");
      return;
    }
    const int one = 1;
    (void)::setsockopt(c->fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage sa{};
    const socklen_t len = addr.ToSockaddr(sa);
    if (::bind(c->fd_, reinterpret_cast<const sockaddr*>(&sa), len) != 0 || ::listen(c->fd_, 64) != 0) {
      failed = sysError("listen " + addr.String());
    }
  });
  if (!entered) return platform::Fail(entered.error());
  if (failed) return platform::Fail(*failed);
  return c;
}

ConnectionCounter::~ConnectionCounter() {
  if (fd_ >= 0) ::close(fd_);
}

int ConnectionCounter::Connections() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return seen_;
    ::close(fd);
    ++seen_;
  }
}

}  // namespace orbelune::testing
