#include "relay_lib/circuit/hop_plan.h"

#include <gtest/gtest.h>

#include "relay_lib/schema/fixtures.h"

namespace circuit_hop_plan_test {
namespace circuit = relay_lib::circuit;
namespace asym = relay_lib::crypto::asymmetric;
using namespace fixtures;

TEST(HopPlan, EachRelayGetsASealingContextTowardsItsKey) {
  auto source = identity(), relay_a = identity(), relay_b = identity(), target = identity();
  std::vector<std::string> others = {relay_a.text, relay_b.text, target.text};
  auto plan = circuit::plan_hops(source.text, others, true);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->nodes, (std::vector<std::string>{source.text, relay_a.text, relay_b.text, target.text}));
  EXPECT_TRUE(plan->request);
  ASSERT_EQ(plan->hops.size(), 2u);
  EXPECT_EQ(plan->hops[0].hop_index, 1);
  EXPECT_EQ(plan->hops[0].next_hop, target.text);
  EXPECT_EQ(plan->hops[1].hop_index, 0);
  EXPECT_EQ(plan->hops[1].next_hop, relay_b.text);
  // Only relay B can open what its context seals.
  auto sealed = asym::seal_prepared(*plan->hops[0].relay, Bytes{7, 7}).value();
  auto key = asym::derive_checked_payload_key(asym::x25519_secret_from_signing_key(*relay_b.key),
                                              plan->hops[0].relay->ephemeral_public()).value();
  EXPECT_EQ(asym::open_prepared(asym::prepare_receiver(key, plan->hops[0].relay->ephemeral_public()), sealed).value(), (Bytes{7, 7}));
  auto wrong = asym::derive_checked_payload_key(asym::x25519_secret_from_signing_key(*relay_a.key),
                                                plan->hops[0].relay->ephemeral_public()).value();
  EXPECT_FALSE(asym::open_prepared(asym::prepare_receiver(wrong, plan->hops[0].relay->ephemeral_public()), sealed));

  std::vector<std::string> one = {relay_a.text, target.text};
  auto single = circuit::plan_hops(source.text, one, false).value();
  ASSERT_EQ(single.hops.size(), 1u);
  EXPECT_EQ(single.hops[0].hop_index, 0);
  EXPECT_EQ(single.hops[0].next_hop, target.text);
  EXPECT_FALSE(single.request);
}

TEST(HopPlan, FailuresNameTheFirstBadNode) {
  auto source = identity(), relay = identity(), target = identity();
  std::vector<std::string> direct = {target.text};
  EXPECT_EQ(circuit::plan_hops(source.text, direct, false).error(),
            "Circuit path must contain source, relay, and target (got 2 nodes)");
  // A relay whose key has small order: no sealing context can be made towards it.
  std::string weak = asym::encode_key_text(Bytes(32, 0));
  std::vector<std::string> small_order = {weak, target.text};
  EXPECT_EQ(circuit::plan_hops(source.text, small_order, false).error(), "Encryption key exchange is noncontributory");
  // The last relay is examined first.
  std::vector<std::string> both_bad = {"bad", "worse", target.text};
  EXPECT_EQ(circuit::plan_hops(source.text, both_bad, false).error(),
            "Invalid circuit relay ID: " + asym::parse_verifying_key("worse").error());
}

TEST(SweepFilter, KeepsOnlyLongerUnknownCircuitsFromTheSameStart) {
  std::vector<std::string> reference = {"A", "B"};
  std::string reported, held;
  circuit::SweepFilter filter{.mode = 0,
                              .reference_path = reference,
                              .first_registry_reports = [&](std::string_view id) { return id == reported; },
                              .second_registry_holds = [&](std::string_view id) { return id == held; }};
  struct Case {
    const char* name;
    std::vector<std::string> path;
    const char* id;
    bool keep;
  } cases[] = {
      {"longer, same start", {"A", "X", "Y"}, "c1", true},
      {"same length", {"A", "X"}, "c1", false},
      {"other start", {"Z", "X", "Y"}, "c1", false},
      {"prefix of the start", {"AA", "X", "Y"}, "c1", false},
      {"empty path", {}, "c1", false},
      {"reported by the first registry", {"A", "X", "Y"}, "r", false},
      {"held by the second registry", {"A", "X", "Y"}, "h", false},
  };
  reported = "r";
  held = "h";
  for (const auto& c : cases) EXPECT_EQ(filter.keep(c.id, c.path), c.keep) << c.name;
  filter.reference_path.clear();
  EXPECT_FALSE(filter.keep("c1", cases[0].path));
  filter.mode = 2;
  for (const auto& c : cases) EXPECT_TRUE(filter.keep(c.id, c.path)) << c.name;
}

}  // namespace circuit_hop_plan_test
