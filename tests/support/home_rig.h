// A Home forwarder against the kernel, for tests and benchmarks: each device is a namespace whose
// TUN feeds the packet-source check of its own session stack, and whose packets come back out of
// the run's Home egress queue; the stacks' host sockets live in the home network's host namespace
// (192.168.77.1, fd00:77::1 on a veth), the LAN namespace (192.168.77.10, fd00:77::10) answers
// with socat: TCP echo on 7, the peer's address on 13 (TCP) and the peer's address and port on 13
// (UDP), UDP echo on 7, "lan" on 8080.
//
//   HOME_RIG(rig);                                   // skips the test when namespaces are missing
//   auto device = rig.device(2, 0x31, HomeDnsPolicy::StrictHome, {dns_server});
//   (*device)->rig.ns.run("dig @10.77.0.1 ...");
//
// The rig's tasks run on one thread unless `threads` asks for more (a benchmark that runs the
// stacks as the host's runtime does, on several workers; each pump of the devices keeps to a
// strand of its own).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "mesh_vpn/admission/client_leases.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.h"
#include "support/child_process.h"
#include "support/home_lan.h"
#include "support/tun_rig.h"

namespace mesh_vpn::userspace_gateway::home_forwarder::home_rig {

namespace asio = boost::asio;
namespace auth = admission::home_authorization;
using namespace std::chrono_literals;

// A Home device: its namespace and TUN, its lease and the handle its packets are checked with.
struct Device {
  support::TunRig rig;
  admission::LeaseHandle lease;
  std::shared_ptr<auth::HomeAuthorizationInner> inner;
  std::uint8_t octet = 0;
  // Runs a python program in the device's namespace; its exit status. Bounded, with room for the
  // 4 MiB copies through the instrumented stack on a machine whose every core is busy.
  int python(const std::string& program) const {
    return rig.ns.run("timeout 240 python3 -c '" + program + "' >/dev/null 2>/dev/null");
  }
};

inline admission::LeaseHandle make_lease(std::uint8_t octet, std::uint8_t session, HomeDnsPolicy kind,
                                  const std::shared_ptr<common::rt::Clock>& clock,
                                  std::shared_ptr<auth::HomeAuthorizationInner>* inner_out,
                                  std::chrono::seconds lifetime = 1h) {
  std::array<std::uint8_t, 16> id{};
  id.fill(session);
  std::array<std::uint8_t, 16> v6{0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b};
  v6[15] = octet;
  AdmittedHomePolicy policy;
  policy.routes = {*common::ip_network::parse_network("192.168.77.0/24")};
  policy.virtual_dns = {*common::ip_network::parse_address("10.77.0.1"),
                        *common::ip_network::parse_address("fd77:a7c1:5e3b::1")};
  policy.generation = 1;
  policy.dns_kind = kind;
  auth::HomeGrant grant{.route_set = policy,
                        .attempt_id = *HomeAttemptId::create(id),
                        .session_id = *HomeSessionId::create(id),
                        .tunnel_ipv6 = v6,
                        .tunnel_ipv4 = {10, 77, 0, octet}};
  auto inner = auth::HomeAuthorizationInner::create(grant, {.deadline = clock->now() + lifetime, .session_key = {}, .link = nullptr},
                                                    false, clock);
  (void)inner->activate();
  admission::KeptRequest request{.request = {.attempt_id = grant.attempt_id}, .password_digest = std::nullopt};
  auto home = std::make_shared<admission::HomeLease>(admission::HomeLease::Fields{
      .password_admitted = false, .grant = {}, .request = request, .policy_generation = 1, .authorization = inner,
      .reservation = std::nullopt});
  if (inner_out) *inner_out = inner;
  return std::make_shared<admission::ClientLease>(admission::ClientLease::Fields{
      .identity = "device-" + std::to_string(octet), .home = home, .tunnel_ipv6 = v6, .tunnel_ipv4 = {10, 77, 0, octet},
      .id = octet, .admitted_at = 0});
}

class HomeRig {
 public:
  // `stack_clock`: the device stacks' TCP time (none: the steady clock, also when `clock` is moved
  // by hand, so that a transfer's timers run on their own).
  explicit HomeRig(std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady(), std::uint16_t mtu = 1500,
                   std::size_t threads = 1, std::shared_ptr<common::rt::Clock> stack_clock = nullptr)
      : clock_(std::move(clock)), mtu_(mtu) {
    auto lan = support::HomeLan::create();
    if (!lan) {
      skip = lan.error();
      return;
    }
    lan_ = std::move(*lan);
    if (::access("/usr/bin/socat", X_OK) != 0) {
      skip = "socat is not installed";
      return;
    }
    if (lan_->run_in_host("ip link set lo up && ip -6 address add fd00:77::1/64 dev home0 nodad") != 0 ||
        lan_->run_in_lan("ip link set lo up && ip address add 192.168.77.10/24 dev lan0 && "
                         "ip -6 address add fd00:77::10/64 dev lan0 nodad") != 0) {
      skip = "cannot address the home network";
      return;
    }
    // The TCP echo moves at most 4 KiB at a time: socat's own pipe reports room once one page
    // is free, and a larger write into it blocks socat for good (nobody but socat drains it)
    // whenever the echo's far side reads slower than its near side sends.
    const std::vector<std::vector<std::string>> services = {
        {"-b4096", "TCP6-LISTEN:7,fork,reuseaddr,ipv6only=0", "PIPE"},
        {"TCP6-LISTEN:13,fork,reuseaddr,ipv6only=0", "SYSTEM:echo $SOCAT_PEERADDR"},
        {"UDP4-RECVFROM:7,bind=192.168.77.10,fork", "PIPE"},
        {"TCP4-LISTEN:8080,fork,reuseaddr", "SYSTEM:echo lan"}};
    for (const auto& s : services) {
      services_.push_back(std::make_unique<support::ChildProcess>(
          "/usr/sbin/ip", [&] {
            std::vector<std::string> args{"netns", "exec", lan_->lan_ns(), "/usr/bin/socat"};
            args.insert(args.end(), s.begin(), s.end());
            return args;
          }(),
          support::child_environment({})));
    }
    // The peer's address and port over UDP (port 13).
    services_.push_back(std::make_unique<support::ChildProcess>(
        "/usr/sbin/ip",
        std::vector<std::string>{"netns", "exec", lan_->lan_ns(), "/usr/bin/python3", "-c",
                                 "import socket\n"
                                 "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind((\"192.168.77.10\", 13))\n"
                                 "while True:\n"
                                 "    b, a = u.recvfrom(65535); u.sendto((\"%s:%d\" % a).encode(), a)\n"},
        support::child_environment({})));
    if (lan_->run_in_lan("for i in $(seq 100); do ss -Hltn | grep -q ':8080 ' && ss -Hlun | grep -q ':13 ' && exit 0; "
                         "sleep 0.1; done; exit 1") != 0) {
      skip = "the lan services did not start";
      return;
    }
    budget_ = *home_budget::HomeBudget::plan(513, 149'120, std::uint64_t{8} << 30);
    forwarder = HomeForwarder::create(io.get_executor(), mtu_, budget_, token, std::move(stack_clock));
    // Every thread enters the host namespace: a host socket lives where its thread made it.
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
      threads_.emplace_back([this] {
        support::InNamespace inside(lan_->host_ns());
        io.run_for(300s);
      });
    }
  }
  ~HomeRig() {
    if (forwarder) (void)run(forwarder->shutdown());
    token.cancel();
    work_.reset();
    if (!threads_.empty()) io.stop();
    for (auto& thread : threads_) thread.join();
  }

