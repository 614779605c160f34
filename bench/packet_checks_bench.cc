// The per-packet checks of the Home packet paths: the tunnel packet inspection with its flow key,
// and the revalidation of a device's authorization (unbound, and bound to its relay endpoint
// through an engine that answers at once). Each reports ns per packet and this process's
// allocations per packet (counted by the tests' replaced operator new).
//
// Targets (not asserted): 0 allocations per packet on every path that succeeds; in a release
// build, the inspection with its flow key and a revalidation each well under a microsecond.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/internet_checksum.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/admission/inspection.h"
#include "support/allocation_counter.h"

namespace {

namespace auth = mesh_vpn::admission::home_authorization;
using namespace std::chrono_literals;

// A 1,280-byte IPv4 UDP packet from a device's tunnel address to a LAN host, port 53.
std::vector<std::uint8_t> udp_packet() {
  std::vector<std::uint8_t> p(1280, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  const std::array<std::uint8_t, 8> addresses{10, 77, 0, 2, 192, 168, 1, 20};
  std::copy(addresses.begin(), addresses.end(), p.begin() + 12);
  common::write_ipv4_header_checksum(std::span(p).first(20));
  p[20] = 0x9c;  // source port 40000
  p[21] = 0x40;
  p[23] = 53;
  const std::size_t udp_length = p.size() - 20;
  p[24] = static_cast<std::uint8_t>(udp_length >> 8);
  p[25] = static_cast<std::uint8_t>(udp_length);
  return p;
}

void report_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocations_per_packet"] =
      benchmark::Counter(static_cast<double>(support::allocations() - before), benchmark::Counter::kAvgIterations);
}

void BM_InspectAndFlowKey(benchmark::State& state) {
  const auto packet = udp_packet();
  const auto before = support::allocations();
  for (auto _ : state) {
    auto inspected = mesh_vpn::admission::inspection::inspect_tunnel_packet(packet, 1500);
    if (!inspected) {
      state.SkipWithError("the packet was refused");
      break;
    }
    benchmark::DoNotOptimize(mesh_vpn::service::sender::flow_key(*inspected));
  }
  report_allocations(state, before);
}
BENCHMARK(BM_InspectAndFlowKey);

// An engine that vouches for every endpoint at once.
class Vouching final : public auth::EndpointAuthority {
 public:
  explicit Vouching(auth::AdmittedEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
  common::Result<auth::AdmittedEndpoint, mesh_vpn::VpnError> home_sender_endpoint(std::string_view,
                                                                               const auth::SessionKey&) const override {
    return endpoint_;
  }
  common::Result<void, mesh_vpn::VpnError> check_home_endpoint(const auth::AdmittedEndpoint&) const override { return {}; }

 private:
  auth::AdmittedEndpoint endpoint_;
};

void BM_Revalidate(benchmark::State& state) {
  const bool bound = state.range(0) != 0;
  std::array<std::uint8_t, 16> ones{};
  ones.fill(1);
  auth::HomeGrant grant{.attempt_id = *mesh_vpn::HomeAttemptId::create(ones),
                        .session_id = *mesh_vpn::HomeSessionId::create(ones)};
  const auth::AdmittedEndpoint endpoint{.deadline = auth::Clock::steady()->now() + 1h, .session_key = {7}};
  auto inner = auth::HomeAuthorizationInner::create(grant, endpoint, true);
  auto engine = std::make_shared<const Vouching>(endpoint);
  auto handle = bound ? *auth::HomeAuthorization::authorize_sender(inner, engine, "device", endpoint.session_key)
                      : auth::HomeAuthorization(inner);
  const auto before = support::allocations();
  for (auto _ : state) {
    auto valid = handle.revalidate();
    if (!valid) {
      state.SkipWithError("the authorization was refused");
      break;
    }
  }
  report_allocations(state, before);
}
BENCHMARK(BM_Revalidate)->Arg(0)->Arg(1)->ArgName("bound");

}  // namespace

BENCHMARK_MAIN();
