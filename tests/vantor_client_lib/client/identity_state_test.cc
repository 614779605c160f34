// The registration of an identity on a relay connection: numbered in creation order, and what its
// release takes back (the connection's pacing budget, its own registry entry only, the circuit
// manager's entry of its number only).
#include "vantor_client_lib/client/identity_state.h"

#include <gtest/gtest.h>

#include "relay_lib/circuit/identity_difficulty.h"
#include "relay_lib/circuit/manager.h"
#include "vantor_client_lib/client/relay_client.h"
#include "vantor_client_lib/network/manager_fixture.h"

namespace client_identity_state_test {

namespace client = vantor_client_lib::client;
namespace ba = relay_lib::schema::bandwidth_assignment;
namespace identity_difficulty = relay_lib::circuit::identity_difficulty;
using manager_fixture::RecordingDownload;
using manager_fixture::RecordingUpload;

class IdentityRegistration : public ::testing::Test {
 protected:
  std::shared_ptr<client::RelayIdentityState> create(std::uint64_t key) {
    return client::RelayIdentityState::create({.identity = identity,
                                               .circuits = circuits,
                                               .relay_identity = slot,
                                               .registry = registry,
                                               .download_pacing = download,
                                               .upload_pacing = upload,
                                               .connection_key = key});
  }
  // Adopts an assignment for the identity at the relay under the registration's number.
  void adopt(const client::RelayIdentityState& state, std::uint64_t generation) {
    ba::Assignment a{.difficulty = {.express = true, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 5, .hash_len_chars = 32},
                     .total_bytes_per_second = 10,
                     .upload_bytes_per_second = 10,
                     .download_bytes_per_second = 10,
                     .generation = generation,
                     .valid_for_milliseconds = 1'000,
                     .work_quantum_bytes = 100};
    ASSERT_TRUE(identity_difficulty::apply(*circuits, relay, identity, state.connection_epoch, a));
  }
  bool circuit_entry(std::uint64_t epoch) const {
    bool found = false;
    circuits->identity_difficulty->with(relay, [&](const auto& table) {
      auto it = table.find(identity);
      found = it != table.end() && it->second.epoch == epoch;
    });
    return found;
  }

  std::string identity = relay_lib::crypto::asymmetric::generate_signing_key().second.text();
  std::string relay = relay_lib::crypto::asymmetric::generate_signing_key().second.text();
  std::shared_ptr<relay_lib::circuit::CircuitManager> circuits =
      std::make_shared<relay_lib::circuit::CircuitManager>(
          relay_lib::circuit::manager_settings(*manager_fixture::compiled_in_config()));
  std::shared_ptr<client::RelayIdentitySlot> slot = std::make_shared<client::RelayIdentitySlot>();
  std::shared_ptr<client::IdentityStates> registry = std::make_shared<client::IdentityStates>();
  std::shared_ptr<RecordingDownload> download = std::make_shared<RecordingDownload>();
  std::shared_ptr<RecordingUpload> upload = std::make_shared<RecordingUpload>();
};

TEST_F(IdentityRegistration, NumbersIncreaseAndAReleaseTakesBackOnlyItsOwn) {
  slot->write(relay);
  auto older = create(11);
  registry->insert(identity, older);
  adopt(*older, 1);
  auto newer = create(12);
  EXPECT_GT(newer->connection_epoch, older->connection_epoch);
  registry->insert(identity, newer);  // the newer registration replaces the older in the registry
  adopt(*newer, 1);

  older.reset();
  // Its budget withdrawn, download first; the newer's entries stay.
  ASSERT_EQ(download->calls().size(), 1u);
  EXPECT_EQ(download->calls()[0], (std::pair<std::uint64_t, std::optional<vantor_client_lib::PacingPolicy>>{11, std::nullopt}));
  EXPECT_EQ(upload->calls().size(), 1u);
  ASSERT_TRUE(registry->get(identity));
  EXPECT_TRUE(newer->is(*registry->get(identity)));
  EXPECT_TRUE(circuit_entry(newer->connection_epoch));

  const auto number = newer->connection_epoch;
  newer.reset();
  EXPECT_FALSE(registry->get(identity));
  EXPECT_FALSE(circuit_entry(number));
  EXPECT_EQ(circuits->identity_difficulty->size(), 0u);
}

TEST_F(IdentityRegistration, ReleasedAfterTheRegistryOrWithoutARelay) {
  // No relay identity: pacing withdrawn and the registry entry gone, the circuit manager untouched.
  auto unattached = create(1);
  registry->insert(identity, unattached);
  slot->write(relay);
  adopt(*unattached, 1);
  auto other_slot = std::make_shared<client::RelayIdentitySlot>();
  auto lonely = client::RelayIdentityState::create({.identity = identity, .circuits = circuits, .relay_identity = other_slot,
                                                    .registry = registry, .download_pacing = download,
                                                    .upload_pacing = upload, .connection_key = 2});
  registry->insert(identity, lonely);
  lonely.reset();
  EXPECT_FALSE(registry->get(identity));
  EXPECT_TRUE(circuit_entry(unattached->connection_epoch));
  EXPECT_EQ(upload->current(2), std::make_optional<std::optional<vantor_client_lib::PacingPolicy>>(std::nullopt));

  // The registry gone first: pacing and the circuit manager's entry are released all the same.
  registry.reset();
  const auto number = unattached->connection_epoch;
  unattached.reset();
  EXPECT_EQ(upload->current(1), std::make_optional<std::optional<vantor_client_lib::PacingPolicy>>(std::nullopt));
  EXPECT_FALSE(circuit_entry(number));
  EXPECT_EQ(circuits->identity_difficulty->size(), 0u);
}

}  // namespace client_identity_state_test
