#include "testing/netns_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace orbelune::testing {

using platform::Error;
using platform::Fail;
using platform::Result;

platform::Status RunInNetns(const Netns& ns, const std::function<void()>& body) {
  platform::Status result = platform::Ok();
  std::thread worker([&] {
    const std::string path = "/run/netns/" + ns.Name();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = Fail(Error::New("open " + path + ": " + std::strerror(errno)));
      return;
    }
    // The network namespace is per thread; this thread ends right after.
    const int rc = ::setns(fd, CLONE_NEWNET);
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
      result = Fail(Error::New("setns " + path + ": " + std::strerror(err)));
      return;
    }
    body();
  });
  worker.join();
  return result;
}

Result<std::unique_ptr<platform::UDPSocket>> BindUDPInNetns(const Netns& ns, const platform::UDPAddr& addr,
                                                            platform::BindFamily family) {
  Result<std::unique_ptr<platform::UDPSocket>> result = Fail(Error::New("netns socket: not bound"));
  if (auto st = RunInNetns(ns, [&] { result = platform::BindUDP(addr, family); }); !st) return Fail(st.error());
  return result;
}

Result<bool> UDPPortRefuses(const Netns& ns, const platform::UDPAddr& to, std::chrono::milliseconds wait) {
  int fd = -1;
  int err = 0;
  auto made = RunInNetns(ns, [&] {
    fd = ::socket(to.ip.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    err = errno;
  });
  if (!made) return Fail(made.error());
  if (fd < 0) return Fail(Error::New(std::string("socket: ") + std::strerror(err)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeAtEnd{fd};

  sockaddr_storage sa{};
  const socklen_t len = to.ToSockaddr(sa);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    return Fail(Error::New(std::string("connect: ") + std::strerror(errno)));
  }
  const char probe = 0;
  if (::send(fd, &probe, 1, 0) < 0) {
    // An answer to an earlier datagram may already have arrived.
    if (errno == ECONNREFUSED) return true;
    return Fail(Error::New(std::string("send: ") + std::strerror(errno)));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[1];
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) < 0) {
      if (errno == ECONNREFUSED) return true;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Fail(Error::New(std::string("recv: ") + std::strerror(errno)));
    }
    // Something listens and answered.
    return false;
  }
}

}  // namespace orbelune::testing
