#include "vantor_client_lib/network/receiver/envelopes.h"

#include <set>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/log.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/telemetry/packet_path.h"
#include "vantor_client_lib/network/delivery_tables.h"
#include "vantor_client_lib/network/receiver/live/dispatcher.h"
#include "vantor_client_lib/network/receiver/live/frame.h"
#include "vantor_client_lib/network/receiver/live/proof_lanes.h"
#include "vantor_client_lib/network/receiver/session_packet.h"

namespace vantor_client_lib::network::receiver {

namespace envelope = relay_lib::schema::envelope;
namespace wire_envelope = relay_lib::schema::wire_envelope;
namespace flights = relay_lib::transport::peer_authentication::flights;
namespace packet_path = relay_lib::telemetry::packet_path;
using relay_lib::metrics::ReceiveItem;

namespace {

constexpr std::string_view kMessagesTarget = "vantor_client_lib::network::receiver::messages";

// The recipient of a session packet: a registered identity with a view on this connection.
std::optional<Recipient> lookup(const IdentityTable& manager, const ConnectionContext* connection, std::string_view target) {
  auto recipient = recipient_of(manager, target);
  if (!recipient) return std::nullopt;
  // The view is checked against the registration just read, with no second look-up of it.
  if (connection && connection->views &&
      !IdentityTable::has_view_for(target, recipient->entry.peer_sessions, *connection->views))
    return std::nullopt;
  return recipient;
}

void count(ParseInputs& in, ReceiveItem item) {
  if (in.timer) in.timer->add(item, 1);
}

void trace_parsed(const ParseInputs& in, const packet_path::Digest& digest, std::size_t member, std::size_t length) {
  const auto& s = *in.stages;
  if (!s.accepted && !s.read_started && !s.read_completed) return;
  auto stamp = packet_path::record_stage();
  if (!stamp) return;
  diagnostics::trace_stream_stages(s, digest, member);
  const auto shown = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string(); };
  common::log::trace(packet_path::kTarget, "",
                     {{"trace_sequence", stamp->trace_sequence},
                      {"trace_us", packet_path::now_us().value_or(stamp->trace_us)},
                      {"emitted_trace_us", stamp->trace_us},
                      {"stage", "endpoint_envelope_parsed"},
                      {"block_digest", common::hex::encode(digest)},
                      {"stable_connection_id", s.stable_connection_id},
                      {"stream_id", s.stream_id},
                      {"member_index", static_cast<std::uint64_t>(member)},
                      {"encoded_bytes", static_cast<std::uint64_t>(length)},
                      {"accepted_trace_us", shown(s.accepted)},
                      {"read_started_trace_us", shown(s.read_started)},
                      {"read_completed_trace_us", shown(s.read_completed)}});
}

// A stream's live frames: those for its batch, and those for their senders' proof lanes in order.
struct Sorted {
  std::vector<live::LiveFrame> frames;
  std::vector<std::pair<std::string, live::LaneItem>> lanes;
  std::set<std::string, std::less<>> behind;  // senders with items in `lanes`

