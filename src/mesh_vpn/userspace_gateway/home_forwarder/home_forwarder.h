// The Home forwarder of one VPN run: the registry of the admitted Home devices' forwarder
// sessions, each a userspace stack of the device's own with its workers, and the Home egress
// queue through which every device stack's output reaches the run's packet device. Also the
// forwarder's own copy of the Home policy.
//
//   auto forwarder = HomeForwarder::create(executor, mtu, budget, run_token);
//   auto device = HomeBudget::reserve_device(budget, mtu);
//   auto key = co_await forwarder->prepare_session(std::move(*device), lease, context);
//   if (auto ok = forwarder->commit_session(key->authorization, key->session_id); !ok) retire...;
//   co_await forwarder->check_packet_source(validated, packet);     // a device packet into its stack
//   auto out = co_await forwarder->next_egress();                   // a packet for some device
//   co_await forwarder->retire_session(lease);                      // that device only
//   co_await forwarder->shutdown();                                 // the run ends
//
// A session belongs to one authorization record (by identity, never by contents): a packet, a
// commit or a retirement that names another record is refused, and packets a replaced or retired
// stack still had queued are dropped at the egress. Every per-device task watches the session's
// token and the authorization's revocation.
//
//   auto policy = home_forwarder::copy_home_policy(*config.home_host);
//   bool approved = addresses::range_table_contains(policy.approved_ranges, destination);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/ip_network.h"
#include "mesh_vpn/addresses.h"
#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "common/rt/semaphore.h"
#include "ipstack_bridge/stack/ip_packet_stack.h"
#include "mesh_vpn/admission/client_leases.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/config/home_records.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/home_policy.h"
#include "mesh_vpn/userspace_gateway/home_budget.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/stack_setup.h"
#include "mesh_vpn/userspace_gateway/home_mdns.h"
#include "mesh_vpn/userspace_gateway/mdns.h"

namespace mesh_vpn::userspace_gateway::home_forwarder {

struct HomeForwarderPolicy {
  std::string display_name;
  config::HomeInterfaceSelection selected_interface;
  std::vector<common::ip_network::IpNetwork> approved_networks;  // ascending: IPv4 first, then address, then prefix
  config::SocketAddress strict_resolver;
  std::uint64_t generation = 0;
  bool allow_home_internet = false;
  bool loopback_resolver_explicitly_accepted = false;
  std::vector<addresses::AddressRange> approved_ranges;  // of the networks, sorted
};

HomeForwarderPolicy copy_home_policy(const config::HostHomePolicy& policy);

using admission::LeaseHandle;
using admission::home_authorization::HomeAuthorization;

// The largest packet a device stack may hand on or take: an IPv6 header and a whole payload.
inline constexpr std::size_t kHomeFrameLimit = 65'575;
inline constexpr std::size_t kHomeEgressQueue = 512;

// What the device's workers are told of its DNS: the home resolver with `StrictHome`, the host's
// servers in the order they are asked with `HostFallback`, none with `CurrentNetwork`.
struct HostDnsPolicy {
  HomeDnsPolicy kind = HomeDnsPolicy::StrictHome;
  std::vector<boost::asio::ip::udp::endpoint> servers;
};

// What Home admission hands a preparation beside the lease, from the host's Home policy: the DNS
// policy (its kind must be the admitted one), the selected home interface's mDNS scope and the
// device's Home mDNS context (both needed unless the DNS kind is `CurrentNetwork`).
struct HomeForwardingContext {
  HostDnsPolicy dns;
  std::optional<mdns::HomeMdnsScope> interface_scope;
  std::shared_ptr<const home_mdns::HomeMdns> mdns;
};

// One packet a device stack emitted, with the authorization of the device it is for.
struct HomeEgressPacket {
  std::vector<std::uint8_t> packet;
  HomeAuthorization authorization;
};

struct HomeSessionKey {
  HomeAuthorization authorization;
  HomeSessionId session_id;
};

// The end of a session's task, shared by the task and whoever joins it.
struct HomeTaskEnd;

// One admitted device's forwarder session.
class HomeForwarderSession {
 public:
  HomeForwarderSession(LeaseHandle lease, HomeAuthorization authorization, common::rt::CancellationToken cancel,
                       std::shared_ptr<void> reservation, ipstack_bridge::stack::PacketSink sink,
                       std::shared_ptr<HomeTaskEnd> task);
  const LeaseHandle& lease() const { return lease_; }
  const HomeAuthorization& authorization() const { return authorization_; }
  const common::rt::CancellationToken& cancel() const { return cancel_; }
  // One packet from the device into its stack, waiting for the stack's room; one writer at a
  // time. `State` "Home stack ingress failed: {}". Callers run it under the authorization guard.
  boost::asio::awaitable<common::Result<void, VpnError>> write_ingress(std::span<const std::uint8_t> packet);
  // write_ingress under the authorization guard. A packet that goes in without a wait (the
  // writer's turn free, nothing pending, room in the stack's queue) gets the guard's checks
  // before and after it, as the guard would give them, and no watch; any wait runs under the guard.
  boost::asio::awaitable<common::Result<void, VpnError>> write_ingress_guarded(const HomeAuthorization& authorization,
                                                                             std::span<const std::uint8_t> packet);
  // What is left of a guarded write that could not finish in place: the whole write (nothing was
  // done), or the delivery of the packet already taken, with the writer's turn held.
  struct IngressWait {
    std::optional<common::rt::Semaphore::Permit> flush;
  };
  // write_ingress_guarded without a frame: its answer when the packet goes in without a wait,
  // else what is left, for finish_ingress to carry out under the guard.
  std::variant<common::Result<void, VpnError>, IngressWait> write_ingress_now(const HomeAuthorization& authorization,
                                                                             std::span<const std::uint8_t> packet);
  boost::asio::awaitable<common::Result<void, VpnError>> finish_ingress(const HomeAuthorization& authorization,
                                                                      std::span<const std::uint8_t> packet,
                                                                      IngressWait wait);
  // The task is still running.
  common::Result<bool, VpnError> running() const;
  // Takes the task (once) and waits for its end: `State` "Home forwarder join failed: {}" when it
  // threw or was aborted.
  boost::asio::awaitable<common::Result<void, VpnError>> join(bool ignore_poison = false);

