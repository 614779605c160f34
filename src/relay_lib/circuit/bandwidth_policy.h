// The identity bandwidth store every circuit manager is created with: the built-in bandwidth
// settings (not the configuration file's), an empty identity map and a state stamped with its
// creation instant. Nothing on this host manages bandwidth per identity yet; the store is the
// place such management keeps its state. Also the refusal of an assignment's installation.
//
//   auto store = std::make_shared<IdentityBandwidthStore>(IdentityBandwidthStore::default_store(now));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/instant.h"
#include "common/siphash.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/schema/bandwidth_assignment.h"

namespace relay_lib::circuit {

struct IdentityBandwidthState {
  common::Instant created_at;
};

struct IdentityBandwidthStore {
  config::BandwidthConfig config;
  // Identity text -> its managed share; empty until bandwidth management exists here.
  std::unordered_map<std::string, std::uint64_t, common::siphash::Hasher, std::equal_to<>> identities{
      0, common::siphash::Hasher{}, std::equal_to<>()};
  IdentityBandwidthState state;

  static IdentityBandwidthStore default_store(common::Instant now) {
    return {.config = config::BandwidthConfig::default_config(), .state = {.created_at = now}};
  }
};

// Why an authenticated bandwidth assignment was not installed.
struct AssignmentInstallError {
  enum class Kind : std::uint8_t { Stale, Superseded, OutOfBounds, Unavailable };
  Kind kind;
  std::uint64_t received = 0;  // Stale
  std::uint64_t adopted = 0;
  std::optional<schema::bandwidth_assignment::BandwidthPolicyError> policy{};  // OutOfBounds
  std::string detail{};                                                        // Unavailable
  std::string text() const;
  std::string debug() const;
};

}  // namespace relay_lib::circuit
