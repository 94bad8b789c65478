#include "testing/netns_socket.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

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

}  // namespace orbelune::testing
