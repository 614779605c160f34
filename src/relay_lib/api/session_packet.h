// The endpoint envelope build job: one outgoing packet of a live peer session turned into the
// encoded relay envelope the send path emits. The session must belong to the packet's owner, be
// allowed to build endpoint envelopes and name the route's target as its recipient; the payload
// is sealed under the session's next sequence number, routed through the circuit's hop sessions,
// mined, and authenticated by the session under that same number.
//
//   auto bytes = co_await runtime.spawn_blocking([=] {
//     return session_packet::endpoint_envelope::build_blocking(session, packet, route, payload);
//   });
//   if (!bytes) fail(bytes.error().text());   // "Session sequence is exhausted", ...
//
// CPU-bound (sealing, mining, hashing): callers run it on the blocking pool, one job per packet.
// Several jobs may run for one session at once; each takes its own sequence number, and a job
// that got one keeps it used even when a later step fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "relay_lib/circuit/session_envelope.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/crypto/asymmetric/session_authentication/session_authentication.h"
#include "relay_lib/crypto/errors.h"
#include "relay_lib/pow/difficulty.h"
#include "relay_lib/pow/producer.h"
#include "relay_lib/schema/wire_envelope.h"

namespace relay_lib::api::session_packet {

// The packet's header as the envelope builder takes it.
struct SessionPacket {
  crypto::asymmetric::IdentityKey owner;
  pow::difficulty::Difficulty difficulty;
};

// The route to the recipient: its identity texts (owner, relays, target), the target, the hop
// sessions that seal its layers and the per-hop tags of the circuit code.
struct PacketRoute {
  std::vector<std::string> entries;
  std::string target;
  std::shared_ptr<const circuit::CircuitSession> sessions;
  circuit::session_envelope::HopTags hop_tags;
};

namespace endpoint_envelope {

// Why an endpoint session envelope was not built.
struct EndpointSessionError {
  enum class Kind : std::uint8_t {
    OwnerMismatch,
    InvalidEndpointRole,
    RecipientMismatch,
    Route,
    Authentication,
    Envelope,
    Producer,
    Retired,  // the route's hop sessions were retired before the packet was sealed
  };
  Kind kind;
  std::string detail{};                                                          // Route
  std::optional<crypto::errors::SessionEstablishmentError> authentication{};     // Authentication
  std::shared_ptr<const schema::wire_envelope::SessionEnvelopeError> envelope{};  // Envelope
  std::optional<pow::producer::PowProducerError> producer{};                     // Producer
  std::string text() const;
  std::string debug() const;
  // The task failure when this is Producer wrapping Worker; none otherwise.
  std::optional<std::string> source() const;
  // The packaging job's failure class: 0 not the owner's to send with (another owner, or the
  // recipient's copy), 1 retired, 2 another recipient, 3 routing or mining, 4 the session
  // unusable (expired, worn out) or its proof, 5 the envelope; none for the producer's own.
  std::optional<std::uint8_t> job_kind() const;
};



// `abandon`, when given, is the awaiting side's flag: once set the mining stops at its next try
// and the build fails.
common::Result<std::vector<std::uint8_t>, EndpointSessionError> build_blocking(
    std::shared_ptr<crypto::asymmetric::session_authentication::LiveSession> session, SessionPacket packet, const PacketRoute& route,
    std::span<const std::uint8_t> payload, const common::MonotonicClock& clock = common::Instant::now,
    std::shared_ptr<const std::atomic<bool>> abandon = nullptr);

// The envelope build_blocking made, with the signed timestamp of its block as
// wire_envelope::check_signing would read it. The block was verified while the envelope was
// prepared and the envelope is the encoder's own, so the sender that emits it at once needs no
// second reading of bytes this job has just written.
struct SignedEnvelope {
  std::vector<std::uint8_t> bytes;
  std::int64_t signed_at = 0;
};
common::Result<SignedEnvelope, EndpointSessionError> build_signed_blocking(
    std::shared_ptr<crypto::asymmetric::session_authentication::LiveSession> session, SessionPacket packet, const PacketRoute& route,
    std::span<const std::uint8_t> payload, const common::MonotonicClock& clock = common::Instant::now,
    std::shared_ptr<const std::atomic<bool>> abandon = nullptr);

}  // namespace endpoint_envelope

}  // namespace relay_lib::api::session_packet
