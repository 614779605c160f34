// Runs one of the floor checks of scripts/ (check_relay_layers, check_mesh_layers) over a tree,
// for the tests that show a check passes on the tree and fails on a copy with a back-include.
#pragma once

#include <filesystem>
#include <string>

#include "support/paths.h"
#include "support/temp_dir.h"

namespace support {

struct LayersOutcome {
  std::string output;
  int status = -1;  // -1: the check printed no status (it did not run)
};

// scripts/<script> over `root`, with its output and its exit status.
inline LayersOutcome run_layers_check(const std::string& script, const std::filesystem::path& root) {
  const std::filesystem::path path = source_dir() / "scripts" / script;
  std::string out = run_command("python3 '" + path.string() + "' '" + root.string() + "' 2>&1; echo \"status $?\"");
  LayersOutcome outcome;
  auto at = out.rfind("status ");
  if (at == std::string::npos) return outcome;
  outcome.status = std::stoi(out.substr(at + 7));
  outcome.output = out.substr(0, at);
  return outcome;
}

}  // namespace support
