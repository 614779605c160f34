/*
 * Checks a host identity text, packs it into a "VLHA" FlatBuffer and returns that frame as
 * URL-safe Base64 without padding.
 */
#include "mesh_vpn/wire/home_host_address.h"

#include "common/base64.h"
#include "common/result.h"
#include "home_host_address_generated.h"
#include "mesh_vpn/pairing/pairing.h"

namespace mesh_vpn::wire::home_host_address {

common::Result<std::string, VpnError> encode(std::string_view host_identity) {
  if (auto key = pairing::check_identity_text(host_identity); !key) return std::unexpected(key.error());
  flatbuffers::FlatBufferBuilder builder(256);
  auto identity = builder.CreateString(host_identity.data(), host_identity.size());
  auto root = generated::CreateHomeHostAddress(builder, 1, identity, 1);
  builder.Finish(root, "VLHA");
  // The limit counts the bytes of the binary frame, before Base64 makes it longer: 256 bytes would
  // become 342 characters.
  if (builder.GetSize() > 256) return std::unexpected(VpnError::protocol("Home host address exceeds its size limit"));
  return common::base64::encode(std::span(builder.GetBufferPointer(), builder.GetSize()),
                                common::base64::kUrlSafeNoPad);
}

}  // namespace mesh_vpn::wire::home_host_address
