// The connection's duties around a StreamTable, played for tests: packets are built from the
// control-frame and STREAM-frame writers and keep their frame metadata and control record;
// received packets go through the frame decoder to the table's handlers (with the checks the
// connection makes first); acknowledgements and losses are applied to the sent records, a lost
// record going back into the control queue; MAX_DATA and MAX_STREAMS raise the peer's credit.
//
//   stream_harness::Peer client(Side::Client, {}), server(Side::Server, {});
//   stream_harness::connect(client, server);
//   auto id = client.table.open(Dir::Bi, false);
//   (void)client.send(*id).write(data);
//   auto p = client.build();
//   ASSERT_TRUE(server.receive(*p));
//   client.ack(p->pn);
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "quic/core/bytes.h"
#include "quic/core/control_frame_queue.h"
#include "quic/core/frame.h"
#include "quic/core/frame_stats.h"
#include "quic/core/recv_stream.h"
#include "quic/core/send_stream.h"
#include "quic/core/streams/stream_table.h"
#include "quic/core/transport_parameters.h"

namespace stream_harness {

using namespace quic::core;
using namespace quic::core::streams;

struct Limits {
  std::uint64_t max_remote_bi = 100;
  std::uint64_t max_remote_uni = 100;
  std::uint64_t send_window = 10'000'000;
  std::uint64_t receive_window = 1'000'000;
  std::uint64_t stream_window = 100'000;
};

struct Packet {
  std::uint64_t pn = 0;
  Bytes bytes;
};

struct SentRecord {
  StreamFrameMetas metas;
  std::optional<ControlFrameQueue> control;
};

inline TransportParameters params_for(const Limits& l) {
  TransportParameters p;
  p.initial_max_data = VarInt::from_u64_checked(l.receive_window);
  p.initial_max_stream_data_bidi_local = VarInt::from_u64_checked(l.stream_window);
  p.initial_max_stream_data_bidi_remote = VarInt::from_u64_checked(l.stream_window);
  p.initial_max_stream_data_uni = VarInt::from_u64_checked(l.stream_window);
  p.initial_max_streams_bidi = VarInt::from_u64_checked(l.max_remote_bi);
  p.initial_max_streams_uni = VarInt::from_u64_checked(l.max_remote_uni);
  return p;
}

class Peer {
 public:
  Peer(Side side, Limits limits)
      : limits(limits),
        table(side, limits.max_remote_bi, limits.max_remote_uni, limits.send_window, limits.receive_window,
              limits.stream_window) {}

  SendStream send(StreamId id) { return SendStream(table, queue, id, closed); }
  RecvStream recv(StreamId id) { return RecvStream(table, queue, id); }

  // The next 1-RTT packet: control frames first, then STREAM frames; none when nothing is due.
  std::optional<Packet> build(std::size_t max_size = 1200) {
    std::vector<std::uint8_t> buf;
    buf.reserve(max_size);
    SentRecord record;
    table.fill_control_frames(buf, queue, record.control, tx, max_size);
    record.metas = table.fill_stream_frames(buf, max_size, fairness);
    tx.stream += record.metas.size();
    if (buf.empty()) return std::nullopt;
    const std::uint64_t pn = next_pn++;
    in_flight.emplace(pn, std::move(record));
    return Packet{pn, Bytes::adopt(std::move(buf))};
  }

  // The frames of a received packet, as the connection dispatches them; the error that would
  // close the connection.
  common::Result<void, TransportError> receive(const Packet& packet) {
    frame::Iter it(packet.bytes);
    while (auto item = it.next()) {
      if (!*item) return std::unexpected((*item).error().to_transport_error());
      if (auto r = dispatch(**item, packet.bytes.size()); !r) return r;
    }
    table.check_stream_limits(queue);
    return {};
  }

  void ack(std::uint64_t pn) {
    auto it = in_flight.find(pn);
    if (it == in_flight.end()) return;
    SentRecord r = std::move(it->second);
    in_flight.erase(it);
    for (std::size_t i = 0; i < r.metas.size(); ++i) table.on_stream_frame_acked(r.metas[i]);
    if (r.control) {
      for (auto [id, code] : r.control->reset_stream) table.on_reset_acked(id);
    }
  }

