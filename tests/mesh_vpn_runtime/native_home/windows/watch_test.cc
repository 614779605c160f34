// The network change watch in a network namespace of its own: bursts of kernel changes wake the
// holder once, each replacement of the resolver file wakes it again, a watched directory that goes
// away ends the watch, and dropping a watch ends its thread quietly.
#include "mesh_vpn/native_home/windows/watch.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/deadline.h"
#include "mesh_vpn/native_home/watch.h"
#include "support/home_lan.h"
#include "support/temp_dir.h"
#include "support/thread_names.h"
#include "support/tun_rig.h"

namespace mesh_vpn::native_home::windows::watch {
namespace network_change_watch_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Woken = common::Result<void, VpnError>;

// How the next wait on the watch ends within `limit`: its result, or none when it was still
// waiting then.
std::optional<Woken> next_wake(NetworkWatch& watch, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  std::optional<Woken> out;
  boost::asio::co_spawn(io, common::rt::with_deadline(native_home::watch::watch_dns_configuration(watch), limit),
                        [&](std::exception_ptr, common::Result<Woken, common::rt::DeadlineElapsed> r) {
                          if (r) out = std::move(*r);
                        });
  io.run();
  return out;
}

int watch_threads() { return support::threads_named("ostrevane-dns-w"); }

// A namespace with one quiet dummy link (no IPv6 address generation, so nothing follows later on
// its own) and this thread inside it, so the watch sees that namespace's changes alone.
struct QuietNamespace {
  explicit QuietNamespace(support::NamedNamespace n) : ns(std::move(n)) {}
  support::NamedNamespace ns;
  std::optional<support::InNamespace> inside;
  support::TempDir dir;
  fs::path etc = dir.path() / "etc";
  fs::path resolver = etc / "resolv.conf";

  static std::unique_ptr<QuietNamespace> create(std::string& why) {
    auto ns = support::NamedNamespace::create("watch");
    if (!ns) {
      why = ns.error();
      return nullptr;
    }
    auto made = std::make_unique<QuietNamespace>(std::move(*ns));
    // A kernel without the dummy module gets a bridge, another link of software only.
    if (made->ns.run("{ ip link add d0 type dummy 2>/dev/null || ip link add d0 type bridge; } && "
                     "ip link set d0 addrgenmode none && ip link set d0 up && "
                     "ip address add 10.1.0.1/16 dev d0") != 0) {
      why = "cannot make a dummy link";
      return nullptr;
    }
    made->inside.emplace(made->ns.name());
    if (!made->inside->entered()) {
      why = "cannot enter the namespace";
      return nullptr;
    }
    fs::create_directories(made->etc);
    support::write_file(made->resolver, "nameserver 192.0.2.53\n");
    return made;
  }
  // `count` host routes over d0 added by one `ip` process.
  bool add_routes(int count, int first = 0) {
    const auto batch = dir.path() / ("routes-" + std::to_string(first));
    {
      std::ofstream out(batch);
      for (int i = first; i < first + count; ++i)
        out << "route add 10.2." << (i / 250) << "." << (i % 250 + 1) << "/32 dev d0\n";
    }
    return ns.run("ip -batch " + batch.string()) == 0;
  }
  void replace_resolver(const std::string& server) {
    support::write_file(etc / ".resolv.new", "nameserver " + server + "\n");
    fs::rename(etc / ".resolv.new", resolver);
  }
};

#define QUIET_NAMESPACE_OR_SKIP(name)                 \
  std::string why;                                    \
  auto name = QuietNamespace::create(why);            \
  if (!name) GTEST_SKIP() << why;

TEST(NetworkChangeWatch, ABurstWakesOnceAndEveryResolverReplacementWakesAgain) {
  QUIET_NAMESPACE_OR_SKIP(net);
  auto watch = open_network_watch({net->resolver});
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_FALSE(next_wake(*watch, 200ms)) << "nothing changed yet";

  for (int burst : {10, 10000}) {
    ASSERT_TRUE(net->add_routes(burst, burst == 10 ? 0 : 10)) << burst;
    auto woke = next_wake(*watch, 10s);
    ASSERT_TRUE(woke) << burst << " route adds before the wait";
    EXPECT_TRUE(*woke) << woke->error().text();
    EXPECT_FALSE(next_wake(*watch, 300ms)) << burst << " route adds are one burst: one wake-up";
  }

  for (const char* server : {"192.0.2.54", "192.0.2.55"}) {
    net->replace_resolver(server);
    auto woke = next_wake(*watch, 10s);
    ASSERT_TRUE(woke) << "rename onto the resolver file " << server;
    EXPECT_TRUE(*woke);
  }
  support::write_file(net->etc / "unrelated", "x");
  EXPECT_FALSE(next_wake(*watch, 300ms)) << "another file of the directory";
}

TEST(NetworkChangeWatch, ARemovedDirectoryStopsTheWatchAndADroppedOneEndsItsThreadQuietly) {
  QUIET_NAMESPACE_OR_SKIP(net);
  auto capture = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("debug"), {capture});
  const int before = watch_threads();
  {
    auto watch = open_network_watch({net->resolver});
    ASSERT_TRUE(watch) << watch.error();
    EXPECT_EQ(watch_threads(), before + 1);
    fs::remove_all(net->etc);
    for (int i = 0; i < 2; ++i) {
      auto woke = next_wake(*watch, 10s);
      ASSERT_TRUE(woke) << "look " << i;
      ASSERT_FALSE(*woke);
      EXPECT_EQ(woke->error().text(), "route error: Home DNS configuration watch stopped");
    }
    EXPECT_EQ(poll_network_watch(*watch).failure, "Home DNS configuration watch stopped");
  }
  EXPECT_EQ(watch_threads(), before);
  EXPECT_TRUE(capture->contains("Home DNS registry watch registration failed"));

  // A watch dropped while its thread waits: the drop returns after the thread has ended, and
  // nothing is logged.
  fs::create_directories(net->etc);
  capture->clear();
  {
    auto watch = open_network_watch({net->resolver});
    ASSERT_TRUE(watch) << watch.error();
    EXPECT_EQ(watch_threads(), before + 1);
  }
  EXPECT_EQ(watch_threads(), before);
  common::log::install(*common::log::Filter::parse("off"), {});
  for (const auto& r : capture->records()) ADD_FAILURE() << "logged: " << r.message;
}

}  // namespace network_change_watch_test
}  // namespace mesh_vpn::native_home::windows::watch
