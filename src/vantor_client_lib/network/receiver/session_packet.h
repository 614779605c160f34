// The gate between the relay network and the live receive path: a session packet that a relay
// delivered for a registered local identity is checked (recipient fields, the owner against the
// access policy, freshness, the endpoint proof against the identity's peer-session bindings,
// the claimed difficulty and its proof of work) and its payload decrypted.
//
//   auto opened = receiver::open_session_packet(recipient, **decoded);
//   if (!opened) manager.emit_diagnostic("SESSION DROP: " + opened.error());
//   else stage(receiver::live::frame_of(recipient, std::move(*opened), envelope_bytes.size()));
//
// The checks run cheapest first, so that a forged or stale packet costs no hashing: the session
// tag (a keyed BLAKE3 over fixed fields) is checked before any proof of work, and a claimed
// difficulty above the ceiling of what a check may cost is refused before it is hashed. The
// checks come in two steps, so that a caller can run the proof of work elsewhere: `screen` runs
// every check before it, `prove` the proof and the decryption (an express proof is one keyed
// BLAKE3 hash; an Argon2 one may cost most of a second).
//
//   auto screened = receiver::screen_session_packet(recipient, envelope);
//   if (screened && receiver::proof_is_cheap(*screened)) opened = receiver::prove_session_packet(recipient, envelope, *screened);
//
// Nothing
// is recorded in the session's replay window: a packet is committed only when it is delivered,
// so two copies of one packet both open here and the second is caught at its commit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/pow/difficulty.h"
#include "relay_lib/schema/wire_envelope.h"
#include "relay_lib/signed_timestamp.h"
#include "relay_lib/telemetry/packet_path.h"
#include "vantor_client_lib/client/session/download.h"
#include "vantor_client_lib/network/identity_entry.h"

namespace vantor_client_lib::network {
class IdentityTable;
}

namespace relay_lib::crypto::asymmetric::session_authentication {
class LiveSession;
}

namespace vantor_client_lib::network::receiver {

// The registered local identity a packet is addressed to, as the identity registry held it when
// the packet arrived: its text (held in place: a packet's recipient costs no allocation) and its
// registration (keys, peer-session bindings, access policy, download pacing, live sink and the
// registration's watch).
struct Recipient {
  relay_lib::crypto::asymmetric::IdentityText identity;
  IdentityEntry entry;
};

// The recipient of `identity` as it is registered now; none when it is not.
std::optional<Recipient> recipient_of(const IdentityTable& manager, std::string_view identity);

// A session packet that passed every check (the download delivery's value).
using OpenedSessionPacket = client::session::receive::OpenedSessionPacket;

// What the checks before the proof of work found: the packet's live session, the endpoint
// proof's sequence, the block's signed time and its claimed difficulty (valid, within the ceiling).
struct ScreenedSessionPacket {
  std::shared_ptr<const relay_lib::crypto::asymmetric::session_authentication::LiveSession> session;
  std::uint64_t sequence = 0;
  std::int64_t signed_timestamp = 0;
  relay_lib::pow::difficulty::Difficulty difficulty;
};

// Every check before the proof of work, in order; the refusals of `open_session_packet` up to
// and including the claim's ("... is above the ceiling 1048576").
common::Result<ScreenedSessionPacket, std::string> screen_session_packet(
    const Recipient& recipient, const relay_lib::schema::wire_envelope::SessionEnvelope& envelope,
    const relay_lib::signed_timestamp::Clocks& clocks = {});

// True when the packet's proof is an express one: checking it costs one keyed hash.
bool proof_is_cheap(const ScreenedSessionPacket& screened);

// The rest for a screened packet of the same envelope: the proof of work, then the payload's
// decryption; "session packet proof of work is invalid", "session packet payload is missing" or
// the decryption's text.
common::Result<OpenedSessionPacket, std::string> prove_session_packet(
    const Recipient& recipient, const relay_lib::schema::wire_envelope::SessionEnvelope& envelope,
    ScreenedSessionPacket screened);

// Both steps. One refusal text, in the order of the checks: "Session envelope recipient fields are invalid
// for the recipient stage", "session packet owner is denied by access policy", "session packet
// timestamp is outside tolerance", "Session envelope endpoint proof is missing", the binding
// table's text ("No active session exists"), "session packet binding does not match its owner or
// recipient", the session authentication's text ("Session record is duplicate or stale", ...),
// "Missing difficulty" or the difficulty's or the claim's text, "session packet proof of work is
// invalid", "session packet payload is missing", the decryption's text.
common::Result<OpenedSessionPacket, std::string> open_session_packet(
    const Recipient& recipient, const relay_lib::schema::wire_envelope::SessionEnvelope& envelope,
    const relay_lib::signed_timestamp::Clocks& clocks = {});

}  // namespace vantor_client_lib::network::receiver
