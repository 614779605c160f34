#include "mesh_vpn/userspace_gateway/home_budget.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/result.h"
#include "ipstack_bridge/tcp_buffer_overhead.h"

namespace mesh_vpn::userspace_gateway::home_budget {

namespace {

constexpr const char* kLog = "mesh_vpn::userspace_gateway::home_budget";

constexpr std::uint64_t kSocketReserve = 1'409'024;
constexpr std::uint64_t kSocketBuffer = 819'200;
constexpr std::uint64_t kPerEntryBytes = 65'831;
constexpr std::uint64_t kPlanEntriesBeyond = 512;
constexpr std::uint64_t kDnsAllowance = 15'497'632;
constexpr std::uint64_t kFlowHeadroom = 17'379'384;
constexpr std::uint64_t kLargeMemory = 2'224'561'152;
constexpr std::uint64_t kDeviceApplicationBytes = 6'582'805;
constexpr std::uint64_t kSocketsPerDevice = 16;
constexpr std::uint64_t kStackLimit = 16;
constexpr std::size_t kChannelsPerDevice = 32;
constexpr std::size_t kChannelLimit = 512;
constexpr std::size_t kUdpFlowCap = 512;

// Per-device and global limits of the flow kinds UdpFlow to ObservedDnsQuery (the UDP flow limits
// come from the plan).
constexpr std::size_t kDeviceLimits[] = {0, 32, 8, 4};
constexpr std::size_t kGlobalLimits[] = {0, 128, 32, 16, 256};

VpnError overflow() { return VpnError::state("Home forwarding capacity calculation overflow"); }
VpnError busy() { return VpnError::state("Home forwarding capacity is busy"); }

std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// 16 sockets and the application bytes: what one device may use in all.
common::Result<std::uint64_t, VpnError> device_bytes() {
  auto socket = HomeBudget::tcp_socket_bytes();
  if (!socket) return std::unexpected(socket.error());
  auto sockets = mul(kSocketsPerDevice, *socket);
  auto total = sockets ? add(*sockets, kDeviceApplicationBytes) : std::nullopt;
  if (!total) return std::unexpected(overflow());
  return *total;
}

std::size_t flow_index(HomeReservationKind kind) { return static_cast<std::size_t>(kind) - 1; }

}  // namespace

common::Result<std::uint32_t, VpnError> HomeBudget::device_share(std::uint32_t pool_units) {
  if (pool_units < 4) return std::unexpected(overflow());
  return std::min<std::uint32_t>(pool_units / 4, 128);
}

VpnError HomeBudget::udp_flow_share_exhausted() { return VpnError::state("Home device UDP flow share is exhausted"); }
VpnError HomeBudget::dns_query_share_exhausted() { return VpnError::state("Home device DNS query share is exhausted"); }
VpnError HomeBudget::dns_observer_share_exhausted() {
  return VpnError::state("Home device DNS observer share is exhausted");
}

common::Result<std::uint64_t, VpnError> HomeBudget::tcp_socket_bytes() {
  auto total = add(kSocketReserve, ipstack_bridge::tcp_buffer_overhead(kSocketBuffer));
  if (!total) return std::unexpected(VpnError::state("TCP socket memory reservation overflow"));
  return *total;
}

common::Result<std::uint64_t, VpnError> HomeBudget::device_application_bytes() {
  auto all = device_bytes();
  if (!all) return all;
  auto socket = tcp_socket_bytes();
  if (!socket) return socket;
  auto sockets = mul(kSocketsPerDevice, *socket);
  if (!sockets || *sockets > *all) return std::unexpected(overflow());
  return *all - *sockets;
}

common::Result<std::shared_ptr<ipstack_bridge::tcp::socket_pool::TcpSocketPool>, VpnError> HomeBudget::shared_tcp_pool(
    std::uint64_t sockets, std::uint64_t stacks) {
  if (sockets == 0 || stacks == 0 || sockets / 4 < stacks) return std::unexpected(overflow());
  const std::uint64_t per_lease_max = std::min(sockets, sockets > 67 ? sockets / 4 : 16);
  auto pool = ipstack_bridge::tcp::socket_pool::TcpSocketPool::create(sockets, stacks, sockets / 4 / stacks,
                                                                      per_lease_max);
  if (!pool) return std::unexpected(VpnError::state("Home shared TCP capacity is invalid: " + pool.error().text()));
  return std::move(*pool);
}

common::Result<std::shared_ptr<HomeBudget>, VpnError> HomeBudget::plan(std::uint64_t entries, std::uint64_t extra_bytes,
                                                                       std::uint64_t memory_bytes) {
  const std::uint64_t capacity = memory_bytes / 4;
  auto table = add(entries, kPlanEntriesBeyond);
  auto table_bytes = table ? mul(kPerEntryBytes, *table) : std::nullopt;
  auto fixed = table_bytes ? add(extra_bytes, *table_bytes) : std::nullopt;
  if (!fixed || *fixed > std::numeric_limits<std::uint64_t>::max() - kDnsAllowance) return std::unexpected(overflow());
  auto device = device_bytes();
  if (!device) return std::unexpected(device.error());
  auto sum = add(*device, *fixed);
  sum = sum ? add(*sum, kDnsAllowance) : std::nullopt;
  auto required = sum ? add(*sum, kFlowHeadroom) : std::nullopt;
  if (!required) return std::unexpected(overflow());
  if (capacity < *required) {
    return std::unexpected(VpnError::state(
        fmt::format("Home forwarding capacity requires {} application bytes and {} TCP sockets, but {} bytes and {} "
                    "sockets are available",
                    *required, kSocketsPerDevice, capacity, kStackLimit * kSocketsPerDevice)));
  }
  const std::uint64_t left = capacity - *fixed - kDnsAllowance;
  const std::uint64_t share = std::max(left / 2, left >= kLargeMemory ? left - kLargeMemory : 0);
  std::uint64_t stacks = share < *device ? 1 : std::min(share / *device, kStackLimit);
  stacks = std::min(stacks, (left - kFlowHeadroom) / *device);
  auto devices = mul(stacks, *device);
  if (!devices || *devices > left) return std::unexpected(overflow());
  const std::uint64_t rest = left - *devices;
  if (rest < kUdpFlowBytes) return std::unexpected(overflow());
  const std::uint64_t flows = std::min<std::uint64_t>(rest / kUdpFlowBytes, kUdpFlowCap);
  if (flows < 4) return std::unexpected(overflow());
  auto device_share_of = device_share(static_cast<std::uint32_t>(flows));
  if (!device_share_of) return std::unexpected(device_share_of.error());
  auto socket = tcp_socket_bytes();
  if (!socket) return std::unexpected(socket.error());
  const std::uint64_t sockets = stacks * kSocketsPerDevice;
  auto socket_memory = mul(sockets, *socket);
  auto in_use = socket_memory ? add(*fixed, *socket_memory) : std::nullopt;
  if (!in_use) return std::unexpected(overflow());
  auto pool = shared_tcp_pool(sockets, stacks);
  if (!pool) return std::unexpected(pool.error());

  std::shared_ptr<HomeBudget> budget(new HomeBudget());
  budget->udp_flow_limit_ = static_cast<std::size_t>(flows);
  budget->device_udp_share_ = *device_share_of;
  budget->memory_capacity_ = capacity;
  budget->tcp_sockets_ = static_cast<std::size_t>(sockets);
  budget->tcp_pool_ = std::move(*pool);
  budget->counters_.memory_in_use = *in_use;
  return budget;
}

common::Result<HomeDeviceReservation, VpnError> HomeBudget::reserve_device(const std::shared_ptr<HomeBudget>& budget,
                                                                           std::uint16_t value) {
  auto bytes = device_application_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  std::lock_guard lock(budget->mutex_);
  auto& counts = budget->counters_;
  auto memory = add(counts.memory_in_use, *bytes);
  if (!memory || counts.channels_in_use > std::numeric_limits<std::size_t>::max() - kChannelsPerDevice ||
      counts.stacks_in_use == std::numeric_limits<std::size_t>::max()) {
    return std::unexpected(overflow());
  }
  if (counts.channels_in_use + kChannelsPerDevice > kChannelLimit || counts.stacks_in_use + 1 > budget->stack_limit() ||
      *memory > budget->memory_capacity_) {
    return std::unexpected(busy());
  }
  auto lease = budget->tcp_pool_->reserve_lease();
  if (!lease) return std::unexpected(VpnError::state("Home TCP lease reservation failed: " + lease.error().text()));
  counts.stacks_in_use += 1;
  counts.channels_in_use += kChannelsPerDevice;
  counts.memory_in_use = *memory;
  return HomeDeviceReservation{.reservation = HomeReservation(HomeReservationKind::Device, nullptr, budget, *bytes),
                               .lease = std::move(*lease),
                               .value = value};
}

common::Result<HomeReservation, VpnError> HomeBudget::reserve_flow(const std::shared_ptr<HomeBudget>& budget,
                                                                   HomeReservationKind kind,
                                                                   std::shared_ptr<HomeDeviceShare> share,
                                                                   std::uint64_t bytes) {
  const bool per_device = kind >= HomeReservationKind::UdpFlow && kind <= HomeReservationKind::DnsObserver;
  if (kind == HomeReservationKind::ObservedDnsQuery) share.reset();
  // A missing device share is a caller's fault; it cannot be counted, so the reservation is refused.
  if (per_device && !share) return std::unexpected(VpnError::state("invalid Home flow reservation"));
  std::lock_guard lock(budget->mutex_);
  auto& counts = budget->counters_;
  auto memory = add(counts.memory_in_use, bytes);
  if (!memory) return std::unexpected(overflow());
  if (per_device) {
    const std::size_t index = flow_index(kind);
    const std::size_t limit = kind == HomeReservationKind::UdpFlow ? budget->device_udp_share_ : kDeviceLimits[index];
    if (share->held[index] >= limit) {
      switch (kind) {
        case HomeReservationKind::UdpFlow:
          return std::unexpected(udp_flow_share_exhausted());
        case HomeReservationKind::DnsObserver:
          return std::unexpected(dns_observer_share_exhausted());
        default:
          return std::unexpected(dns_query_share_exhausted());
      }
    }
  }
  if (kind == HomeReservationKind::Device || kind > HomeReservationKind::ObservedDnsQuery) {
    return std::unexpected(VpnError::state("invalid Home flow reservation"));
  }
  const std::size_t index = flow_index(kind);
  const std::size_t global = kind == HomeReservationKind::UdpFlow ? budget->udp_flow_limit_ : kGlobalLimits[index];
  if (counts.flows_in_use[index] >= global || *memory > budget->memory_capacity_) return std::unexpected(busy());
  counts.flows_in_use[index] += 1;
  if (per_device) share->held[index] += 1;
  counts.memory_in_use = *memory;
  return HomeReservation(kind, std::move(share), budget, bytes);
}

HomeBudgetCounters HomeBudget::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

void HomeBudget::give_back(const HomeReservation& reservation) {
  std::lock_guard lock(mutex_);
  auto& counts = counters_;
  if (reservation.kind_ == HomeReservationKind::Device) {
    if (counts.stacks_in_use == 0) {
      common::log::error(kLog, "Home stack reservation accounting underflow");
      return;
    }
    if (counts.channels_in_use < kChannelsPerDevice) {
      common::log::error(kLog, "Home channel reservation accounting underflow");
      return;
    }
    counts.stacks_in_use -= 1;
    counts.channels_in_use -= kChannelsPerDevice;
  } else {
    const std::size_t index = flow_index(reservation.kind_);
    if (counts.flows_in_use[index] == 0) {
      common::log::error(kLog, "Home flow reservation accounting underflow");
      return;
    }
    if (reservation.share_ && reservation.share_->held[index] == 0) {
      common::log::error(kLog, "Home device reservation accounting underflow");
      return;
    }
    counts.flows_in_use[index] -= 1;
    if (reservation.share_) reservation.share_->held[index] -= 1;
  }
  if (counts.memory_in_use < reservation.bytes_) {
    common::log::error(kLog, "Home memory reservation accounting underflow");
    return;
  }
  counts.memory_in_use -= reservation.bytes_;
}

HomeReservation::HomeReservation(HomeReservation&& other) noexcept
    : kind_(other.kind_),
      share_(std::move(other.share_)),
      budget_(std::move(other.budget_)),
      bytes_(other.bytes_) {}

HomeReservation& HomeReservation::operator=(HomeReservation&& other) noexcept {
  if (this != &other) {
    release();
    kind_ = other.kind_;
    share_ = std::move(other.share_);
    budget_ = std::move(other.budget_);
    bytes_ = other.bytes_;
  }
  return *this;
}

void HomeReservation::release() {
  if (auto budget = std::move(budget_)) budget->give_back(*this);
  share_.reset();
}

}  // namespace mesh_vpn::userspace_gateway::home_budget
