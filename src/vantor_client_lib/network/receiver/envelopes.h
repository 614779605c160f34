// Endpoint envelope parsing: every envelope of a relay stream (the stream alone, or each member
// of its stream batch) becomes exactly one of: a live frame (a session packet for a registered
// local identity on this connection, opened and authenticated), a session control frame (handled
// at once), a data envelope (returned, for the stream's message task), or one diagnostic line.
//
//   ParseInputs in{.manager = manager, .connection = &context, .stream_key = key, .stages = &record.stages,
//                  .timer = &*record.classification, .frames = &frames, .permit = record.permit};
//   auto data = receiver::parse_batch_members(batch, in);     // or parse_endpoint_envelope(payload, in)
//
// The live frames of one stream go to the staging actor in one batch after the last member,
// never waiting; a refused batch is one WARN and costs only those frames. Parsing costs at most a
// cheap hash per member: a packet whose proof of work is more than an express one is screened
// here and proven in its sender's proof lane, and so are that sender's packets after it (handed
// to the lanes after the stream's batch, so that the batch keeps its place before them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "relay_lib/schema/stream_batch.h"
#include "relay_lib/schema/wire_envelope.h"
#include "vantor_client_lib/network/receiver/diagnostics.h"
#include "vantor_client_lib/network/receiver/receiver.h"
#include "vantor_client_lib/network/receiver/session_control.h"

namespace vantor_client_lib::network::receiver {

namespace live {
class LiveFrameSender;
class ProofLanes;
}

// A relay envelope whose signatures, signer and proof of work passed, with its length as it was
// received (before any stream-key decryption).
struct DataEnvelope {
  relay_lib::schema::wire_envelope::OwnedEnvelope envelope;
  std::size_t received_length = 0;
};

struct ParseInputs {
  std::shared_ptr<NetworkManager> manager;
  const ConnectionContext* connection = nullptr;
  std::optional<StreamKey> stream_key = std::nullopt;
  const diagnostics::StreamStages* stages = nullptr;     // none: no trace events
  diagnostics::ReceivePhaseTimer* timer = nullptr;       // the stream's classification counters
  live::LiveFrameSender* frames = nullptr;               // none: session packets are not opened
  // Where a session packet whose proof is not an express one waits for its check, and a sender's
  // packets behind one of those (none: every proof is checked here).
  live::ProofLanes* proofs = nullptr;
  std::shared_ptr<const void> permit = nullptr;          // held by the live frames until released
  SessionControlCalls calls = {};
};

std::vector<DataEnvelope> parse_endpoint_envelope(std::span<const std::uint8_t> bytes, ParseInputs& inputs);
std::vector<DataEnvelope> parse_batch_members(const relay_lib::schema::stream_batch::Batch& batch, ParseInputs& inputs);

}  // namespace vantor_client_lib::network::receiver
