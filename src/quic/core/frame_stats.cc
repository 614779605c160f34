/*
 * Counts a frame by visiting the variant with one overload per frame kind, each adding to its
 * field of the FrameStats that count() was called on. There is no generic overload, so a frame
 * kind added to the variant does not compile until it gets a line here.
 */
#include "quic/core/frame_stats.h"

namespace quic::core {
namespace {

// Lives for one visit and holds the stats by reference, which is why its const operators can still
// change them.
struct Counter {
  FrameStats& s;
  void operator()(const frame::Padding&) const {}
  void operator()(const frame::Ping&) const { ++s.ping; }
  void operator()(const frame::Ack&) const { ++s.acks; }
  void operator()(const frame::ResetStream&) const { ++s.reset_stream; }
  void operator()(const frame::StopSending&) const { ++s.stop_sending; }
  void operator()(const frame::Crypto&) const { ++s.crypto; }
  void operator()(const frame::NewToken&) const { ++s.new_token; }
  void operator()(const frame::Stream&) const { ++s.stream; }
  void operator()(const frame::MaxData&) const { ++s.max_data; }
  void operator()(const frame::MaxStreamData&) const { ++s.max_stream_data; }
  // The frame's direction picks the bidirectional or unidirectional counter.
  void operator()(const frame::MaxStreams& f) const { ++s.max_streams(f.dir); }
  void operator()(const frame::DataBlocked&) const { ++s.data_blocked; }
  void operator()(const frame::StreamDataBlocked&) const { ++s.stream_data_blocked; }
  void operator()(const frame::StreamsBlocked& f) const { ++s.streams_blocked(f.dir); }
  void operator()(const frame::NewConnectionId&) const { ++s.new_connection_id; }
  void operator()(const frame::RetireConnectionId&) const { ++s.retire_connection_id; }
  void operator()(const frame::PathChallenge&) const { ++s.path_challenge; }
  void operator()(const frame::PathResponse&) const { ++s.path_response; }
  // Transport and application closes share this counter, as both arrive as one Close alternative.
  void operator()(const frame::Close&) const { ++s.connection_close; }
  void operator()(const frame::Datagram&) const { ++s.datagram; }
  void operator()(const frame::AckFrequency&) const { ++s.ack_frequency; }
  void operator()(const frame::ImmediateAck&) const { ++s.immediate_ack; }
  void operator()(const frame::HandshakeDone&) const { s.count_handshake_done(); }
};

}  // namespace

void FrameStats::count(const frame::Frame& frame) { std::visit(Counter{*this}, frame); }

}  // namespace quic::core