 private:
  LeaseHandle lease_;
  HomeAuthorization authorization_;
  common::rt::CancellationToken cancel_;
  std::shared_ptr<void> reservation_;  // the stack reservation and pool lease of the device
  // The pending packet delivered, waiting for room, with the writer's turn held.
  boost::asio::awaitable<common::Result<void, VpnError>> flush_ingress(common::rt::Semaphore::Permit permit);

  common::rt::Semaphore sink_lock_{1};
  ipstack_bridge::stack::PacketSink sink_;
  mutable common::PoisonMutex task_mutex_;
  std::shared_ptr<HomeTaskEnd> task_;  // empty once taken
};

// The registry; one per run, shared.
class HomeForwarder : public std::enable_shared_from_this<HomeForwarder> {
 public:
  // A registry with no sessions and an egress queue of 512 packets; the sessions' tasks run on
  // `executor` and every session token is a child of `cancel`; the device stacks keep their TCP
  // time on `stack_clock` (none: the steady clock; tests hand in one they move). Never fails.
  static std::shared_ptr<HomeForwarder> create(boost::asio::any_io_executor executor, std::uint16_t mtu,
                                               std::shared_ptr<home_budget::HomeBudget> budget,
                                               common::rt::CancellationToken cancel,
                                               std::shared_ptr<common::rt::Clock> stack_clock = nullptr);
  ~HomeForwarder();

  // Options from the stack defaults with UDP and TCP on, ICMP off, queues of 32, the device's
  // lease (its per-lease maximum is the socket limit), per-socket buffers of 32,768 bytes, TCP
  // windows of 393,216 and 819,200 bytes and the device's MTU; and the stack reservation, taken
  // out of the record. `State` "Home stack reservation was already consumed" when the record's
  // slot is empty; the lease reference taken for the options is then let go again.
  static common::Result<HomeStackSetup, VpnError> stack_setup(HomeDeviceRecord& device);

