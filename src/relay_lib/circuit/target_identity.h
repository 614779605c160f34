// A circuit's target as an identity: the text parsed leniently as an Ed25519 key, and whether the
// text already is that key's canonical identity text (URL-safe Base64 without padding).
//
//   auto target = circuit::parse_target_identity(text);
//   if (!target) fail(target.error());   // "Invalid circuit target identity: Invalid key length"
//   if (!target->canonical) ...          // another spelling of the same key
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace relay_lib::circuit {

struct TargetIdentity {
  std::string text;  // the text as given
  bool canonical = false;
};

common::Result<TargetIdentity, std::string> parse_target_identity(std::string_view text);

}  // namespace relay_lib::circuit
