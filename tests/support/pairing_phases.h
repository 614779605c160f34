// Drives a Home runtime's pairing host into the phases the administration answers about, as a
// device would bring it there: an invitation opened, a device comparing it with a given transcript
// digest. The pairing host's own rules then refuse what no longer fits (another invitation or
// pairing, a digest that differs, a deadline passed).
//
//   auto invitation = support::pairing_phases::invite(*home->pairing, home->host_identity);
//   auto pair_id = support::pairing_phases::compare(*home->pairing, kDigest);
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "mesh_vpn/pairing/host.h"

namespace support::pairing_phases {

namespace host = mesh_vpn::pairing::host;

// Opens an invitation (the pairing host needs its enrollment queue attached).
inline host::InvitationId invite(host::PairingHost& pairing, std::string_view host_identity) {
  auto opened = host::start_invitation(pairing, host_identity);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
  return opened ? opened->invitation_id : host::InvitationId{};
}

// A device begins comparing the open invitation with `digest` as the transcript digest; its pair id.
inline host::PairId compare(host::PairingHost& pairing, const host::Bytes32& digest,
                            std::string identity = "q0bDQ8zrBfLBrrJ6kWqj7HOwVP3ZLsHGqzFIzLVtexo",
                            std::string name = "Kitchen tablet") {
  const host::PairId pair_id{0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18, 0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90};
  {
    auto guard = host::lock_state(pairing);
    EXPECT_TRUE(guard->active.has_value()) << "compare needs an open invitation";
    if (!guard->active) return pair_id;
    guard->active->client = host::PairingClient{.identity = std::move(identity),
                                                .name = std::move(name),
                                                .verification_code = "40718256",
                                                .pair_id = pair_id,
                                                .client_nonce = {},
                                                .host_nonce = {},
                                                .transcript_digest = digest,
                                                .approved = false};
    ++guard->revision;
  }
  host::notify_changed(pairing);
  return pair_id;
}

}  // namespace support::pairing_phases