  // Builds the device's stack, starts its workers and registers the session under the
  // authorization's session id. `State` "Home lease has no authorization", "Home lease has no
  // session", "Home lease has no selected interface", "Home multicast DNS scope was initialized
  // twice", "cannot create Home userspace IP stack: {}", "Home forwarder session was prepared
  // twice" (the registered one stays), "Home forwarder state is unavailable"; `Security` "Home
  // lease forwarding context is inconsistent" when the DNS kinds differ.
  boost::asio::awaitable<common::Result<HomeSessionKey, VpnError>> prepare_session(
      home_budget::HomeDeviceReservation device, LeaseHandle lease, HomeForwardingContext context);
  // `State` "prepared Home forwarder is missing", "prepared Home forwarder stopped before commit";
  // `Security` "prepared Home forwarder authorization changed". Changes nothing.
  common::Result<void, VpnError> commit_session(const HomeAuthorization& authorization, const HomeSessionId& id);
  // Removes the device's session, revokes its authorization (returning once no holder is left),
  // cancels and joins the session; the device's session id (also when none was registered).
  // `State` "Home lease has no session"; `Security` "Home retirement authorization changed"
  // (nothing removed); `State` "Home forwarder join failed: {}".
  boost::asio::awaitable<common::Result<HomeSessionId, VpnError>> retire_session(const LeaseHandle& lease);
  // The next packet of a current device stack. `State` "Home forwarder was cancelled" (it also
  // ends a call that waits; a packet that reached the waiting call first is still handed over),
  // "Home egress queue closed". One caller at a time (others wait their turn).
  boost::asio::awaitable<common::Result<HomeEgressPacket, VpnError>> next_egress();
  // next_egress without a wait, for a reader that waits on other things beside it: its answer
  // when a packet (or the forwarder's end) is there now; nullopt when it would wait (also while
  // another call holds the egress turn), after which egress_waiter's wake-up means "look again"
  // (`after_wait`: then, as in next_egress's wait, a packet that came with the cancellation is
  // still handed over).
  std::optional<common::Result<HomeEgressPacket, VpnError>> try_next_egress(bool after_wait = false);
  // Registered before a try_next_egress, so that what comes in between still wakes the wait.
  common::rt::Notify::Waiter egress_waiter() { return egress_rx_.item_waiter(); }
  // Cancels and joins every session; the first join failure.
  boost::asio::awaitable<common::Result<void, VpnError>> shutdown();

  // A device's packet into its own stack, checked in this order: `Packet` "Home frame length {}
  // exceeds 65575"; the tunnel inspection's error; `Security` "Home packet source does not match
  // its authorization"; "Home forwarder is not current"; "Home packet authorization does not own
  // its stack"; then the write under the authorization guard.
  boost::asio::awaitable<common::Result<void, VpnError>> check_packet_source(const HomeAuthorization& authorization,
                                                                            std::span<const std::uint8_t> packet);
  // check_packet_source without a frame: its answer when the write needs no wait, else the
  // session and what is left of its write, for finish_packet_source.
  struct SourceWait {
    std::shared_ptr<HomeForwarderSession> session;
    HomeForwarderSession::IngressWait ingress;
  };
  std::variant<common::Result<void, VpnError>, SourceWait> check_packet_source_now(const HomeAuthorization& authorization,
                                                                                  std::span<const std::uint8_t> packet);
  static boost::asio::awaitable<common::Result<void, VpnError>> finish_packet_source(
      const HomeAuthorization& authorization, std::span<const std::uint8_t> packet, SourceWait wait);

  std::uint16_t mtu() const { return mtu_; }
  const std::shared_ptr<home_budget::HomeBudget>& budget() const { return budget_; }
  std::size_t session_count() const;
  // For tests of a broken invariant.
  void poison_for_test() { sessions_mutex_.poison(); }

 private:
  HomeForwarder(boost::asio::any_io_executor executor, std::uint16_t mtu,
                std::shared_ptr<home_budget::HomeBudget> budget, common::rt::CancellationToken cancel);
  HomeForwarder(boost::asio::any_io_executor executor, std::uint16_t mtu,
                std::shared_ptr<home_budget::HomeBudget> budget, common::rt::CancellationToken cancel,
                std::pair<common::rt::BoundedSender<HomeEgressPacket>, common::rt::Receiver<HomeEgressPacket>> queue);
  // The next queued packet, under the egress lock.
  boost::asio::awaitable<common::Result<HomeEgressPacket, VpnError>> receive_egress();
  // Once, under the egress lock, before the first wait for a packet: starts the task that wakes
  // that wait when the forwarder is cancelled.
  void watch_cancellation();
  static boost::asio::awaitable<void> wake_on_cancel(std::weak_ptr<HomeForwarder> weak,
                                                     common::rt::CancellationToken lifetime);
  common::Result<std::shared_ptr<HomeForwarderSession>, VpnError> find(const HomeSessionId& id) const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<home_budget::HomeBudget> budget_;
  common::rt::BoundedSender<HomeEgressPacket> egress_tx_;
  common::rt::CancellationToken cancel_;
  mutable common::PoisonMutex sessions_mutex_;
  std::map<HomeSessionId::Bytes, std::shared_ptr<HomeForwarderSession>> sessions_;
  common::rt::Semaphore egress_lock_{1};
  common::rt::Receiver<HomeEgressPacket> egress_rx_;
  bool cancel_watched_ = false;  // under the egress lock
  // Cancelled with `cancel_` or when the forwarder goes: the end of the cancellation watch.
  common::rt::CancellationToken lifetime_;
  std::uint16_t mtu_;
  std::shared_ptr<common::rt::Clock> stack_clock_;
};

}  // namespace mesh_vpn::userspace_gateway::home_forwarder
