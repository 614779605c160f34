// Sixteen live-send preparations on one peer session at once, over the two-manager road: each
// preparation seals and mines its packet on the manager's blocking pool, taking the session's next
// number as it does; run once more under ThreadSanitizer. Every packet's endpoint proof carries a
// number of its own, and the session counts sixteen uses.
#include <set>
#include <thread>

#include "vantor_client_lib/network/announce/announce.h"

#include "vantor_client_lib/network/peer_sessions/two_managers_fixture.h"

namespace peer_sessions_preparation_race_test {

using namespace two_managers_fixture;
namespace owned_send = vantor_client_lib::client::owned_send;

TEST(PreparationRace, SixteenPreparationsOnOneSessionTakeSixteenDistinctNumbers) {
  constexpr std::size_t kPreparations = 16;
  Road r;
  auto session = r.established_session();
  auto manager = r.a.bench.manager;
  const auto uses_before = session->uses().load();
  std::vector<std::unique_ptr<ps::ManagerClientSide>> sides;
  std::vector<std::future<common::Result<owned_send::ManagedPayload, common::Error>>> preparing;
  const auto payload_of = [](std::size_t i) { return Bytes(1'000 + i, static_cast<std::uint8_t>(i)); };
  for (std::size_t i = 0; i < kPreparations; ++i) {
    sides.push_back(std::make_unique<ps::ManagerClientSide>(
        manager, r.a.text(), ps::manager_routes(manager, network::circuit_probes()), r.a.bench.clock));
    ASSERT_TRUE(sides.back()->resolve_first_hop(r.a.bench.id));
  }
  // All started before any is awaited: the runtime's workers and its blocking pool run them
  // side by side.
  for (std::size_t i = 0; i < kPreparations; ++i)
    preparing.push_back(boost::asio::co_spawn(r.a.bench.runtime->executor(),
                                              sides[i]->prepare_and_pace(session, payload_of(i)), boost::asio::use_future));
  // Every preparation ends before anything is checked: the sides must outlive them.
  std::vector<common::Result<owned_send::ManagedPayload, common::Error>> prepared;
  for (auto& one : preparing) {
    if (one.wait_for(60s) != std::future_status::ready) std::abort();  // the sides cannot go while it runs
    prepared.push_back(one.get());
  }
  std::set<std::uint64_t> numbers;
  for (std::size_t i = 0; i < kPreparations; ++i) {
    ASSERT_TRUE(prepared[i]) << i << ": " << prepared[i].error().full_text();
    // The number the packet's endpoint proof carries for the session.
    auto decoded = wire_envelope::decode(prepared[i]->packet);
    ASSERT_TRUE(decoded && *decoded);
    auto proof = wire_envelope::endpoint_proof(**decoded);
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->session_id, session->session_id());
    numbers.insert(proof->sequence);
  }
  EXPECT_EQ(numbers.size(), kPreparations) << "no number taken twice";
  EXPECT_EQ(*numbers.begin(), uses_before);
  EXPECT_EQ(*numbers.rbegin(), uses_before + kPreparations - 1);
  EXPECT_EQ(session->uses().load(), uses_before + kPreparations);
}

// A sender reading its kept first hop and registration packet after packet while another thread
// re-authenticates its view on the connection and rewrites its identity's entry: every answer is
// a view the table held, and once the writes stop the kept answers are the table's own.
TEST(PreparationRace, KeptFirstHopsAndRegistrationsReadWhileAnotherThreadWritesThem) {
  Road r;
  auto session = r.established_session();
  auto manager = r.a.bench.manager;
  const std::string relay = r.a.bench.relay.text(), circuit = r.a.bench.id, local = r.a.text();
  const auto record = manager->relays->get(relay).value();
  const auto first_view = record.views->get(local).value();
  const std::uint64_t first_id = first_view.client->view_id;
  constexpr std::uint64_t kRenewals = 200;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint64_t i = 1; i <= kRenewals; ++i) {
      auto renewed = *first_view.client;
      renewed.view_id = first_id + i;
      EXPECT_TRUE(network::announce::confirm_identity_route(*manager, record, local, renewed, first_view.registry).value());
      EXPECT_TRUE(manager->set_access_policy(local, nullptr));
    }
    done = true;
  });
  ps::KeptFirstHop kept;
  const auto bytes = Bytes(local.begin(), local.end());
  std::size_t reads = 0;
  while (!done || reads < 100) {
    ++reads;
    auto id = ps::kept_first_hop_view_id(*manager, kept, circuit, local);
    ASSERT_TRUE(id) << id.error().text();
    ASSERT_TRUE(*id >= first_id && *id <= first_id + kRenewals) << *id;
    ps::ManagerClientSide side(manager, local, ps::manager_routes(manager, network::circuit_probes()), r.a.bench.clock);
    ASSERT_TRUE(side.identity_registered(bytes));
    ASSERT_TRUE(side.is_current(r.b.text(), session));
  }
  writer.join();
  EXPECT_EQ(ps::kept_first_hop_view_id(*manager, kept, circuit, local).value(), first_id + kRenewals);
  EXPECT_EQ(ps::first_hop_view_id(*manager, circuit, local).value(), first_id + kRenewals);
}

}  // namespace peer_sessions_preparation_race_test