  bool held(const ParseInputs& in, std::string_view sender) const {
    return in.proofs && (behind.contains(sender) || in.proofs->holds(sender));
  }
  void to_lane(std::string sender, live::LaneItem item) {
    behind.insert(sender);
    lanes.emplace_back(std::move(sender), std::move(item));
  }
};

void parse_one(std::span<const std::uint8_t> received, std::size_t member, ParseInputs& in, Sorted& live,
               std::vector<DataEnvelope>& data) {
  auto& manager = tables_of(*in.manager);
  std::optional<std::vector<std::uint8_t>> plain;
  if (in.stream_key) {
    // A member not encrypted with the stream key is read from its own bytes.
    if (auto opened = flights::decrypt_chunked(*in.stream_key, received)) plain = std::move(*opened);
  }
  const std::span<const std::uint8_t> bytes = plain ? std::span<const std::uint8_t>(*plain) : received;

  auto decoded = wire_envelope::decode(bytes, wire_envelope::BlockDigest::Deferred);
  if (!decoded) {
    manager.emit_diagnostic("SESSION DROP: " + decoded.error().text());
    count(in, ReceiveItem::RejectedMessages);
    return;
  }
  if (*decoded) {
    const auto& session = **decoded;
    std::optional<Recipient> recipient;
    if (session.target) recipient = lookup(manager, in.connection, *session.target);
    if (in.stages && packet_path::enabled()) {
      if (auto digest = packet_path::sampled_digest(wire_envelope::block_digest_of(session)))
        trace_parsed(in, *digest, member, bytes.size());
    }
    if (recipient && in.frames) {
      auto screened = screen_session_packet(*recipient, session);
      if (!screened) {
        manager.emit_diagnostic("SESSION DROP: " + screened.error());
        count(in, ReceiveItem::RejectedMessages);
        return;
      }
      const std::string_view sender = session.owner;
      if (in.proofs && !proof_is_cheap(*screened)) {
        live.to_lane(std::string(sender), live::PendingProof{.recipient = std::move(*recipient),
                                                           .envelope = std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                                           .screened = std::move(*screened)});
        return;
      }
      auto opened = prove_session_packet(*recipient, session, std::move(*screened));
      if (!opened) {
        manager.emit_diagnostic("SESSION DROP: " + opened.error());
        count(in, ReceiveItem::RejectedMessages);
        return;
      }
      auto frame = live::frame_of(std::move(*recipient), std::move(*opened), bytes.size());
      if (live.held(in, sender)) {
        live.to_lane(std::string(sender), std::move(frame));
        return;
      }
      count(in, ReceiveItem::Envelopes);
      live.frames.push_back(std::move(frame));
      return;
    }
  }

  auto verified = envelope::verify_signed(bytes);
  if (!verified) {
    manager.emit_diagnostic(fmt::format("SECURITY: Unpack failed (len={}): {}", bytes.size(), verified.error()));
    count(in, ReceiveItem::RejectedMessages);
    return;
  }
  count(in, ReceiveItem::LegacyMessages);
  ControlConnection control{.client = in.connection ? &in.connection->client : nullptr,
                            .views = in.connection ? in.connection->views.get() : nullptr};
  if (handle_session_control(in.manager, verified->envelope, bytes, control, in.calls)) return;
  auto owned = verified->envelope.to_owned();
  owned.pow_verdict = wire_envelope::PowVerdict::Valid;
  data.push_back({.envelope = std::move(owned), .received_length = received.size()});
}

std::vector<DataEnvelope> finish(ParseInputs& in, Sorted live, std::vector<DataEnvelope> data) {
  if (in.frames) {
    if (auto sent = live::dispatch_frames(*in.frames, std::move(live.frames), in.permit); !sent)
      common::log::warn(kMessagesTarget, "Authenticated live receive dispatcher refused frame", {{"reason", sent.error()}});
  }
  for (auto& [sender, item] : live.lanes) {
    if (auto queued = in.proofs->submit(sender, std::move(item)); !queued) {
      tables_of(*in.manager).emit_diagnostic("SESSION DROP: " + queued.error());
      count(in, ReceiveItem::RejectedMessages);
      continue;
    }
    count(in, ReceiveItem::Envelopes);
  }
  return data;
}

}  // namespace

std::vector<DataEnvelope> parse_endpoint_envelope(std::span<const std::uint8_t> bytes, ParseInputs& inputs) {
  Sorted live;
  live.frames = live::take_frame_room();
  std::vector<DataEnvelope> data;
  parse_one(bytes, 0, inputs, live, data);
  return finish(inputs, std::move(live), std::move(data));
}

std::vector<DataEnvelope> parse_batch_members(const relay_lib::schema::stream_batch::Batch& batch, ParseInputs& inputs) {
  Sorted live;
  live.frames = live::take_frame_room();
  live.frames.reserve(batch.size());
  std::vector<DataEnvelope> data;
  for (std::size_t i = 0; i < batch.size(); ++i) parse_one(batch.message(i), i, inputs, live, data);
  return finish(inputs, std::move(live), std::move(data));
}

}  // namespace vantor_client_lib::network::receiver
