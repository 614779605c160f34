// The Home gateway's capacity budget: planned once from a memory size, it bounds how many Home
// device stacks, UDP flows, DNS queries and DNS observers the gateway carries. Every reservation
// is refused at once when a count or the memory is used up (never queued), and gives its share
// back when it is dropped; an accounting fault found on the way back is logged and changes nothing.
//
//   auto budget = HomeBudget::plan(513, 149'120, memory_bytes);              // or the refusal
//   auto device = HomeBudget::reserve_device(*budget, 7);                     // its stack's TCP lease
//   auto share = std::make_shared<HomeDeviceShare>();
//   auto flow = HomeBudget::reserve_flow(*budget, HomeReservationKind::UdpFlow, share, kUdpFlowBytes);
//
// Every count sits under the budget's one mutex, held for the comparisons of one call (and, for a
// device, the pool's own short lock of the lease).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/result.h"
#include "ipstack_bridge/tcp/socket_pool.h"
#include "mesh_vpn/error.h"

namespace mesh_vpn::userspace_gateway::home_budget {

enum class HomeReservationKind : std::uint8_t {
  Device = 0,
  UdpFlow = 1,
  DnsQueryUdp = 2,
  DnsQueryTcp = 3,
  DnsObserver = 4,
  ObservedDnsQuery = 5,
};

// The bytes each kind's callers reserve (the plan sizes its limits with the same figures).
inline constexpr std::uint64_t kUdpFlowBytes = 4'344'846;
inline constexpr std::uint64_t kDnsQueryUdpBytes = 33'376;
inline constexpr std::uint64_t kDnsQueryTcpBytes = 279'116;
inline constexpr std::uint64_t kDnsObserverBytes = 143'362;
inline constexpr std::uint64_t kObservedDnsQueryBytes = 0;

// One admitted device's held flow reservations of the kinds UdpFlow to DnsObserver; changed only
// under its budget's mutex.
struct HomeDeviceShare {
  std::array<std::size_t, 4> held{};
};

class HomeBudget;

// A share of the budget; dropping it gives the share back.
class HomeReservation {
 public:
  HomeReservation(HomeReservation&& other) noexcept;
  HomeReservation& operator=(HomeReservation&& other) noexcept;
  HomeReservation(const HomeReservation&) = delete;
  HomeReservation& operator=(const HomeReservation&) = delete;
  ~HomeReservation() { release(); }

  HomeReservationKind kind() const { return kind_; }
  std::uint64_t bytes() const { return bytes_; }
  // Gives the share back now (the reservation is then empty).
  void release();

 private:
  friend class HomeBudget;
  HomeReservation(HomeReservationKind kind, std::shared_ptr<HomeDeviceShare> share,
                  std::shared_ptr<HomeBudget> budget, std::uint64_t bytes)
      : kind_(kind), share_(std::move(share)), budget_(std::move(budget)), bytes_(bytes) {}
  HomeReservationKind kind_;
  std::shared_ptr<HomeDeviceShare> share_;
  std::shared_ptr<HomeBudget> budget_;  // empty once released
  std::uint64_t bytes_;
};
using HomeFlowReservation = HomeReservation;

// A device's reservation: its stack's lease of the shared TCP pool and the caller's value, handed
// back unchanged. The lease is let go with the reservation; connections that still hold it keep it
// counted by the pool.
struct HomeDeviceReservation {
  HomeReservation reservation;
  std::shared_ptr<ipstack_bridge::tcp::socket_pool::TcpPoolLease> lease;
  std::uint16_t value = 0;
};

// The counts of a budget at one moment.
struct HomeBudgetCounters {
  std::size_t stacks_in_use = 0;
  std::size_t channels_in_use = 0;
  std::array<std::size_t, 5> flows_in_use{};  // kinds UdpFlow to ObservedDnsQuery
  std::uint64_t memory_in_use = 0;
  friend bool operator==(const HomeBudgetCounters&, const HomeBudgetCounters&) = default;
};

class HomeBudget : public std::enable_shared_from_this<HomeBudget> {
 public:
  // A quarter of the pool, at most 128 units; `State` "Home forwarding capacity calculation
  // overflow" for a pool below 4 units.
  static common::Result<std::uint32_t, VpnError> device_share(std::uint32_t pool_units);

  // `State` "Home device UDP flow share is exhausted", "... DNS query share ..." (over UDP and
  // over TCP alike), "... DNS observer share ...".
  static VpnError udp_flow_share_exhausted();
  static VpnError dns_query_share_exhausted();
  static VpnError dns_observer_share_exhausted();

  // 1,409,024 + the bookkeeping of one 819,200-byte buffer: 1,411,160.
  static common::Result<std::uint64_t, VpnError> tcp_socket_bytes();
  // What a device reservation charges beside its 16 sockets: 6,582,805.
  static common::Result<std::uint64_t, VpnError> device_application_bytes();
  // A pool of `sockets` for `stacks` leases: protected share sockets / 4 / stacks, per-lease
  // maximum min(sockets, sockets / 4 above 67 sockets, else 16).
  static common::Result<std::shared_ptr<ipstack_bridge::tcp::socket_pool::TcpSocketPool>, VpnError> shared_tcp_pool(
      std::uint64_t sockets, std::uint64_t stacks);

  // The budget for `entries` table entries and `extra_bytes` of a quarter of `memory_bytes`, or
  // the refusal ("Home forwarding capacity requires ...", "... calculation overflow", "Home shared
  // TCP capacity is invalid: ...").
  static common::Result<std::shared_ptr<HomeBudget>, VpnError> plan(std::uint64_t entries, std::uint64_t extra_bytes,
                                                                    std::uint64_t memory_bytes);
  // "Home forwarding capacity is busy" (stacks, channels or memory), "Home TCP lease reservation
  // failed: {}".
  static common::Result<HomeDeviceReservation, VpnError> reserve_device(const std::shared_ptr<HomeBudget>& budget,
                                                                        std::uint16_t value);
  // The device's share (kinds UdpFlow to DnsObserver; ignored for ObservedDnsQuery) is held by the
  // reservation, and let go when the call fails.
  static common::Result<HomeReservation, VpnError> reserve_flow(const std::shared_ptr<HomeBudget>& budget,
                                                                HomeReservationKind kind,
                                                                std::shared_ptr<HomeDeviceShare> share,
                                                                std::uint64_t bytes);

  std::size_t udp_flow_limit() const { return udp_flow_limit_; }
  std::size_t device_udp_share() const { return device_udp_share_; }
  std::uint64_t memory_capacity() const { return memory_capacity_; }
  std::size_t tcp_sockets() const { return tcp_sockets_; }
  std::size_t stack_limit() const { return tcp_sockets_ / 16; }
  const std::shared_ptr<ipstack_bridge::tcp::socket_pool::TcpSocketPool>& tcp_pool() const { return tcp_pool_; }
  HomeBudgetCounters counters() const;

 private:
  friend class HomeReservation;
  HomeBudget() = default;
  void give_back(const HomeReservation& reservation);

  std::size_t udp_flow_limit_ = 0;
  std::size_t device_udp_share_ = 0;
  std::uint64_t memory_capacity_ = 0;
  std::size_t tcp_sockets_ = 0;
  std::shared_ptr<ipstack_bridge::tcp::socket_pool::TcpSocketPool> tcp_pool_;
  mutable std::mutex mutex_;
  HomeBudgetCounters counters_;  // guarded by mutex_, and so is every HomeDeviceShare of it
};

}  // namespace mesh_vpn::userspace_gateway::home_budget
