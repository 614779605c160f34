#include "mesh_vpn/mesh/relay_diagnostics.h"

#include <gtest/gtest.h>

namespace mesh_vpn::mesh {
namespace mesh_relay_diagnostics_test {

TEST(HomeRules, RelayReadinessSummary) {
  RelayDiagnostics d;
  EXPECT_EQ(d.summary(), "relay attempts produced no diagnostic");
  d.record("relay-b", "refused");
  EXPECT_EQ(d.summary(), "relay-b (refused)");
  d.record("relay-a", "timed out");
  d.record("Relay-c", "closed");
  d.record("relay-b", "handshake failed");
  EXPECT_EQ(d.summary(), "Relay-c (closed), relay-a (timed out), relay-b (handshake failed)");
}

TEST(RelayDiagnostics, LabelledPairs) {
  std::vector<std::pair<std::string, std::string>> pairs{{"a", "b"}};
  EXPECT_EQ(labelled(pairs), (std::vector<std::string>{"a (b)"}));
}

}  // namespace mesh_relay_diagnostics_test
}  // namespace mesh_vpn::mesh
