// The seed-relay list: the relays a VPN run first connects to, compiled in as TOML.
//
//   auto seeds = seed_relays::load(EMBEDDED_SEED_RELAYS);   // six "host:8888" texts in text order
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace relay_lib::config {

struct SeedRelay {
  std::string address;
  std::optional<std::string> name;
  std::optional<std::string> region;
};

struct SeedRelayConfig {
  std::vector<SeedRelay> relay;
  // The addresses in text order: at least one, each with a non-blank character and a colon, no
  // text twice. The error is the message without any prefix.
  common::Result<std::vector<std::string>, std::string> validate() &&;
};

namespace seed_relays {

// Parses and checks a seed list text; the error is the message of the failure
// ("cannot parse embedded seed_relays.toml: ..." for a reading failure).
common::Result<std::vector<std::string>, std::string> load(std::string_view text);

}  // namespace seed_relays
}  // namespace relay_lib::config