  template <typename T>
  T run(asio::awaitable<T> work) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io, std::move(work), asio::use_future).get();
    } else {
      auto wrapped = [](asio::awaitable<T> work) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(work); };
      return std::move(*asio::co_spawn(io, wrapped(std::move(work)), asio::use_future).get());
    }
  }

  // A device's namespace at 10.77.0.{octet}, its session prepared and committed, its TUN fed.
  common::Result<std::shared_ptr<Device>, std::string> device(std::uint8_t octet, std::uint8_t session,
                                                            HomeDnsPolicy kind = HomeDnsPolicy::CurrentNetwork,
                                                            std::vector<asio::ip::udp::endpoint> servers = {}) {
    auto rig = support::TunRig::create(io.get_executor(), {.mtu = mtu_,
                                                           .ipv4 = "10.77.0." + std::to_string(octet),
                                                           .ipv6 = "fd77:a7c1:5e3b::" + std::to_string(octet)});
    if (!rig) return std::unexpected(rig.error());
    auto d = std::make_shared<Device>(Device{.rig = std::move(*rig), .lease = {}, .inner = {}, .octet = octet});
    d->lease = make_lease(octet, session, kind, clock_, &d->inner);
    auto prepared = prepare(d->lease, kind, std::move(servers));
    if (!prepared) return std::unexpected(prepared.error().text());
    if (auto ok = forwarder->commit_session(prepared->authorization, prepared->session_id); !ok)
      return std::unexpected(ok.error().text());
    devices_[d->inner.get()] = d;
    start_pumps(d);
    return d;
  }

  common::Result<HomeSessionKey, VpnError> prepare(const admission::LeaseHandle& lease, HomeDnsPolicy kind,
                                                   std::vector<asio::ip::udp::endpoint> servers = {}) {
    auto reservation = home_budget::HomeBudget::reserve_device(budget_, mtu_);
    if (!reservation) return std::unexpected(reservation.error());
    HomeForwardingContext context{.dns = {.kind = kind, .servers = std::move(servers)}, .interface_scope = std::nullopt,
                                  .mdns = nullptr};
    if (kind != HomeDnsPolicy::CurrentNetwork) context.interface_scope = mdns::HomeMdnsScope{};
    return run(forwarder->prepare_session(std::move(*reservation), lease, std::move(context)));
  }

  support::HomeLan& lan() { return *lan_; }
  int in_lan(const std::string& command) const { return lan_->run_in_lan(command); }

  asio::io_context io;
  common::rt::CancellationToken token;
  std::shared_ptr<HomeForwarder> forwarder;
  std::optional<std::string> skip;
  std::shared_ptr<home_budget::HomeBudget> budget_;
  // While set, nothing is taken from the Home egress queue: the devices read nothing.
  std::atomic<bool> egress_held{false};

 private:
  void start_pumps(const std::shared_ptr<Device>& d) {
    auto forwarder = this->forwarder;
    asio::co_spawn(asio::make_strand(io), [d, forwarder]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buffer(65'536);
      auth::HomeAuthorization handle(d->inner);
      for (;;) {
        auto n = co_await d->rig.tun->read_packet(buffer);
        if (!n) break;
        (void)co_await forwarder->check_packet_source(handle, std::span(buffer.data(), *n));
      }
    }, asio::detached);
    if (egress_started_) return;
    egress_started_ = true;
    asio::co_spawn(asio::make_strand(io), [this, forwarder]() -> asio::awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (;;) {
        while (egress_held) {
          pause.expires_after(10ms);
          (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        auto out = co_await forwarder->next_egress();
        if (!out) break;
        auto found = devices_.find(out->authorization.inner().get());
        if (found != devices_.end()) (void)co_await found->second->rig.tun->write_packet(out->packet);
      }
    }, asio::detached);
  }

  std::shared_ptr<common::rt::Clock> clock_;
  std::uint16_t mtu_;
  std::unique_ptr<support::HomeLan> lan_;
  std::vector<std::unique_ptr<support::ChildProcess>> services_;
  std::map<const void*, std::shared_ptr<Device>> devices_;  // touched on the io thread after set-up
  bool egress_started_ = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io.get_executor()};
  std::vector<std::thread> threads_;
};

#define HOME_RIG(rig, ...)           \
  HomeRig rig{__VA_ARGS__};          \
  if (rig.skip) GTEST_SKIP() << *rig.skip

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::home_rig