  void lose(std::uint64_t pn) {
    auto it = in_flight.find(pn);
    if (it == in_flight.end()) return;
    SentRecord r = std::move(it->second);
    in_flight.erase(it);
    ++lost;
    for (std::size_t i = 0; i < r.metas.size(); ++i) table.on_stream_frame_lost(r.metas[i]);
    if (!r.control) return;
    ControlFrameQueue& c = *r.control;
    queue.reset_stream.insert(queue.reset_stream.end(), c.reset_stream.begin(), c.reset_stream.end());
    queue.stop_sending.insert(queue.stop_sending.end(), c.stop_sending.begin(), c.stop_sending.end());
    queue.max_data = queue.max_data || c.max_data;
    for (StreamId id : c.max_stream_data.ids()) {
      if (table.wants_stream_credit(id)) queue.max_stream_data.insert(id);
    }
    for (std::size_t d = 0; d < 2; ++d) queue.max_streams[d] = queue.max_streams[d] || c.max_streams[d];
  }

  // Drains the notice queue (writable notices only while admission is off, as the connection asks).
  std::vector<StreamNotice> notices() {
    std::vector<StreamNotice> out;
    while (auto n = table.poll_notice(!table.admission_active())) out.push_back(*n);
    return out;
  }

  // Every half released: no created send half and no open receive record is left.
  bool all_released() const {
    bool none = true;
    table.send_halves.for_each([&](StreamId, const std::unique_ptr<SendHalf>& h) { none = none && !h; });
    table.recv_halves.for_each([&](StreamId, const RecvSlot& s) { none = none && !s.open; });
    return none && table.send_stream_count == 0;
  }

  Limits limits;
  StreamTable table;
  ControlFrameQueue queue;
  FrameStats tx;
  std::map<std::uint64_t, SentRecord> in_flight;
  std::uint64_t next_pn = 0;
  std::uint64_t lost = 0;  // packets declared lost while in flight
  bool fairness = true;
  bool closed = false;

 private:
  common::Result<void, TransportError> dispatch(const frame::Frame& f, std::size_t payload_len) {
    using R = common::Result<void, TransportError>;
    if (const auto* s = std::get_if<frame::Stream>(&f)) {
      auto due = table.on_stream_frame(*s, payload_len);
      if (!due) return std::unexpected(due.error());
      if (*due) queue.max_data = true;
      if (!table.wants_stream_credit(s->id)) queue.max_stream_data.erase(s->id);
      return R();
    }
    if (const auto* r = std::get_if<frame::ResetStream>(&f)) {
      auto due = table.on_reset_stream(*r);
      if (!due) return std::unexpected(due.error());
      if (*due) queue.max_data = true;
      queue.max_stream_data.erase(r->id);
      return R();
    }
    if (const auto* s = std::get_if<frame::StopSending>(&f)) {
      if (s->id.initiator() != table.side && s->id.dir() == Dir::Uni) {
        return std::unexpected(TransportError::STREAM_STATE_ERROR("STOP_SENDING on recv-only stream"));
      }
      if (s->id.initiator() == table.side && s->id.index() >= table.opened[dir_index(s->id.dir())]) {
        return std::unexpected(TransportError::STREAM_STATE_ERROR("STOP_SENDING on unopened stream"));
      }
      table.on_stop_sending(s->id, s->error_code);
      return R();
    }
    if (const auto* m = std::get_if<frame::MaxData>(&f)) {
      table.on_max_data(m->value.value());
      return R();
    }
    if (const auto* m = std::get_if<frame::MaxStreamData>(&f)) return table.on_max_stream_data(m->id, m->offset);
    if (const auto* m = std::get_if<frame::MaxStreams>(&f)) {
      table.on_max_streams(m->dir, m->count);
      return R();
    }
    return R();
  }
};

inline void connect(Peer& a, Peer& b) {
  a.table.apply_peer_params(params_for(b.limits));
  b.table.apply_peer_params(params_for(a.limits));
}

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace stream_harness
