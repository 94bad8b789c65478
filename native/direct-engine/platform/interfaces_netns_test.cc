// The system interface list inside a network namespace built by the test,
// where every interface, flag and address is known.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/interfaces.h"

namespace orbelune::platform {
namespace {

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A uniquely named namespace, removed on every path.
class Netns {
 public:
  Netns() : name_("orbplat-if-" + std::to_string(::getpid())) {
    run("ip netns del " + name_);
    ok_ = run("ip netns add " + name_);
  }
  ~Netns() {
    if (ok_) run("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  bool ip(const std::string& args) const { return run("ip -n " + name_ + " " + args); }

  // The interface list as seen from inside: network namespaces are per
  // thread, so a helper thread enters it and lists there.
  Result<std::vector<Interface>> List() const {
    Result<std::vector<Interface>> out = Fail(Error::New("could not enter the namespace"));
    std::thread([&] {
      const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) out = SystemInterfaces();
    }).join();
    return out;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

const Interface* find(const std::vector<Interface>& list, const std::string& name) {
  for (const auto& iface : list) {
    if (iface.name == name) return &iface;
  }
  return nullptr;
}

TEST(InterfacesNetnsTest, FlagsAndAddressesInSystemOrder) {
  Netns ns;
  if (!ns.ok()) GTEST_SKIP() << "cannot create network namespaces here (needs root and iproute2)";
  // A veth pair: v0 up with two IPv4 networks and one IPv6 network (no
  // automatic link-local address), v1 down.
  ASSERT_TRUE(ns.ip("link add v0 type veth peer name v1"));
  ASSERT_TRUE(ns.ip("link set v0 addrgenmode none"));
  ASSERT_TRUE(ns.ip("link set v1 addrgenmode none"));
  ASSERT_TRUE(ns.ip("addr add 192.0.2.10/24 dev v0"));
  ASSERT_TRUE(ns.ip("addr add 198.51.100.7/25 dev v0"));
  ASSERT_TRUE(ns.ip("addr add 2001:db8::5/64 dev v0 nodad"));
  ASSERT_TRUE(ns.ip("addr add 203.0.113.9/32 dev v1"));
  ASSERT_TRUE(ns.ip("link set v0 up"));

  const auto list = ns.List();
  ASSERT_TRUE(list.has_value()) << list.error().Message();

  const Interface* lo = find(*list, "lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->loopback);
  EXPECT_FALSE(lo->up);  // a fresh namespace's loopback is down

  const Interface* v0 = find(*list, "v0");
  ASSERT_NE(v0, nullptr);
  EXPECT_TRUE(v0->up);
  EXPECT_FALSE(v0->loopback);
  EXPECT_FALSE(v0->pointToPoint);
  EXPECT_TRUE(v0->multicast);
  EXPECT_GT(v0->index, 0);
  ASSERT_TRUE(v0->addrs.has_value());
  const std::vector<InterfaceAddr> want = {
      {*IPAddr::Parse("192.0.2.10"), 24},
      {*IPAddr::Parse("198.51.100.7"), 25},
      {*IPAddr::Parse("2001:db8::5"), 64},
  };
  EXPECT_EQ(*v0->addrs, want);
  EXPECT_TRUE(v0->addrs->at(0).ip.Is4());
  EXPECT_TRUE(v0->addrs->at(2).ip.Is6());

  const Interface* v1 = find(*list, "v1");
  ASSERT_NE(v1, nullptr);
  EXPECT_FALSE(v1->up);
  EXPECT_NE(v1->index, v0->index);
  ASSERT_TRUE(v1->addrs.has_value());
  EXPECT_EQ(*v1->addrs, (std::vector<InterfaceAddr>{{*IPAddr::Parse("203.0.113.9"), 32}}));
}

}  // namespace
}  // namespace orbelune::platform
