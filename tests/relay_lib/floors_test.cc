// The include check of the relay library's floors (scripts/check_relay_layers): the tree as it
// stands passes, and one include that runs back up a floor, added to a copy of the tree, fails
// the check with its file and floors named; one that runs down passes.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/layers_check.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace relay_lib_floors_test {

namespace fs = std::filesystem;

using Outcome = support::LayersOutcome;

// The check over `root`, with its output and its exit status.
Outcome run_check(const fs::path& root) { return support::run_layers_check("check_relay_layers", root); }

const fs::path& relay_tree() {
  static const fs::path tree = support::source_dir() / "src" / "relay_lib";
  return tree;
}

TEST(RelayFloors, TheTreeIncludesOnlyDownwards) {
  auto outcome = run_check(relay_tree());
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_EQ(outcome.output, "");
}

TEST(RelayFloors, OneBackIncludeInACopyFailsTheCheck) {
  struct Case {
    const char* file;     // below the relay library's folder
    const char* include;  // what is added to it
    const char* report;   // the line the check prints; empty: the include is allowed
  };
  const Case cases[] = {
      {"pow/policy.h", "relay_lib/schema/block.h", "values includes wire: relay_lib/schema/block.h"},
      {"crypto/asymmetric/asymmetric.cc", "relay_lib/crypto/payload_encryption.h",
       "values includes work: relay_lib/crypto/payload_encryption.h"},
      {"schema/block.h", "relay_lib/pow/controller.h", "wire includes work: relay_lib/pow/controller.h"},
      {"schema/wire_envelope.cc", "relay_lib/pow/pow.h", "wire includes work: relay_lib/pow/pow.h"},
      {"schema/session_envelope.h", "relay_lib/circuit/circuit_session.h",
       "wire includes work: relay_lib/circuit/circuit_session.h"},
      {"schema/channel_handshake.cc", "relay_lib/crypto/asymmetric/session_authentication/establishment.h",
       "wire includes work: relay_lib/crypto/asymmetric/session_authentication/establishment.h"},
      {"circuit/hop_plan.h", "relay_lib/transport/quic.h", "work includes transport: relay_lib/transport/quic.h"},
      // Downwards is allowed: of pow/ the codecs may use the difficulty and the kernels.
      {"schema/block.h", "relay_lib/pow/hashing.h", ""},
      {"circuit/hop_plan.h", "relay_lib/schema/block.h", ""},
  };
  for (const auto& c : cases) {
    support::TempDir dir;
    const fs::path copy = dir.path() / "relay_lib";
    fs::copy(relay_tree(), copy, fs::copy_options::recursive);
    std::ofstream(copy / c.file, std::ios::app) << "\n#include \"" << c.include << "\"\n";
    auto outcome = run_check(copy);
    if (std::string(c.report).empty()) {
      EXPECT_EQ(outcome.status, 0) << c.file << " " << c.include << ": " << outcome.output;
      continue;
    }
    EXPECT_EQ(outcome.status, 1) << c.file << " " << c.include;
    EXPECT_NE(outcome.output.find(std::string(c.file) + ":"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find(c.report), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("1 include(s) run back up a floor"), std::string::npos) << outcome.output;
  }
}

}  // namespace relay_lib_floors_test
