// For the tests of transmission, frame population, admission and ACK processing: a controller
// whose window, pacing hint and send quantum a test sets and which counts the calls that matter
// here; a client connection with it; and a way to open every packet of a datagram.
//
//   auto cc = std::make_shared<quic_test::Script>();
//   quic_test::Quiet c(now, quic_test::scripted(cc));
//   cc->window = 5000;
//   auto packets = quic_test::open_all(c.peer, buffer);
#pragma once

#include <memory>
#include <vector>

#include "quic/core/connection/fixture.h"

namespace quic_test {

// What the scripted controller answers and what it was told.
struct Script {
  std::uint64_t window = 1 << 20;
  core::congestion::PacingHint hint{core::congestion::PacingHint::None{}};
  std::optional<std::uint64_t> send_quantum;
  std::uint64_t congestion_events = 0;
  std::uint64_t ecn_events = 0;
  std::uint64_t undos = 0;
  std::uint64_t acks = 0;
  std::uint64_t window_limited = 0;
  std::uint64_t app_limited = 0;
};

struct ScriptedController final : core::congestion::Controller {
  explicit ScriptedController(std::shared_ptr<Script> s) : script(std::move(s)) {}
  std::shared_ptr<Script> script;

  core::congestion::PacingHint pacing_hint() const override { return script->hint; }
  void on_app_limited_since(core::Instant) override {}
  void on_path_reset(core::Instant) override {}
  void on_ack_frame(const core::congestion::AckFrameSample&) override {}
  void on_sent(core::Instant, std::uint64_t, std::uint64_t) override {}
  std::optional<core::congestion::PacketSendSnapshot> on_packet_sent(core::Instant now, std::uint16_t,
                                                                     std::uint64_t pn, core::SpaceId) override {
    return core::congestion::PacketSendSnapshot{now, now, pn, 0, 0, 0, false};
  }
  void on_window_limited() override { ++script->window_limited; }
  void on_app_limited(std::uint64_t) override { ++script->app_limited; }
  void on_ack(core::Instant, core::Instant, std::uint16_t, std::uint64_t, core::SpaceId, bool,
              const core::RttEstimate&, const core::congestion::PacketSendSnapshot*) override {
    ++script->acks;
  }
  void on_end_acks(core::Instant, std::uint64_t, bool, std::optional<std::uint64_t>, core::SpaceId) override {}
  void on_congestion_event(core::Instant, core::Instant, bool, bool is_ecn, std::uint64_t, std::uint64_t,
                           core::SpaceId, const core::congestion::LostPacketInfo&) override {
    ++script->congestion_events;
    if (is_ecn) ++script->ecn_events;
  }
  bool on_packet_lost(const core::congestion::LostPacketInfo&, core::Instant) override { return true; }
  void on_spurious_congestion() override { ++script->undos; }
  void on_mtu_update(std::uint16_t) override {}
  void on_ack_frequency(std::uint64_t, core::Duration) override {}
  std::uint64_t window() const override { return script->window; }
  core::congestion::ControllerMetrics metrics() const override {
    core::congestion::ControllerMetrics m;
    m.send_quantum = script->send_quantum;
    m.congestion_window = script->window;
    return m;
  }
  std::unique_ptr<Controller> clone_box() const override { return std::make_unique<ScriptedController>(script); }
  std::uint64_t initial_window() const override { return script->window; }
  std::any into_any(std::unique_ptr<Controller> self) override {
    return core::congestion::erase_controller<ScriptedController>(std::move(self));
  }
  void on_inflight_removed(std::uint16_t, std::uint64_t, core::SpaceId) override {}
};

struct ScriptedFactory final : core::congestion::ControllerFactory {
  explicit ScriptedFactory(std::shared_ptr<Script> s) : script(std::move(s)) {}
  std::shared_ptr<Script> script;

 protected:
  std::unique_ptr<core::congestion::Controller> make(std::shared_ptr<const ControllerFactory>, core::Instant,
                                                     std::uint16_t) const override {
    return std::make_unique<ScriptedController>(script);
  }
};

// Settings whose controller follows `script`; no MTU discovery, so no probe joins a poll.
inline core::TransportConfig scripted(const std::shared_ptr<Script>& script,
                                      core::TransportConfig settings = core::TransportConfig::defaults()) {
  settings.set_congestion_controller_factory(std::make_shared<ScriptedFactory>(script));
  settings.mtu_discovery.reset();
  return settings;
}

// A client past its handshake that owes nothing: the ClientHello it queued counts as sent.
class Quiet : public Established {
 public:
  explicit Quiet(core::Instant now, core::TransportConfig transport = core::TransportConfig::defaults())
      : Established(now, std::move(transport)) {
    connection->space(core::SpaceId::Initial).pending.crypto.clear();
  }
};

struct OpenedPacket {
  core::SpaceId space = core::SpaceId::Initial;
  std::size_t size = 0;  // bytes of the packet in the datagram
  std::vector<core::frame::Frame> frames;
};

// Opens every packet of `datagram` with the keys `peer` holds; stops at the first it cannot open.
inline std::vector<OpenedPacket> open_all(PeerView& peer, std::span<const std::uint8_t> datagram,
                                          std::size_t dst_len = 8) {
  std::vector<OpenedPacket> out;
  core::Bytes rest = core::Bytes::copy_of(datagram);
  while (!rest.empty()) {
    auto parsed = core::PartialDecode::parse(rest, dst_len, std::array<std::uint32_t, 1>{1}, true);
    if (!parsed) break;
    const std::size_t total = rest.size();
    std::optional<core::Bytes> next = parsed->rest;
    auto space = parsed->decode.space();
    auto head = core::Connection::decrypt_packet(std::move(parsed->decode), peer.spaces, std::nullopt, std::nullopt);
    if (!head || !head->packet) break;
    auto outcome = core::packet_crypto::unprotect(*head->packet, peer.spaces, std::nullopt, peer.key_phase,
                                                  std::nullopt, peer.next);
    if (!std::holds_alternative<core::packet_crypto::DecryptResult>(outcome)) break;
    out.push_back({space.value_or(core::SpaceId::Data), total - (next ? next->size() : 0),
                   frames_of(head->packet->payload)});
    if (!next) break;
    rest = *next;
  }
  return out;
}

template <typename F>
bool has_frame(const OpenedPacket& p) {
  for (const auto& f : p.frames) {
    if (std::holds_alternative<F>(f)) return true;
  }
  return false;
}

}  // namespace quic_test
