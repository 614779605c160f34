// Whether a relay-signed delivery may stand for a given sender: only envelopes the connected relay
// signed, without a target; for the relay itself, when overridden, or as the circuit registry allows.
//
//   bool ok = relay_delivery::accepts({.signer = env.pub_key, .target = env.target, .relay = relay}, sender, false,
//                                     [&](auto sender, auto relay) { return circuits.may_deliver(sender, relay); });
#pragma once

#include <functional>
#include <string_view>

#include "relay_lib/schema/relay_gossip.h"

namespace relay_lib::schema::relay_delivery {

using relay_gossip::EnvelopeFields;
// The circuit registry's rule: may `relay` deliver for `sender`?
using RegistryAllows = std::function<bool(std::string_view sender, std::string_view relay)>;

bool accepts(const EnvelopeFields& envelope, std::string_view claimed_sender, bool override_flag, const RegistryAllows& registry);

}  // namespace relay_lib::schema::relay_delivery
