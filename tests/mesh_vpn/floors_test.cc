// The include check of the VPN runtime's floors (scripts/check_mesh_layers): the tree as it
// stands passes; one include that runs back up a floor, added to a copy of the tree, fails the
// check with its file and floors named, also where a file stands on another floor than its folder;
// one that runs down passes; and a file that no floor holds fails it.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/layers_check.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace mesh_vpn_floors_test {

namespace fs = std::filesystem;

using Outcome = support::LayersOutcome;

// The check over `root`, with its output and its exit status.
Outcome run_check(const fs::path& root) { return support::run_layers_check("check_mesh_layers", root); }

const fs::path& mesh_tree() {
  static const fs::path tree = support::source_dir() / "src" / "mesh_vpn";
  return tree;
}

TEST(MeshFloors, TheTreeIncludesOnlyDownwards) {
  auto outcome = run_check(mesh_tree());
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_EQ(outcome.output, "");
}

TEST(MeshFloors, OneBackIncludeInACopyFailsTheCheck) {
  struct Case {
    const char* file;     // below the runtime's folder (created when absent)
    const char* include;  // what is added to it
    const char* report;   // the line the check prints; empty: the include is allowed
  };
  const Case cases[] = {
      // The hub of the old knot: the Home DNS vocabulary stays below the DNS message and the gateway.
      {"userspace_gateway/home_dns.h", "mesh_vpn/userspace_stack/dns_message.h",
       "values includes wire: mesh_vpn/userspace_stack/dns_message.h"},
      {"status.h", "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.h",
       "values includes engines: mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.h"},
      {"userspace_gateway/mdns.h", "mesh_vpn/userspace_gateway/home_mdns.h",
       "values includes engines: mesh_vpn/userspace_gateway/home_mdns.h"},
      {"wire/control.h", "mesh_vpn/admission/home_authorization.h",
       "wire includes state: mesh_vpn/admission/home_authorization.h"},
      {"config/app_config.cc", "mesh_vpn/admission/inspection.h", "wire includes rules: mesh_vpn/admission/inspection.h"},
      // A rule of a working folder stands below its folder's state.
      {"admission/inspection.cc", "mesh_vpn/admission/client_leases.h",
       "rules includes state: mesh_vpn/admission/client_leases.h"},
      {"service/sender/flow_queue.h", "mesh_vpn/service/sender/sender.h",
       "rules includes service: mesh_vpn/service/sender/sender.h"},
      // The two machines stand below the state they are fed from, and their vocabulary below them.
      {"admission/home_admission/decision.h", "mesh_vpn/admission/admission_state.h",
       "rules includes state: mesh_vpn/admission/admission_state.h"},
      {"service/host_loop_machine.cc", "mesh_vpn/service/host_loop.h",
       "rules includes service: mesh_vpn/service/host_loop.h"},
      {"admission/password_grant.h", "mesh_vpn/admission/client_leases.h",
       "values includes state: mesh_vpn/admission/client_leases.h"},
      {"home_runtime/home_runtime.h", "mesh_vpn/mesh/engine.h", "state includes engines: mesh_vpn/mesh/engine.h"},
      {"kernel_gateway/gateway.h", "mesh_vpn/service/packet_gates.h",
       "engines includes service: mesh_vpn/service/packet_gates.h"},
      // A new file of a folder stands on its folder's floor.
      {"storage/added.h", "mesh_vpn/host_pairing/host_pairing.h",
       "state includes engines: mesh_vpn/host_pairing/host_pairing.h"},
      // Downwards and within a floor is allowed.
      {"service/host_loop.cc", "mesh_vpn/error.h", ""},
      {"userspace_gateway/udp_sessions.cc", "mesh_vpn/userspace_gateway/home_budget.h", ""},
      {"pairing/frame.cc", "mesh_vpn/pairing/pairing.h", ""},
      {"mesh/engine.h", "mesh_vpn/userspace_gateway/gateway.h", ""},
  };
  for (const auto& c : cases) {
    support::TempDir dir;
    const fs::path copy = dir.path() / "mesh_vpn";
    fs::copy(mesh_tree(), copy, fs::copy_options::recursive);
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

TEST(MeshFloors, AFileOnNoFloorFailsTheCheck) {
  for (const char* file : {"tunnels/tunnel.h", "extra.cc"}) {
    support::TempDir dir;
    const fs::path copy = dir.path() / "mesh_vpn";
    fs::copy(mesh_tree(), copy, fs::copy_options::recursive);
    fs::create_directories((copy / file).parent_path());
    std::ofstream(copy / file) << "#pragma once\n#include \"mesh_vpn/error.h\"\n";
    auto outcome = run_check(copy);
    EXPECT_EQ(outcome.status, 1) << file;
    EXPECT_NE(outcome.output.find(std::string(file) + ": on no floor"), std::string::npos) << outcome.output;
  }
  // An include of a header that no floor holds is a fault of the including file.
  support::TempDir dir;
  const fs::path copy = dir.path() / "mesh_vpn";
  fs::copy(mesh_tree(), copy, fs::copy_options::recursive);
  std::ofstream(copy / "status.h", std::ios::app) << "\n#include \"mesh_vpn/tunnels/tunnel.h\"\n";
  auto outcome = run_check(copy);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.output.find("status.h:"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("includes mesh_vpn/tunnels/tunnel.h, which is on no floor"), std::string::npos)
      << outcome.output;
}

}  // namespace mesh_vpn_floors_test
