// A Home directory rebuild for 128 members that all need a frame (the member view, the staleness
// decisions, each recipient's list and its frame) beside encoding the same 128 frames alone from
// lists made beforehand. The view is built once and shared by every recipient's frame, so the
// rebuild should cost at most twice the encoding; the ratio is printed after the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mesh_vpn/admission/client_leases.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/home_runtime/directory/rebuild.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"

namespace {

namespace directory = mesh_vpn::home_runtime::directory;
namespace admission = mesh_vpn::admission;

// make_home writes i + 1 into a single byte of the session id, here 1 to 128. At i = 255 it wraps
// to 0 and at i = 256 it is 1 again, so more than 256 members would share ids.
constexpr std::size_t kMembers = 128;

struct Home {
  // Records and registry describe the same members, joined by identity: a member added to one
  // needs its entry in the other and in `approved`.
  std::vector<directory::MemberRecord> records;
  directory::RegistrySnapshot registry;
  std::vector<std::vector<directory::Member>> lists;  // each recipient's members, for the encoding alone
};

// Makes a new signing key for each member, so two calls give different identities in a different
// order. Figures to be compared directly should come from one Home, as in main.
Home make_home() {
  Home home;
  auto approved = std::make_shared<std::vector<std::string>>();
  for (std::size_t i = 0; i < kMembers; ++i) {
    const std::string identity =
        relay_lib::crypto::asymmetric::encode_identity(relay_lib::crypto::asymmetric::generate_signing_key().second);
    std::array<std::uint8_t, 16> session{};
    session[0] = static_cast<std::uint8_t>(i + 1);
    mesh_vpn::admission::home_admission::HomeGrant grant{.route_set = {},
                                                         .attempt_id = *mesh_vpn::HomeAttemptId::create(session),
                                                         .session_id = *mesh_vpn::HomeSessionId::create(session),
                                                         .tunnel_ipv6 = {},
                                                         .tunnel_ipv4 = {}};
    auto inner = admission::home_authorization::HomeAuthorizationInner::create(grant, {}, true);
    admission::KeptRequest request{.request = {.supported_capabilities = 0x3f, .attempt_id = grant.attempt_id},
                                   .password_digest = std::nullopt};
    auto lease = std::make_shared<admission::HomeLease>(
        admission::HomeLease::Fields{.request = request, .authorization = inner, .reservation = std::nullopt});
    home.records.push_back({std::make_shared<const std::string>(identity), admission::MemberSharingState(lease), 0});
    approved->push_back(identity);
    mesh_vpn::home_runtime::DeviceRegistration device;
    device.client_identity = identity;
    device.display_name = "Member " + std::to_string(i);
    device.confirmed = true;
    home.registry.devices.emplace(identity, device);
  }
  // Fresh keys come in no particular order, so the identities are sorted before the registry gets
  // them.
  std::ranges::sort(*approved);
  home.registry.approved = approved;
  // This view serves only to prepare the lists; rebuild_once works from the records and the
  // registry, so its time includes what is done here ahead of the encoding.
  auto view = directory::build_member_view(home.records, home.registry);
  for (const auto& [identity, recipient] : view.members) {
    std::vector<directory::Member> list;
    for (const auto& entry : view.listed) {
      // A recipient is left out of its own list: with all 128 members listed, each list holds 127
      // entries.
      if (*entry.identity != identity) list.push_back({*entry.identity, entry.display_name, entry.role});
    }
    home.lists.push_back(std::move(list));
  }
  return home;
}

// One rebuild from a fresh state: every member's frame is due.
std::size_t rebuild_once(const Home& home) {
  directory::DirectoryState state;
  auto batches = directory::rebuild(state, home.records, home.registry, true);
  // The count lets main check that no member was passed over.
  return batches.deliveries.size();
}

std::size_t encode_once(const Home& home, directory::DirectoryBuilder& builder) {
  std::size_t built = 0;
  // A frame that fails to build adds 0 and the loop goes on, so a failure shows only as a total
  // below the number of lists. One builder serves all the frames in turn.
  for (const auto& list : home.lists) built += directory::build_directory(builder, 1, 0, list).has_value();
  return built;
}

// Mean time of one call in nanoseconds: 20 rounds in 40 ms give 2,000,000. `rounds` must be above
// zero.
template <typename F>
double nanos(F run, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(run());
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / rounds;
}

void BM_Rebuild128(benchmark::State& state) {
  // Static, because the library may call this function several times while it looks for an
  // iteration count; the 128 keys are then made once, and outside the timed loop.
  static const Home home = make_home();
  for (auto _ : state) benchmark::DoNotOptimize(rebuild_once(home));
}
BENCHMARK(BM_Rebuild128);

void BM_Encode128FramesAlone(benchmark::State& state) {
  static const Home home = make_home();
  directory::DirectoryBuilder builder;
  for (auto _ : state) benchmark::DoNotOptimize(encode_once(home, builder));
}
BENCHMARK(BM_Encode128FramesAlone);

}  // namespace

// Written out instead of BENCHMARK_MAIN because the ratio is measured after the registered runs
// and decides the exit code.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const Home home = make_home();
  directory::DirectoryBuilder builder;
  // Checked before any timing: a rebuild that skipped members, or an encoding that failed early,
  // would do less work and make the ratio meaningless.
  if (rebuild_once(home) != kMembers || encode_once(home, builder) != kMembers) {
    std::fprintf(stderr, "a benchmark frame was not built\n");
    return 1;
  }
  double ratios[5];
  for (double& r : ratios) {
    // Both sides run back to back within each sample, so a slow spell of the machine tends to
    // touch both and partly cancels out.
    r = nanos([&] { return rebuild_once(home); }, 20) / nanos([&] { return encode_once(home, builder); }, 20);
  }
  // Sorted so that index 2 is the median of five. From 1.6, 1.7, 1.8, 1.9 and 3.0 it takes 1.8,
  // and the one disturbed sample does not fail the run.
  std::sort(std::begin(ratios), std::end(ratios));
  std::printf("128 members, rebuild / encoding its 128 frames alone: %.2f (target at most 2)\n", ratios[2]);
  // Compares the unrounded ratio: 2.004 prints as 2.00 and still exits with 1.
  return ratios[2] <= 2.0 ? 0 : 1;
}
