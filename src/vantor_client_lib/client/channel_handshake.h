// The relay client's check of a relay's channel-handshake reply (`RelayClient::channel_handshake`
// sends the hello and awaits the reply): a CPU-bound job that runs on the blocking pool while it
// holds one of the process's proof-of-work permits.
//
//   auto reply = channel_handshake::check_relay_reply(bytes, *session, client.identity, challenge,
//                                                     std::move(permit));
//   if (!reply) fail(reply.error());   // "relay handshake block proof or timestamp is invalid", ...
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/rt/semaphore.h"
#include "relay_lib/crypto/tls_session.h"
#include "relay_lib/pow/policy.h"
#include "relay_lib/schema/block.h"
#include "relay_lib/schema/channel_handshake.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/signed_timestamp.h"
#include "vantor_client_lib/client/relay_client.h"

namespace vantor_client_lib::client::channel_handshake {

inline constexpr std::string_view kDisappeared = "relay connection disappeared before handshake";
inline constexpr std::string_view kTimedOut = "relay handshake response timed out";
inline constexpr std::string_view kEmpty = "relay handshake response is empty";
inline constexpr std::string_view kBadSignature = "relay handshake envelope signature is invalid";
inline constexpr std::string_view kBadBlock = "relay handshake block proof or timestamp is invalid";
inline constexpr std::string_view kNotHandshake = "relay did not complete the authenticated channel handshake";

// A reply envelope whose signature verified, with its verified block; both borrow `bytes`.
struct RelayEnvelope {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  relay_lib::schema::envelope::VerifiedEnvelope envelope;
  relay_lib::schema::block::View block;
};

// What the reply check takes beside the bytes and the connection's session.
struct ReplyChecks {
  relay_lib::pow::policy::ClaimLimits limits{};  // bounds the cost the relay's block declares
  relay_lib::signed_timestamp::WallClock wall = relay_lib::signed_timestamp::Clocks{}.wall;
};

// The envelope decoded (its error text, "negative envelope TTL"), its signature
// (kBadSignature), its block (the verifier's text), then the block's declared difficulty, its
// timestamp within 9 s and its proof (kBadBlock). A declared cost above the ceiling is refused
// before anything is hashed; no minimum difficulty is asked of the relay.
common::Result<RelayEnvelope, std::string> verify_relay_envelope(std::vector<std::uint8_t> bytes,
                                                                            const ReplyChecks& checks = {});

// The whole check: the envelope, the payload a channel handshake (kNotHandshake otherwise), then
// the binding rules of the reply in order (command 2, no routing fields, envelope-bound block,
// one author, phase and role, this session's exporter binding, the expected peer, the echoed
// challenge), then, with an assignment, the block read in full. The permit is given back when the
// check ends.
common::Result<RelayHandshakeReply, std::string> check_relay_reply(
    std::vector<std::uint8_t> bytes, std::shared_ptr<relay_lib::crypto::tls_session::TlsSession> session,
    std::string_view own_identity, const Key32& own_challenge, common::rt::Semaphore::Permit permit,
    const ReplyChecks& checks = {});

}  // namespace vantor_client_lib::client::channel_handshake
