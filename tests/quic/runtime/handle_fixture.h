// A client connection whose handshake a test completes by hand, for the handle and stream-handle
// tests that need no peer: the core is moved to Established with the peer's transport parameters
// a test chooses, the Connected event is delivered through the driver, and the peer's stream
// frames are applied to the core as its frame dispatch would apply them. Nothing the client sends
// reaches anybody (the socket accepts and records; its 1-RTT packets are sealed with keys derived
// like Initial keys), so stream data stays unacknowledged.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "quic/core/connection/connection.h"
#include "quic/core/endpoint.h"
#include "quic/core/transport_parameters.h"
#include "quic/runtime/connection/connection.h"
#include "quic/runtime/connection_fixture.h"
#include "quic/runtime/recv_stream.h"
#include "quic/runtime/send_stream.h"

namespace quic_runtime_test {

using quic::runtime::Connection;
using quic::runtime::ConnectionState;

// Our streams are the client's (bidirectional 0, 4, ...; unidirectional 2, 6, ...); the peer's
// are the server's (1, 5, ...; 3, 7, ...).
inline core::StreamId peer_stream(core::Dir dir, std::uint64_t index) {
  return core::StreamId::make(core::Side::Server, dir, index);
}

struct PeerLimits {
  std::uint64_t bidi = 10;
  std::uint64_t uni = 10;
  std::uint64_t stream_data = 1 << 20;
  std::uint64_t data = 1 << 24;
};

class HandleTest : public RuntimeTest {
 protected:
  // Runs `f` on the core under the connection's lock, then wakes the driver so that it forwards
  // what `f` caused.
  template <typename F>
  auto with_core(F f) {
    std::lock_guard lock(state_->mutex);
    struct Wake {
      ConnectionState* s;
      ~Wake() { s->wake_driver(); }
    } wake{state_};
    return f(*state_->inner.core);
  }

  // The established connection; the test keeps `connection_` as its handle.
  void establish(PeerLimits limits = {}, bool bbr3 = false) {
    auto started = start_connection(endpoint_, adapter_, socket_, configs_.client(bbr3), kPeer, "peer.test");
    ASSERT_TRUE(started.connecting);
    to_connection_ = std::move(started.to_connection);
    inbox_ = std::move(started.inbox);
    state_ = started.state;
    auto& connecting = *started.connecting;
    core::TransportParameters peer;
    peer.initial_max_streams_bidi = core::VarInt::from_u64_checked(limits.bidi);
    peer.initial_max_streams_uni = core::VarInt::from_u64_checked(limits.uni);
    peer.initial_max_stream_data_bidi_local = core::VarInt::from_u64_checked(limits.stream_data);
    peer.initial_max_stream_data_bidi_remote = core::VarInt::from_u64_checked(limits.stream_data);
    peer.initial_max_stream_data_uni = core::VarInt::from_u64_checked(limits.stream_data);
    peer.initial_max_data = core::VarInt::from_u64_checked(limits.data);
    with_core([&](core::Connection& c) {
      c.state.kind = core::State::Established{};
      // 1-RTT packets need keys; any will do, as nobody reads them.
      c.space(core::SpaceId::Data).keys = c.crypto->initial_keys(c.initial_dst_cid, core::Side::Client);
      c.streams.apply_peer_params(peer);
      c.events.push_back(core::Event{core::Event::Connected{}});
    });
    auto established = await(connecting.established());
    ASSERT_TRUE(established) << established.error().text();
    connection_.emplace(std::move(*established));
  }

  // The peer's STREAM frame, applied as the frame dispatch applies it.
  void peer_sends(core::StreamId id, std::uint64_t offset, std::string_view data, bool fin = false) {
    with_core([&](core::Connection& c) {
      core::frame::Stream frame{id, offset, fin, core::Bytes::copy_of(data)};
      auto due = c.streams.on_stream_frame(frame, data.size());
      ASSERT_TRUE(due) << due.error().text();
      if (*due) c.space(core::SpaceId::Data).pending.max_data = true;
    });
  }
  void peer_resets(core::StreamId id, std::uint64_t code, std::uint64_t final_size) {
    with_core([&](core::Connection& c) {
      auto due = c.streams.on_reset_stream(
          core::frame::ResetStream{id, core::VarInt::from_u64_checked(code), final_size});
      ASSERT_TRUE(due) << due.error().text();
    });
  }
  void peer_stops(core::StreamId id, std::uint64_t code) {
    with_core([&](core::Connection& c) { c.streams.on_stop_sending(id, core::VarInt::from_u64_checked(code)); });
  }
  void peer_raises_streams(core::Dir dir, std::uint64_t count) {
    with_core([&](core::Connection& c) { c.streams.on_max_streams(dir, count); });
  }
  void peer_raises_stream_data(core::StreamId id, std::uint64_t offset) {
    with_core([&](core::Connection& c) {
      auto r = c.streams.on_max_stream_data(id, offset);
      ASSERT_TRUE(r) << r.error().text();
    });
  }
  // The connection ends without a close (as after an idle timeout).
  void connection_times_out() {
    with_core([](core::Connection& c) { c.kill(core::ConnectionError::of(core::ConnectionError::Kind::TimedOut)); });
  }
  std::optional<core::ConnectionError> terminal_error() {
    std::lock_guard lock(state_->mutex);
    return state_->inner.error;
  }
  std::size_t handle_count() const { return state_->handle_count.load(); }

  static inline const core::SocketAddress kPeer = core::SocketAddress::v4({192, 0, 2, 20}, 4433);
  ClientConfigs configs_;
  core::Endpoint endpoint_{std::make_shared<const core::EndpointConfig>(core::EndpointConfig::defaults()), nullptr,
                           true, std::nullopt};
  std::shared_ptr<ScriptedSocket> socket_ = std::make_shared<ScriptedSocket>();
  std::optional<quic::runtime::runtime::UnboundedSender<quic::runtime::ConnectionEvent>> to_connection_;
  std::unique_ptr<EndpointInbox> inbox_;
  ConnectionState* state_ = nullptr;  // valid while a handle lives
  std::optional<Connection> connection_;
};

}  // namespace quic_runtime_test
