// The kernel gateway's dropped TUN packets cost no allocation once its reads are warm: a packet
// above the MTU, an IPv6 packet, one from a device address, one to an address without a lease and
// one to a classic client's lease. Counted with the replaced global operator new (this executable
// alone) and, under the address sanitizer, every allocation of the thread (Asio's frames bypass
// operator new).
#include <atomic>
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "mesh_vpn/kernel_gateway/gateway.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"
#include "mesh_vpn_runtime/kernel_gateway/host_packets.h"
#include "support/allocation_counter.h"

namespace mesh_vpn::kernel_gateway {
namespace kernel_read_alloc_test {

using Bytes = std::vector<std::uint8_t>;

using testing::echo;
using testing::ipv6_to_device;

// Hands out its packets round and round, copying each into the reader's buffer; allocates nothing.
struct CyclingTun final : platform::tun::TunDevice {
  std::vector<Bytes> packets;
  std::size_t next = 0;
  std::string name_ = "tun-cycle";
  const std::string& name() const override { return name_; }
  std::uint32_t interface_index() const override { return 3; }
  boost::asio::awaitable<common::Result<std::size_t, platform::tun::TunError>> read_packet(std::span<std::uint8_t>) override {
    co_return std::unexpected(platform::tun::TunError{});
  }
  common::Result<std::optional<std::size_t>, platform::tun::TunError> try_read_packet(std::span<std::uint8_t> b) override {
    const Bytes& p = packets[next++ % packets.size()];
    std::copy(p.begin(), p.end(), b.begin());
    return p.size();
  }
  boost::asio::awaitable<void> wait_readable() override { co_return; }
  boost::asio::awaitable<common::Result<void, platform::tun::TunError>> write_packet(std::span<const std::uint8_t>) override {
    co_return common::Result<void, platform::tun::TunError>{};
  }
};

struct KernelReadAllocations : ::testing::Test, admission::testing::AdmissionFixture {};

TEST_F(KernelReadAllocations, DroppedTunPacketsAllocateNothingOnceWarm) {
  constexpr int kWarmUp = 1'000, kCounted = 10'000;
  make_state();
  index(lease("classic", 3, /*home=*/false));
  index(lease("home", 2));
  auto tun = std::make_shared<CyclingTun>();
  tun->packets = {echo(1, 2, 1401), ipv6_to_device(), echo(2, 2), echo(1, 4), echo(1, 3)};
  common::rt::CancellationToken gateway_token, caller;
  KernelGateway gateway(tun, nullptr, ReadSide{.admission = state, .cancel = gateway_token, .mtu = 1400});
  Bytes buffer(65'535);

  boost::asio::io_context one(1);
  std::atomic<std::uint64_t> tally{0}, every{0};
  std::uint64_t before = 0, after = 0, every_before = 0, every_after = 0;
  int dropped = 0;
  boost::asio::co_spawn(one, [&]() -> boost::asio::awaitable<void> {
    support::count_thread_into(&tally, &every);
    for (int i = 0; i < kWarmUp + kCounted; ++i) {
      if (i == kWarmUp) {
        before = support::allocations();
        every_before = every.load();
      }
      auto outcome = co_await gateway.read_device(caller, buffer);
      dropped += std::holds_alternative<service::sender::NoPacket>(outcome) ? 1 : 0;
    }
    after = support::allocations();
    every_after = every.load();
    support::count_thread_into(nullptr);
  }, boost::asio::detached);
  one.run();
  EXPECT_EQ(dropped, kWarmUp + kCounted);
  EXPECT_EQ(after - before, 0u);
  if (support::counts_every_allocation()) {
    EXPECT_EQ(every_after - every_before, 0u);
  }
}

}  // namespace kernel_read_alloc_test
}  // namespace mesh_vpn::kernel_gateway
