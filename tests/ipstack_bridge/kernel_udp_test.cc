// The UDP part against the kernel's stack: a device namespace sends datagrams through a TUN, the
// pump carries them into the stack with a seeded delay, and an echo task writes each back.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ipstack/wire/address.h"
#include "ipstack_bridge/stack/build.h"
#include "support/child_process.h"
#include "support/paths.h"
#include "support/tun_rig.h"

namespace ipstack_bridge_kernel_udp_test {
namespace asio = boost::asio;
namespace wire = ipstack::wire;
using ipstack_bridge::udp::Datagram;

constexpr int kCount = 1000;

std::vector<std::uint8_t> pattern(int i) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(i) * 1472 / (kCount - 1));
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = static_cast<std::uint8_t>((static_cast<std::size_t>(i) + j * 31) & 0xFF);
  return out;
}

struct Seen {
  int datagrams = 0;
  std::vector<bool> indices = std::vector<bool>(kCount, false);
  std::string first_difference;
};

// The index of the datagram of `size` bytes: the sizes grow by more than one byte per index.
std::optional<int> index_of_size(std::size_t size) {
  for (int i = 0; i < kCount; ++i) {
    if (pattern(i).size() == size) return i;
  }
  return std::nullopt;
}

// The empty first datagram is not echoed, so the second follows it at once and the pump may let it
// overtake: datagrams are told apart by their size, not by their order of arrival.
TEST(KernelUdp, DatagramsLeaveTheReaderByteExactAndTheirEchoesReturn) {
  asio::io_context io;
  auto rig = support::TunRig::create(io.get_executor(), {.mtu = 1520});
  if (!rig) GTEST_SKIP() << rig.error();

  auto options = ipstack_bridge::stack::default_options();
  options.enable_udp = true;
  options.udp_queue_capacity = 16;
  options.packet_queue_capacity = 16;
  auto built = ipstack_bridge::stack::build(std::move(options));
  ASSERT_TRUE(built);
  auto [sink, stream] = std::move(built->stack).split();
  auto [reader, writer] = std::move(*built->udp).split();
  auto counters = support::start_pump(io.get_executor(), rig->tun, std::move(sink), std::move(stream),
                                      {.seed = 78, .max_delay = std::chrono::microseconds(2000)});

  Seen seen;
  asio::co_spawn(io, [&seen, r = std::move(reader), w = std::move(writer)]() mutable -> asio::awaitable<void> {
    const wire::IpEndpoint device4{wire::Ipv4Address{{10, 0, 0, 2}}, 40000};
    const wire::IpEndpoint remote4{wire::Ipv4Address{{198, 51, 100, 7}}, 9};
    wire::Ipv6Address d6{}, r6{};
    d6.octets[0] = 0xfd, d6.octets[15] = 2;
    r6.octets[0] = 0x20, r6.octets[1] = 0x01, r6.octets[2] = 0x0d, r6.octets[3] = 0xb8, r6.octets[15] = 7;
    while (auto d = co_await r.next()) {
      ++seen.datagrams;
      const auto index = index_of_size(d->payload.size());
      if (!index || seen.indices[static_cast<std::size_t>(*index)]) {
        if (seen.first_difference.empty()) seen.first_difference = "an unexpected or repeated datagram of " + std::to_string(d->payload.size()) + " bytes";
        continue;
      }
      const int i = *index;
      seen.indices[static_cast<std::size_t>(i)] = true;
      const bool v6 = i % 2 == 1;
      const Datagram expected{pattern(i), v6 ? wire::IpEndpoint{d6, 40000} : device4, v6 ? wire::IpEndpoint{r6, 9} : remote4};
      if (seen.first_difference.empty() && !(*d == expected)) {
        seen.first_difference = "datagram " + std::to_string(i) + ": " + std::to_string(d->payload.size()) + " bytes from " +
                                wire::to_string(d->source) + " to " + wire::to_string(d->destination);
      }
      // The echo and its send are made before the co_await: g++ 12 destroys a temporary built
      // inside a co_await expression twice.
      Datagram echo{std::move(d->payload), d->destination, d->source};
      auto sending = w.send(std::move(echo));
      auto sent = co_await std::move(sending);
      if (!sent && seen.first_difference.empty()) seen.first_difference = "echo refused: " + sent.error().text();
    }
  }, asio::detached);

  std::thread runner([&] { io.run_for(std::chrono::seconds(150)); });
  support::ChildProcess peer("/usr/sbin/ip",
                             {"netns", "exec", rig->ns_name(), "/usr/bin/python3",
                              (support::source_dir() / "tests/ipstack_bridge/kernel_udp_peer.py").string(),
                              std::to_string(kCount)},
                             support::child_environment({}));
  const int status = peer.wait(std::chrono::seconds(120));
  io.stop();
  runner.join();
  EXPECT_EQ(status, 0) << peer.errors();
  EXPECT_EQ(seen.datagrams, kCount);
  EXPECT_EQ(seen.first_difference, "");
  EXPECT_EQ(counters->refused, 0u);
}

}  // namespace ipstack_bridge_kernel_udp_test
