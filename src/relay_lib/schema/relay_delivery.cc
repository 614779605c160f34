/*
 * Checks the envelope fields first, so neither the override nor the registry can rescue a bad
 * envelope, and treats an empty registry callback as refusal.
 */
#include "relay_lib/schema/relay_delivery.h"

namespace relay_lib::schema::relay_delivery {

bool accepts(const EnvelopeFields& envelope, std::string_view claimed_sender, bool override_flag, const RegistryAllows& registry) {
  if (!envelope.signer || *envelope.signer != envelope.relay || envelope.target) return false;
  if (claimed_sender == envelope.relay || override_flag) return true;
  return registry && registry(claimed_sender, envelope.relay);
}

}  // namespace relay_lib::schema::relay_delivery
