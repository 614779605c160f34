// The connection's side of the TLS handshake: handshake bytes into CRYPTO frames, the keys of
// each space, 1-RTT key updates and the discarding of spaces whose keys are done with.
#include <fmt/format.h>

#include "common/log.h"
#include "quic/core/assert.h"
#include "quic/core/congestion/convert.h"
#include "quic/core/connection/connection.h"
#include "quic/core/connection/log_targets.h"

namespace quic::core {
namespace {

namespace log = common::log;

// A routine key update is due this many packets before the new key's confidentiality limit.
constexpr std::uint64_t kKeyUpdateMargin = 10000;

}  // namespace

void Connection::write_crypto() {
  for (;;) {
    const SpaceId space_id = highest_space;
    std::vector<std::uint8_t> out;
    auto keys = crypto->write_handshake(out);
    if (keys) {
      check(space_id != SpaceId::Data, "internal error: entered unreachable code: got updated secrets during 1-RTT");
      const SpaceId next = space_id == SpaceId::Initial ? SpaceId::Handshake : SpaceId::Data;
      if (log::enabled(log::Level::Trace, kConnectionTarget)) log::trace(kConnectionTarget, fmt::format("{} keys ready", debug_string(next)));
      if (next == SpaceId::Data) {
        next_crypto = crypto->next_one_rtt_keys();
        check(next_crypto.has_value(), "handshake should be complete");
      }
      space(next).keys = std::move(*keys);
      highest_space = next;
      // 1-RTT keys replace a client's 0-RTT keys.
      if (next == SpaceId::Data && side.side() == Side::Client) zero_rtt_crypto.reset();
    }
    if (out.empty()) {
      if (!keys) return;
      continue;  // the new space may have data of its own
    }
    PacketSpace& s = space(space_id);
    const std::uint64_t offset = s.crypto_offset;
    auto* handshake = std::get_if<State::Handshake>(&state.kind);
    Bytes data = Bytes::adopt(std::move(out));
    // Kept for a Retry, which makes the client send its first flight again.
    if (handshake && space_id == SpaceId::Initial && offset == 0 && side.side() == Side::Client) {
      handshake->state.client_hello = data;
    }
    s.crypto_offset += data.size();
    if (log::enabled(log::Level::Trace, kConnectionTarget)) {
      log::trace(kConnectionTarget, fmt::format("wrote {} {} CRYPTO bytes", data.size(), debug_string(space_id)));
    }
    s.pending.crypto.push_back(frame::Crypto{offset, std::move(data)});
  }
}

void Connection::start_forced_key_update() {
  if (!state.is_established()) {
    log::debug(kConnectionTarget, "ignoring forced key update in illegal state");
    return;
  }
  if (prev_crypto) {
    log::debug(kConnectionTarget, "ignoring redundant forced key update");
    return;
  }
  update_keys(std::nullopt, false);
}

void Connection::update_keys(std::optional<std::pair<std::uint64_t, Instant>> end_packet, bool remote) {
  log::trace(kConnectionTarget, "executing key update");
  auto following = crypto->next_one_rtt_keys();
  check(following.has_value() && next_crypto.has_value(), "only called for `Data` packets");
  PacketSpace& data = space(SpaceId::Data);
  check(data.keys.has_value(), "only called for `Data` packets");
  key_phase_size = congestion::sat_sub(next_crypto->local->confidentiality_limit(), kKeyUpdateMargin);
  crypto::KeyPair<crypto::PacketKey> previous = std::move(data.keys->packet);
  data.keys->packet = std::move(*next_crypto);
  next_crypto = std::move(*following);
  prev_crypto = PreviousKeys{std::move(previous), end_packet, remote};
  data.sent_with_keys = 0;
  key_phase = !key_phase;
}

void Connection::discard_space(Instant now, SpaceId id) {
  check(id != SpaceId::Data, "the Data space is never discarded");
  if (log::enabled(log::Level::Trace, kConnectionTarget)) log::trace(kConnectionTarget, fmt::format("discarding {} keys", debug_string(id)));
  if (id == SpaceId::Initial) {
    if (auto* client = std::get_if<SideState::Client>(&side.kind)) client->token = Bytes{};
  }
  PacketSpace& s = space(id);
  s.keys.reset();
  s.time_of_last_ack_eliciting_packet.reset();
  s.loss_time.reset();
  s.take_all([&](std::uint64_t pn, const SentPacketRecord& record) {
    // The controller counted only ack-eliciting packets of the current path.
    if (record.path_generation == path.generation && pn >= s.first_counted_packet && record.ack_eliciting &&
        record.size != 0) {
      path.congestion->on_inflight_removed(record.size, pn, id);
    }
    remove_from_flight(record);
  });
  set_loss_detection_timer(now);
}

}  // namespace quic::core
