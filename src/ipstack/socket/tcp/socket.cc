/*
 * Holds the connection states of a TCP socket, its calls for reading and queueing data, the
 * handling of arriving segments and the choice of what may be sent. A segment that accepts() takes
 * goes to process_segment, whose steps share one SegmentIntake and run in a fixed order: checks
 * first, then state, peer window, send buffer, retransmission and payload. A step may end the
 * processing, with or without a reply. Received octets pass through the assembler into rx_; octets
 * to send wait in tx_ until they are acknowledged. The *_to_transmit methods only answer questions
 * and change nothing.
 */
#include "ipstack/socket/tcp/socket.h"

#include <algorithm>
#include <array>
#include <bit>

#include <fmt/format.h>

#include "common/log.h"
#include "ipstack/socket/tcp/log.h"
#include "ipstack/socket/tcp/replies.h"

namespace ipstack::socket::tcp {
namespace {

namespace log = common::log;
using detail::debug;
using detail::debug_on;
using detail::kTarget;
using detail::trace;
using detail::trace_on;


// The smallest shift that fits the capacity into the 16-bit window field: 65535 has a bit width of
// 16 and needs none, 65536 has 17 and gets 1, so it is advertised as 32768.
std::uint8_t window_shift_for(std::size_t capacity) {
  const auto bits = static_cast<std::size_t>(std::bit_width(capacity));
  return static_cast<std::uint8_t>(bits > 16 ? bits - 16 : 0);
}

// Compares the kind of address held (IPv4 or IPv6), not its value.
bool same_family(const wire::IpAddress& a, const wire::IpAddress& b) { return a.index() == b.index(); }

// The sequence number `n` octets after `s`, for lengths the buffer bounds keep below 2^31.
wire::SeqNumber after(wire::SeqNumber s, std::size_t n) { return s + n; }

}  // namespace

std::string_view to_string(State state) {
  switch (state) {
    case State::Closed: return "CLOSED";
    case State::Listen: return "LISTEN";
    case State::SynSent: return "SYN-SENT";
    case State::SynReceived: return "SYN-RECEIVED";
    case State::Established: return "ESTABLISHED";
    case State::FinWait1: return "FIN-WAIT-1";
    case State::FinWait2: return "FIN-WAIT-2";
    case State::CloseWait: return "CLOSE-WAIT";
    case State::Closing: return "CLOSING";
    case State::LastAck: return "LAST-ACK";
    case State::TimeWait: return "TIME-WAIT";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // still warn when a new state has no name here.
  return "?";
}

// Both buffers are moved in and stay with the socket across reset(), which only empties them. The
// window shift depends on the receive capacity, so that is checked first.
TcpSocket::TcpSocket(storage::RingBuffer rx, storage::RingBuffer tx) : rx_(std::move(rx)), tx_(std::move(tx)) {
  if (rx_.capacity() > kMaxReceiveBuffer) wire::stop_with("receiving buffer too large, cannot exceed 1 GiB");
  local_window_shift_ = window_shift_for(rx_.capacity());
}

// The timer learns here only whether an interval exists; the interval itself is passed along each
// time this code sets the timer to idle.
void TcpSocket::set_keep_alive(std::optional<base::Duration> interval) {
  keep_alive_ = interval;
  timer_.set_keep_alive_configured(interval.has_value());
}

void TcpSocket::set_state(State state) {
  if (state != state_ && trace_on()) {
    log::trace(kTarget, fmt::format("state={}=>{}", to_string(state_), to_string(state)));
  }
  state_ = state;
}

// listen() relies on this to drop what an earlier connection left behind. The buffers keep their
// capacity, and settings such as keep_alive_ are not touched.
void TcpSocket::reset() {
  set_state(State::Closed);
  rtt_ = RttEstimator();
  timer_ = RetransmitTimer();
  ack_delay_timer_.stop();
  assembler_ = storage::Assembler();
  scoreboard_.clear();
  rx_.clear();
  tx_.clear();
  rx_fin_received_ = false;
  listen_endpoint_ = {};
  listen_peer_.reset();
  tuple_.reset();
  // With send_next_ equal to send_unacked_ nothing counts as in flight; new_data_to_transmit uses
  // the same equality to see that a SYN is still to be sent.
  send_unacked_ = send_next_ = recv_start_ = wire::SeqNumber(0);
  last_ack_sent_.reset();
  last_window_sent_ = 0;
  peer_window_ = 0;
  peer_window_scale_.reset();
  // Computed again because passive_open sets the shift to 0 for a peer without window scaling, and
  // that must not carry over to the next connection.
  local_window_shift_ = window_shift_for(rx_.capacity());
  peer_mss_ = kDefaultMss;
  last_activity_.reset();
  recovery_point_.reset();
  timeout_unacked_.reset();
  syn_ack_retransmissions_ = 0;
  close_queued_ = false;
  challenge_ack_at_ = {};
  quick_ack_remaining_ = quick_ack_budget_;
  persist_at_.reset();
  persist_delay_ = {};
  delivery::Hooks::socket_reset(*this);
}

// Opens passively for one local endpoint and one peer. Both need a port and must be of the same
// address family. A socket in TIME-WAIT may be reused at once, which discards the rest of its
// wait.
common::Result<void, ListenError> TcpSocket::listen(const wire::IpEndpoint& local, const wire::IpEndpoint& peer) {
  if (!same_family(local.addr, peer.addr) || local.port == 0 || peer.port == 0) {
    return std::unexpected(ListenError::Unaddressable);
  }
  if (state_ != State::Closed && state_ != State::TimeWait) {
    // Listening again on the same address and port just replaces the expected peer; a different
    // local endpoint is refused until the socket is closed.
    if (state_ == State::Listen && listen_endpoint_.port == local.port && listen_endpoint_.addr &&
        *listen_endpoint_.addr == local.addr) {
      listen_peer_ = peer;
      return {};
    }
    return std::unexpected(ListenError::InvalidState);
  }
  // Must come before the assignments below, since it clears the listen endpoint and peer too.
  reset();
  listen_peer_ = peer;
  listen_endpoint_ = IpListenEndpoint{local.addr, local.port};
  tuple_.reset();
  set_state(State::Listen);
  return {};
}

// Moves the state and sends nothing itself: in FIN-WAIT-1 and LAST-ACK new_data_to_transmit lets
// the queued octets go and then the FIN. In the states left to the default the close is already
// under way or done, so a second call has no effect.
void TcpSocket::close() {
  switch (state_) {
    case State::Listen:
    case State::SynSent: set_state(State::Closed); break;
    // Our SYN is not acknowledged yet, and the FIN has its sequence number after it: as FIN-WAIT-1
    // the socket could neither resend its SYN|ACK nor tell the peer's ACK of the SYN from one of
    // the FIN. The close waits for the handshake's ACK (or the peer's FIN), which a peer that
    // has our SYN|ACK sends at once; one that lost it could not have taken a FIN either.
    case State::SynReceived: close_queued_ = true; break;
    case State::Established: set_state(State::FinWait1); break;
    case State::CloseWait: set_state(State::LastAck); break;
    default: break;
  }
}

// Unlike the reset paths in change_state, this leaves tuple_ in place; the buffers also keep their
// contents.
void TcpSocket::abort() { set_state(State::Closed); }

// Offers the writer one contiguous run and removes as many octets as it says it took. The run may
// be shorter than what is buffered when the ring wraps, and it may be empty while the connection
// is open; a writer claiming more than it was given stops the program.
common::Result<std::size_t, RecvError> TcpSocket::recv_into(
    common::FunctionRef<std::size_t(std::span<const std::uint8_t>)> writer) {
  // In these states the peer may still send, so an empty buffer is no error. In the others, what
  // is left can still be read, and only then comes Finished (after the peer's FIN) or
  // InvalidState.
  const bool readable_state =
      state_ == State::Established || state_ == State::FinWait1 || state_ == State::FinWait2;
  if (!readable_state && rx_.is_empty()) {
    return std::unexpected(rx_fin_received_ ? RecvError::Finished : RecvError::InvalidState);
  }
  auto run = rx_.get_allocated(0, rx_.len());
  const std::size_t taken = writer(run);
  if (taken > run.size()) wire::stop_with("assertion failed: size <= buffer.len()");
  rx_.dequeue_allocated(taken);
  // Moves together with the dequeue: check_window computes the window's end from recv_start_, so
  // the octets just read make room for as many new ones.
  recv_start_ += taken;
  return taken;
}

// Two pieces suffice, because the contents of a ring lie in at most two contiguous runs. Returns
// fewer octets than asked for when the buffer holds fewer.
common::Result<std::size_t, RecvError> TcpSocket::recv_slice(std::span<std::uint8_t> out) {
  std::size_t total = 0;
  for (int piece = 0; piece < 2; ++piece) {
    auto got = recv_into([&](std::span<const std::uint8_t> run) {
      const std::size_t n = std::min(run.size(), out.size() - total);
      std::copy_n(run.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(total));
      return n;
    });
    if (!got) {
      // After the peer's FIN the first piece may empty the buffer and the second then reports
      // Finished. The octets already copied must be returned, so the error is left for the next
      // call.
      if (total > 0) return total;
      return got;
    }
    total += *got;
    if (*got == 0) break;
  }
  return total;
}

// CLOSE-WAIT is allowed because the peer has ended only its own direction. The result may be less
// than data.size() when the buffer fills, so the caller has to keep the rest.
common::Result<std::size_t, SendError> TcpSocket::send_slice(std::span<const std::uint8_t> data) {
  if (state_ != State::Established && state_ != State::CloseWait) return std::unexpected(SendError::InvalidState);
  const bool was_empty = tx_.is_empty();
  const std::size_t n = tx_.enqueue_slice(data);
  // After an idle stretch the last activity may lie far back; it is forgotten so that the silence
  // before this data is not counted against it.
  if (was_empty && n > 0) last_activity_.reset();
  return n;
}

// Moves up to `max` octets between two rings without a buffer in between. Fewer are moved when the
// source runs out or tx_ fills.
common::Result<std::size_t, SendError> TcpSocket::send_from(storage::RingBuffer& source, std::size_t max) {
  if (state_ != State::Established && state_ != State::CloseWait) return std::unexpected(SendError::InvalidState);
  const bool was_empty = tx_.is_empty();
  std::size_t n = tx_.enqueue_from(source, max);
  // The target side does not wrap within one move: a second one takes the rest.
  if (n < max) n += tx_.enqueue_from(source, max - n);
  if (was_empty && n > 0) last_activity_.reset();
  return n;
}

// Decides by addresses and ports alone whether the segment belongs to this socket; sequence
// numbers are judged later in process_segment. A known tuple must match on all four values,
// otherwise the listen endpoint decides.
bool TcpSocket::accepts(const wire::IpRepr& ip, const wire::TcpRepr& segment) const {
  if (state_ == State::Closed) return false;
  // A listening socket has sent nothing that could be acknowledged, so a segment with an ACK
  // cannot be meant for it.
  if (state_ == State::Listen && segment.ack_number) return false;
  const auto src = ip.src_addr();
  const auto dst = ip.dst_addr();
  if (tuple_) {
    return same_family(dst, tuple_->local.addr) && dst == tuple_->local.addr && segment.dst_port == tuple_->local.port &&
           src == tuple_->remote.addr && segment.src_port == tuple_->remote.port;
  }
  if (segment.dst_port == 0 || segment.dst_port != listen_endpoint_.port) return false;
  // An endpoint without an address matches whatever local address the segment was sent to;
  // likewise, without a listen_peer_ the sender is not restricted.
  if (listen_endpoint_.addr && !(same_family(*listen_endpoint_.addr, dst) && *listen_endpoint_.addr == dst)) {
    return false;
  }
  if (listen_peer_ && !(same_family(listen_peer_->addr, src) && listen_peer_->addr == src &&
                        listen_peer_->port == segment.src_port)) {
    return false;
  }
  return true;
}

Segment TcpSocket::rst_reply(const wire::IpRepr& ip, const wire::TcpRepr& segment) {
  // The namespace qualifier is needed: the plain name would find this member and call itself
  // without end.
  return tcp::rst_reply(ip, segment);
}

// Shifting rounds down, so the field never promises more than is free. A free window of 100000
// octets with shift 1 gives 50000; with shift 0 it is capped at 65535.
std::uint16_t TcpSocket::window_field() const {
  return static_cast<std::uint16_t>(std::min<std::size_t>(rx_.window() >> local_window_shift_, 0xFFFF));
}

// The payload that fits the MTU after the fixed headers: 1500 gives 1460 over IPv4 and 1440 over
// IPv6. An MTU too small for the headers gives 0 instead of an unsigned wrap.
std::size_t TcpSocket::local_mss(std::size_t mtu) const {
  const std::size_t ip_header =
      tuple_ && std::holds_alternative<wire::Ipv6Address>(tuple_->local.addr) ? 40 : 20;
  return mtu > ip_header + 20 ? mtu - ip_header - 20 : 0;
}

// Builds the ACK and at once records its number and window as sent. ack_to_transmit and
// window_to_update rely on that record, so a reply built here has to go out.
Segment TcpSocket::ack_reply(const wire::IpRepr& ip, const wire::TcpRepr& segment, std::optional<SeqRange> duplicate) {
  wire::TcpRepr reply;
  reply.src_port = segment.dst_port;
  reply.dst_port = segment.src_port;
  reply.seq_number = send_next_;
  const wire::SeqNumber ack = recv_next();
  reply.ack_number = ack;
  last_ack_sent_ = ack;
  reply.window_len = window_field();
  last_window_sent_ = reply.window_len;
  // Echoes the timestamp of the segment being answered. passive_open clears the generator when the
  // peer's SYN had no timestamp, which turns the option off for the connection.
  if (segment.timestamp && tsval_generator_) reply.timestamp = {{tsval_generator_(), segment.timestamp->first}};
  if (peer_sack_permitted_) {
    debug("sending sACK option with current assembler ranges");
    // The held ranges in sequence order, and which of them holds the latest segment: that one
    // leads (RFC 2018), the rest follow in order while there is room.
    std::array<SeqRange, storage::Assembler::kContigs> held{};
    std::size_t count = 0, containing = 0;
    bool found = false;
    // Each contig is a hole followed by data, so `offset` sums up what lies before it. With ack
    // 1000, a hole of 100 and 50 octets, then a hole of 20 and 30 octets, the blocks are
    // 1100..1150 and 1170..1200.
    std::size_t offset = 0;
    for (const auto& c : assembler_.contigs()) {
      if (c.is_empty()) break;
      const std::uint32_t left = (ack + (offset + c.hole_size)).value();
      const std::uint32_t right = (ack + (offset + c.total())).value();
      offset += c.total();
      if (last_rx_seq_ && !found && left <= last_rx_seq_->value() && last_rx_seq_->value() < right) {
        containing = count;
        found = true;
      }
      held[count++] = {left, right};
    }
    std::size_t block = 0;
    // A D-SACK block must be the first one, as the sender recognizes it by its position. It takes
    // one of the three places, so fewer held ranges fit beside it.
    if (duplicate) reply.sack_ranges[block++] = *duplicate;
    // When no range holds the latest segment, `containing` is still 0 and the lowest range leads.
    if (count > 0) reply.sack_ranges[block++] = held[containing];
    for (std::size_t i = 0; i < count && block < reply.sack_ranges.size(); ++i) {
      if (i != containing) reply.sack_ranges[block++] = held[i];
    }
  }
  // The length is taken last, when the options that add to the header are in place.
  auto reply_ip = wire::IpRepr::make(ip.dst_addr(), ip.src_addr(), wire::IpProtocol::Tcp, reply.buffer_len(), 64);
  return {reply_ip, reply};
}

// False before the first ACK has been sent, since there is nothing yet to compare with.
bool TcpSocket::ack_to_transmit() const { return last_ack_sent_ && *last_ack_sent_ < recv_next(); }

// The comparison is strict. With an MSS of 1460 and 1000 as the last ACK, receiving up to 2460
// does not hurry the next one, up to 2461 does.
bool TcpSocket::immediate_ack_to_transmit() const {
  return last_ack_sent_ && after(*last_ack_sent_, peer_mss_) < recv_next();
}

// Whether the window has grown enough to be worth an ACK of its own: it must be at least twice
// what the peer can still use of the last one advertised. This avoids a stream of tiny updates
// while the application reads in small steps. After the peer's FIN no update is needed.
bool TcpSocket::window_to_update() const {
  switch (state_) {
    case State::SynSent:
    case State::SynReceived:
    case State::Established:
    case State::FinWait1:
    case State::FinWait2: break;
    default: return false;
  }
  if (!last_ack_sent_) return false;
  // The right edge last advertised. With ACK 1000, window 4000 and shift 0 it is 5000; once octets
  // up to 4000 have arrived, 1000 remain, so a new window of 2000 is announced and one of 1999 is
  // not.
  const std::uint32_t edge =
      last_ack_sent_->value() + (static_cast<std::uint32_t>(last_window_sent_) << local_window_shift_);
  // The signed view of the 32-bit difference stays right when sequence numbers wrap, and an edge
  // already passed comes out negative and counts as 0 below.
  const auto open = static_cast<std::int64_t>(static_cast<std::int32_t>(edge - recv_next().value()));
  const std::int64_t last_win = std::min<std::int64_t>(std::max<std::int64_t>(open, 0) >> local_window_shift_, 0xFFFF);
  const auto new_win = static_cast<std::int64_t>(window_field());
  // With nothing left of the old window, any window field above 0 is announced, so a peer stopped
  // by a zero window learns that it can go on.
  return new_win != 0 && new_win / 2 >= last_win;
}

// In a recovery a resend comes first, and new data goes only while the octets in flight leave
// room. Outside one, only new data is considered.
bool TcpSocket::seq_to_transmit(std::size_t mtu) const {
  if (scoreboard_.recovering()) {
    if (resend_choice(mtu)) return true;
    if (!pipe_has_room(mtu)) return false;
  }
  return new_data_to_transmit(mtu);
}

// The octets the scoreboard counts as in flight are held below the peer's window. Resends count
// again there, so a lossy recovery cannot flood the path with them.
bool TcpSocket::pipe_has_room(std::size_t mtu) const {
  const wire::SeqNumber high_data = rtt_.highest_sent().value_or(send_next_);
  return scoreboard_.pipe(high_data, send_mss(mtu)) < peer_window_;
}

// Picks the sequence number and size of the next resend in a recovery, or nothing. It marks
// nothing as resent: until the sender tells the scoreboard, the same hole is chosen again.
std::optional<TcpSocket::Resend> TcpSocket::resend_choice(std::size_t mtu) const {
  if (!scoreboard_.recovering() || !is_data_state(state_)) return std::nullopt;
  // The first resend of a recovery goes whatever is in flight (RFC 6675, 5 (4.2)).
  if (scoreboard_.resent_any() && !pipe_has_room(mtu)) return std::nullopt;
  const auto hole = scoreboard_.next_hole(rtt_.highest_sent().value_or(send_next_), send_mss(mtu));
  // A hole below the oldest unacknowledged octet has no data in tx_ any more, and the offset
  // computed below would wrap.
  if (!hole || hole->seq < send_unacked_) return std::nullopt;
  // A hole not yet known lost waits for new data: it may only be late.
  if (!hole->lost && new_data_to_transmit(mtu)) return std::nullopt;
  const std::size_t offset = hole->seq - send_unacked_;
  // Four bounds apply. With send_unacked_ 1000, a window of 5000 and a hole of 4000 octets at
  // 3000, the window leaves 3000; with 10000 octets buffered, 8000 lie from the hole on; a segment
  // size of 1460 is then the smallest and wins.
  const wire::SeqNumber right_edge = after(send_unacked_, peer_window_);
  const std::size_t win_limit = right_edge > hole->seq ? right_edge - hole->seq : 0;
  const std::size_t in_buffer = tx_.len() > offset ? tx_.len() - offset : 0;
  const std::size_t size = std::min({hole->len, win_limit, in_buffer, send_mss(mtu)});
  // The hole lies beyond the window or beyond the buffered octets, so there is nothing to send for
  // it.
  if (size == 0) return std::nullopt;
  return Resend{hole->seq, size};
}

// Whether a SYN, fresh data or a FIN may go now. Octets the peer has already reported are stepped
// over, which matters when send_next_ stands below data sent before.
bool TcpSocket::new_data_to_transmit(std::size_t mtu) const {
  const wire::SeqNumber skip_next = scoreboard_.skip(send_next_);
  if ((state_ == State::SynSent || state_ == State::SynReceived) && send_next_ == send_unacked_) return true;
  // The data that may be sent ends at the buffer's end or the window's edge, whichever is nearer:
  // with send_unacked_ 1000, 5000 octets queued and a window of 3000, at 4000.
  const wire::SeqNumber limit = after(send_unacked_, std::min(tx_.len(), peer_window_));
  const bool can_send = limit > skip_next;
  // Guarded because the limit can lie below skip_next, for instance after the peer shrinks its
  // window.
  const std::size_t sendable = can_send ? limit - skip_next : 0;
  // Once our side is closing, small segments are not held back, and the FIN itself is due when all
  // buffered octets have been sent. After it has gone, skip_next is one past the buffer's end and
  // the answer is no.
  if (state_ == State::FinWait1 || state_ == State::Closing || state_ == State::LastAck) {
    return can_send || skip_next == after(send_unacked_, tx_.len());
  }
  // Nagle's rule: with nothing in flight or a full segment ready, data goes at once. A smaller
  // rest waits for the outstanding ACK unless nagle_ is off: 100 octets behind unacknowledged data
  // wait, 1460 with that segment size do not.
  if (send_next_ == send_unacked_ || sendable >= std::min(peer_mss_, local_mss(mtu))) return can_send;
  return can_send && !nagle_;
}

std::optional<Segment> TcpSocket::challenge_ack(base::Instant now, const wire::IpRepr& ip,
                                                const wire::TcpRepr& segment) {
  // One time limit serves every caller, so two different unacceptable segments close together get
  // one answer between them. No value means that nothing is sent.
  if (now < challenge_ack_at_) return std::nullopt;
  challenge_ack_at_ = now + kChallengeAckSpacing;
  return ack_reply(ip, segment);
}

// Starts the timer without pushing back one that is already running, since repeated calls would
// otherwise keep it from ever expiring. The wait before closing in TIME-WAIT is not replaced
// either.
void TcpSocket::arm_retransmit(base::Instant now) {
  if (timer_.kind() == RetransmitTimer::Kind::Close) return;
  if (timer_.kind() == RetransmitTimer::Kind::Retransmit && !timer_.retransmit_expired(now)) return;
  timer_.set_for_retransmit(now, rtt_.rto_duration());
}

// Chooses the timer after an ACK: restarted when part of the outstanding data was acknowledged,
// left running when nothing new was, and otherwise set to idle with keep-alive.
void TcpSocket::timer_after_ack(base::Instant now, std::size_t ack_len, bool ack_all, bool sampled) {
  if (ack_len > 0 && !ack_all) {
    base::Duration delay = rtt_.rto_duration();
    // Without a fresh round-trip sample a backed-off delay must stay (Karn's algorithm): with an
    // estimate of 300 ms and a running delay of 1200 ms, the timer restarts with 1200 ms.
    if (!sampled && timer_.kind() == RetransmitTimer::Kind::Retransmit) delay = std::max(timer_.delay(), delay);
    timer_.set_for_retransmit(now, delay);
    return;
  }
  if (ack_len == 0 && !ack_all && timer_.is_retransmit()) return;
  timer_.set_for_idle(now, keep_alive_);
}

// Turns a listening socket into one end of a connection from the peer's SYN. State left by an
// earlier attempt is cleared, because after a reset in SYN-RECEIVED the socket can return to
// listening without passing through reset().
void TcpSocket::passive_open(Context& ctx, const wire::IpRepr& ip, const wire::TcpRepr& segment) {
  if (segment.max_seg_size) peer_mss_ = *segment.max_seg_size;
  rtt_ = RttEstimator();
  delivery::Hooks::socket_reset(*this);
  recovery_point_.reset();
  timeout_unacked_.reset();
  syn_ack_retransmissions_ = 0;
  close_queued_ = false;
  scoreboard_.clear();
  tuple_ = TcpConnectionTuple{{ip.dst_addr(), segment.dst_port}, {ip.src_addr(), segment.src_port}};
  const wire::SeqNumber isn(ctx.rand->next_u32());
  // Equal values mean that our SYN has not gone out, which makes new_data_to_transmit ask for the
  // SYN|ACK.
  send_unacked_ = send_next_ = isn;
  // The SYN itself takes one sequence number, so data starts right after it.
  recv_start_ = segment.seq_number + 1;
  peer_sack_permitted_ = segment.sack_permitted;
  peer_window_scale_ = segment.window_scale;
  // Window scaling holds only when both sides offer it, so our own windows go unscaled as well
  // when the peer's SYN lacks the option.
  if (!segment.window_scale) local_window_shift_ = 0;
  if (!segment.timestamp) tsval_generator_ = nullptr;
  set_state(State::SynReceived);
  timer_.set_for_idle(ctx.now, keep_alive_);
}

// Needs a segment with an ACK number, and runs after the new peer window is stored and the
// acknowledged octets have left tx_. The old window is passed in because a duplicate ACK must not
// change the window.
void TcpSocket::ack_side(Context& ctx, const wire::TcpRepr& segment, std::size_t old_window) {
  const wire::SeqNumber ack = *segment.ack_number;
  // 1. What the peer reports through SACK.
  if (peer_sack_permitted_) {
    const wire::SeqNumber highest = rtt_.highest_sent().value_or(ack);
    delivery::Hooks::dsack_check(*this, ctx, ack, highest, segment.sack_ranges);
    wire::SeqNumber upper = highest;
    // The acknowledged octets are gone from tx_, so this is the end of what is still buffered.
    // Reports above it or above the highest octet sent cover nothing that could be resent.
    const wire::SeqNumber buffer_end = after(ack, tx_.len());
    if (buffer_end < upper) upper = buffer_end;
    scoreboard_.update(ack, upper, segment.sack_ranges);
  }
  // 2. Duplicate ACKs and the start of a fast retransmit.
  if (last_rx_ack_ && segment.payload.empty() && ack == *last_rx_ack_ && ack < send_next_ &&
      peer_window_ == old_window) {
    // Stops at 255 so that a long run of duplicates cannot wrap the count to 0 and look like a new
    // start.
    if (dup_ack_count_ < 255) ++dup_ack_count_;
    if (debug_on()) {
      log::debug(kTarget, fmt::format("received duplicate ACK for seq {} (duplicate nr {}{})", ack.value(),
                                      dup_ack_count_, dup_ack_count_ == 255 ? "+" : ""));
    }
    if (dup_ack_count_ >= 3 && may_start_recovery(ack)) {
      timer_.set_for_fast_retransmit();
      debug("started fast retransmit");
    }
  } else {
    if (dup_ack_count_ != 0) {
      dup_ack_count_ = 0;
      debug("reset duplicate ACK count");
    }
    last_rx_ack_ = ack;
  }
  // The peer's reports alone can show the oldest octet lost (RFC 6675), also when its ACKs come
  // coalesced or move: three duplicates need not come first.
  if (peer_sack_permitted_ && timer_.kind() != RetransmitTimer::Kind::FastRetransmit && ack < send_next_ &&
      scoreboard_.is_lost(ack, send_mss(ctx.mtu)) && may_start_recovery(ack)) {
    timer_.set_for_fast_retransmit();
    debug("started fast retransmit");
  }
  // 3. The cumulative ACK; one that reaches the recovery point ends the recovery.
  send_unacked_ = ack;
  // The recovery ends when the ACK reaches the point, but the point is forgotten only when the ACK
  // passes it: may_start_recovery needs the case where both are equal.
  if (scoreboard_.recovering() && recovery_point_ && ack >= *recovery_point_) scoreboard_.end_recovery();
  if (recovery_point_ && *recovery_point_ < ack) recovery_point_.reset();
  // send_next_ can stand below octets sent earlier; an ACK for those overtakes it, and they must
  // not be sent again.
  if (send_next_ < ack) send_next_ = ack;
  // 4. A SACK peer's holes are timed even while the timer was idle.
  if (peer_sack_permitted_ &&
      (timer_.kind() == RetransmitTimer::Kind::Idle || timer_.kind() == RetransmitTimer::Kind::Close) &&
      rtt_.highest_sent() && *rtt_.highest_sent() > ack && !seq_to_transmit(ctx.mtu)) {
    arm_retransmit(ctx.now);
  }
}

// Keeps losses within one flight from starting a recovery twice. With a recovery point of 5000, an
// ACK of 4000 may not start one and 5001 may; 5000 may only when a reported range ends above it.
bool TcpSocket::may_start_recovery(wire::SeqNumber ack) const {
  if (!recovery_point_ || ack > *recovery_point_) return true;
  // At the recovery point itself a new loss may already show: the peer holds data above it.
  return ack == *recovery_point_ && scoreboard_.valid() && ack >= scoreboard_.base_seq() &&
         !scoreboard_.ranges().empty() && scoreboard_.ranges().back().end > scoreboard_.offset_of(ack);
}

namespace {

// Whether the out-of-order ranges of `a` hold every byte of [offset, offset + size).
bool holds_out_of_order(const storage::Assembler& a, std::size_t offset, std::size_t size) {
  // Walks the contigs while summing their lengths. With a hole of 100 and 50 octets held, the
  // range is 100..150: 30 octets at offset 110 are covered, 20 at offset 140 are not.
  std::size_t at = 0;
  for (const auto& c : a.contigs()) {
    if (c.is_empty()) break;
    const std::size_t left = at + c.hole_size, right = at + c.total();
    if (offset >= left && offset + size <= right) return true;
    at = right;
  }
  return false;
}

}  // namespace

// Decides when in-order data is acknowledged if a delay is configured; otherwise nothing is timed
// here and ack_to_transmit alone tells that an ACK is due.
void TcpSocket::delayed_ack(base::Instant now) {
  if (!ack_delay_ || !ack_to_transmit()) return;
  // The first ACKs of a connection, up to the budget, go without delay. One is used up per call
  // that has something to acknowledge.
  if (quick_ack_remaining_ > 0) {
    --quick_ack_remaining_;
    ack_delay_timer_.force();
    return;
  }
  switch (ack_delay_timer_.kind()) {
    case AckDelayTimer::Kind::Idle:
      // One segment may carry the payload of several (a receive offload's): past two full
      // segments' worth it is answered at once, as two segments one by one would be.
      if (immediate_ack_to_transmit()) {
        trace("more than one full segment unacknowledged, acknowledging at once");
        ack_delay_timer_.force();
        break;
      }
      trace("starting delayed ack timer");
      ack_delay_timer_.wait_until(now + *ack_delay_);
      break;
    case AckDelayTimer::Kind::Waiting:
      if (immediate_ack_to_transmit()) {
        trace("delayed ack timer already started, forcing expiry");
        ack_delay_timer_.force();
      } else {
        trace("waiting until delayed ack timer expires");
      }
      break;
    case AckDelayTimer::Kind::Immediate: trace("delayed ack timer already force-expired"); break;
  }
}

// False when the assembler has no room for the range (the data is dropped, nothing answered).
bool TcpSocket::receive_payload(base::Instant now, std::span<const std::uint8_t> payload, std::size_t offset) {
  const auto& lead = assembler_.contigs()[0];
  // The comparison is strict: a payload that fills the hole exactly joins the held range behind
  // it, and the general path below has to release both together.
  if (offset == 0 && !lead.is_empty() && payload.size() < lead.hole_size) {
    // In order but short of the first out-of-order range: it needs no contig, even with all four
    // in use (else a full assembler would refuse the very bytes that fill its holes).
    if (trace_on()) log::trace(kTarget, fmt::format("rx buffer: receiving {} octets at offset {}", payload.size(), offset));
    // Written first and enqueued after, because enqueueing moves the start of the free space to
    // which the write's offset refers. check_window has cut the payload to the window, so a short
    // write means broken bookkeeping.
    if (rx_.write_unallocated(0, payload) != payload.size()) wire::stop_with("assertion failed: count <= self.window()");
    assembler_.advance_into_hole(payload.size());
    rx_.enqueue_unallocated(payload.size());
    if (trace_on()) {
      log::trace(kTarget, fmt::format("rx buffer: enqueueing {} octets (now {})", payload.size(), rx_.len()));
      log::trace(kTarget, fmt::format("assembler: {}", assembler_.debug_string()));
    }
    delayed_ack(now);
    return true;
  }
  // Asked before anything is written, so that a refusal leaves the ring's contents as they were.
  if (!assembler_.add(offset, payload.size())) {
    if (debug_on()) {
      log::debug(kTarget, fmt::format("assembler: too many holes to add {} octets at offset {}", payload.size(), offset));
    }
    return false;
  }
  if (trace_on()) log::trace(kTarget, fmt::format("rx buffer: receiving {} octets at offset {}", payload.size(), offset));
  const std::size_t written = rx_.write_unallocated(offset, payload);
  if (written != payload.size()) wire::stop_with("assertion failed: count <= self.window()");
  // The octets now contiguous from the front become readable in one go: 500 that close the gap
  // before 1000 held ones release 1500.
  const std::size_t contig = assembler_.peek_front();
  if (contig > 0) {
    assembler_.remove_front(contig);
    if (contig > rx_.window()) wire::stop_with("assertion failed: count <= self.window()");
    rx_.enqueue_unallocated(contig);
    if (trace_on()) log::trace(kTarget, fmt::format("rx buffer: enqueueing {} octets (now {})", contig, rx_.len()));
  }
  if (!assembler_.is_empty() && trace_on()) log::trace(kTarget, fmt::format("assembler: {}", assembler_.debug_string()));
  delayed_ack(now);
  return true;
}

// What the steps of process_segment share: the segment, what the earlier steps found in it, and
// the reply to send when a step ends the processing.
struct SegmentIntake {
  // Notes the state before the segment changes it; release_acknowledged still needs sent_syn when
  // the socket is already ESTABLISHED. The initializers follow the order of the fields, as
  // control_len is computed from the two flags. The context, header and segment are references and
  // must outlive the intake.
  SegmentIntake(const TcpSocket& s, Context& c, const wire::IpRepr& i, const wire::TcpRepr& seg)
      : ctx(c),
        ip(i),
        segment(seg),
        now(c.now),
        sent_syn(s.state() == State::SynReceived),
        sent_fin(s.state() == State::FinWait1 || s.state() == State::Closing || s.state() == State::LastAck),
        control_len(std::size_t{sent_syn} + std::size_t{sent_fin}),
        control(seg.control == wire::TcpControl::Psh ? wire::TcpControl::None : seg.control) {}

  Context& ctx;
  const wire::IpRepr& ip;
  const wire::TcpRepr& segment;
  const base::Instant now;
  const bool sent_syn;  // our SYN is not acknowledged yet
  const bool sent_fin;  // our FIN is out and not acknowledged yet
  // The sequence numbers our SYN or FIN take beyond the octets in tx_; check_ack widens its upper
  // bound by them.
  const std::size_t control_len;
  wire::TcpControl control;  // PSH counts as none; a FIN ahead of missing data is held back (step 4)
  // Step 2: the start of the receive window, and the part of the payload inside it.
  wire::SeqNumber window_start;
  std::span<const std::uint8_t> payload;
  std::size_t payload_offset = 0;
  // Step 3: what the ACK acknowledges.
  std::size_t ack_len = 0;
  // When set, the FIN's number has already been taken out of ack_len, which counts buffered octets
  // only.
  bool ack_of_fin = false;
  bool ack_all = false;
  bool sampled = false;
  std::size_t old_window = 0;  // step 6: the peer's window before this segment
  std::optional<Segment> reply;  // when a step ends the processing
};

// The order matters: measure_ack needs tx_ and send_unacked_ as they were before the ACK,
// release_acknowledged still reads the old send_unacked_, and only ack_side moves it. A step that
// returns false ends the work with whatever reply it left, possibly none.
std::optional<Segment> process_segment(TcpSocket& s, Context& ctx, const wire::IpRepr& ip, const wire::TcpRepr& segment) {
  if (s.state_ == State::Closed || s.state_ == State::SynSent) return std::nullopt;  // nothing here opens
  SegmentIntake in(s, ctx, ip, segment);
  if (!s.check_ack(in) || !s.check_window(in)) return std::move(in.reply);
  s.measure_ack(in);
  s.hold_early_fin(in);
  if (!s.change_state(in)) return std::move(in.reply);
  s.take_peer_window(in);
  s.release_acknowledged(in);
  s.retransmission_side(in);
  return s.take_payload(in);
}

// 1. Is the ACK acceptable?
bool TcpSocket::check_ack(SegmentIntake& in) {
  const wire::TcpRepr& segment = in.segment;
  // A reset need not carry an ACK, so it is judged by the window check alone.
  if (in.control == wire::TcpControl::Rst) return true;
  // Only the ACK of exactly our SYN completes the handshake; another number belongs to some other
  // connection and is answered with a reset.
  if (state_ == State::SynReceived && segment.ack_number && *segment.ack_number != after(send_unacked_, 1)) {
    debug("unacceptable ACK in response to SYN|ACK");
    in.reply = rst_reply(in.ip, segment);
    return false;
  }
  if (state_ == State::Listen) return true;
  if (!segment.ack_number) {
    debug("expecting an ACK");
    return false;
  }
  const wire::SeqNumber ack = *segment.ack_number;
  const wire::SeqNumber ack_min = after(send_unacked_, in.sent_syn ? 1 : 0);
  // With send_unacked_ 1000 and 500 octets queued, 1000 to 1500 are acceptable, and 1501 too when
  // our FIN may be out. In SYN-RECEIVED with an empty buffer just 1001 remains.
  const wire::SeqNumber ack_max = after(send_unacked_, tx_.len() + in.control_len);
  // An ACK from before this range is old, and the whole segment is dropped without an answer, its
  // payload included.
  if (ack < ack_min) {
    if (debug_on()) {
      log::debug(kTarget, fmt::format("duplicate ACK ({} not in {}...{})", ack.value(), ack_min.value(), ack_max.value()));
    }
    return false;
  }
  if (ack > ack_max) {
    if (debug_on()) {
      log::debug(kTarget,
                 fmt::format("unacceptable ACK ({} not in {}...{})", ack.value(), ack_min.value(), ack_max.value()));
    }
    in.reply = challenge_ack(in.now, in.ip, segment);
    return false;
  }
  return true;
}

// 2. Is the segment inside the receive window? Notes the part of its payload that is.
bool TcpSocket::check_window(SegmentIntake& in) {
  const wire::TcpRepr& segment = in.segment;
  in.window_start = recv_next();
  // For a listening socket in.payload stays empty, so data carried by the opening SYN is not taken
  // and the peer has to send it again.
  if (state_ == State::Listen) return true;
  const wire::SeqNumber window_start = in.window_start;
  const wire::SeqNumber window_end = after(recv_start_, rx_.capacity());
  const wire::SeqNumber segment_start = segment.seq_number;
  const wire::SeqNumber segment_end = after(segment_start, segment.payload.size());
  const bool window_open = rx_.window() > 0;
  bool acceptable = false;
  if (!segment.payload.empty()) {
    if (!window_open) {
      debug("non-zero-length segment with zero receive window, will only send an ACK");
    } else if ((window_start <= segment_start && segment_start < window_end) ||
               (window_start < segment_end && segment_end <= window_end)) {
      // One end of the segment inside the window is enough: with a window of 1000..5000, a segment
      // of 900..1100 passes and its first 100 octets are cut off below.
      acceptable = true;
    } else if (debug_on()) {
      log::debug(kTarget, fmt::format("segment not in receive window ({}..{} not intersecting {}..{}), will send "
                                      "challenge ACK",
                                      segment_start.value(), segment_end.value(), window_start.value(),
                                      window_end.value()));
    }
  } else if (segment_end == window_start - 1) {
    debug("received a keep-alive or window probe packet, will send an ACK");
  } else if (window_open) {
    acceptable = window_start <= segment_end && segment_end < window_end;
    if (!acceptable) debug("zero-length segment not inside window, will send an ACK.");
  } else {
    // A closed window has no room inside, so only a segment standing exactly at its end is taken.
    // That lets plain ACKs and window updates through while our buffer is full.
    acceptable = segment_end == window_end;
    if (!acceptable) debug("zero-length segment not inside zero-length window, will send an ACK.");
  }
  if (!acceptable) {
    // A segment repeated in TIME-WAIT suggests that the peer missed our last ACK, so the wait
    // starts again from here.
    if (state_ == State::TimeWait) timer_.set_for_close(in.now, kTimeWait);
    // Data we already hold means our ACK of it was lost: the peer retransmits until an ACK
    // comes, so it is answered every time (as RFC 9293 asks); spacing these out would make
    // the peer back off its timer for seconds. The rest stays rate-limited.
    if (!segment.payload.empty() && in.control != wire::TcpControl::Rst && window_open &&
        !(segment_end > window_start)) {
      in.reply = ack_reply(in.ip, segment, SeqRange{segment_start.value(), segment_end.value()});
    } else {
      in.reply = challenge_ack(in.now, in.ip, segment);
    }
    return false;
  }
  // Noted only for acceptable segments; ack_reply uses it to choose the SACK block that leads.
  last_rx_seq_ = segment_start;
  if (!segment.payload.empty()) {
    // Cuts away what we already have and what lies beyond the window. With a window from 1000, a
    // segment of 900..1100 leaves 100 octets at offset 0; one at 1200 is kept whole at offset 200
    // and waits in the assembler.
    const wire::SeqNumber from = segment_start < window_start ? window_start : segment_start;
    const wire::SeqNumber to = segment_end > window_end ? window_end : segment_end;
    in.payload = segment.payload.subspan(from - segment_start, to - from);
    in.payload_offset = from - window_start;
  }
  return true;
}

// 3. What the ACK acknowledges.
void TcpSocket::measure_ack(SegmentIntake& in) {
  const wire::TcpRepr& segment = in.segment;
  if (!segment.ack_number || in.control == wire::TcpControl::Rst) return;
  const wire::SeqNumber ack = *segment.ack_number;
  const wire::SeqNumber start = after(send_unacked_, in.sent_syn ? 1 : 0);
  in.ack_len = ack >= start ? ack - start : 0;
  // The FIN is not in tx_, so its number is taken off: with send_unacked_ 1000 and 500 octets
  // queued, an ACK of 1501 gives 501, that is 500 octets and the FIN.
  if (in.sent_fin && in.ack_len == tx_.len() + 1) {
    --in.ack_len;
    trace("received ACK of FIN");
    in.ack_of_fin = true;
  }
  // This and the send time are read before on_ack, since it updates the estimator they come from.
  in.ack_all = ack == rtt_.highest_sent().value_or(send_next_);
  const auto syn_sent_at = rtt_.sample_sent_at();
  in.sampled = rtt_.on_ack(in.now, ack);
  // The first acceptable ACK in SYN-RECEIVED is for our SYN|ACK, so its sample measures the
  // handshake's round trip.
  if (in.sampled && in.sent_syn && syn_sent_at) delivery::Hooks::handshake_rtt(*this, in.ctx, in.now - *syn_sent_at);
}

// 4. A FIN with data missing before it waits for the data.
void TcpSocket::hold_early_fin(SegmentIntake& in) {
  if (in.control != wire::TcpControl::Fin || !(in.segment.seq_number > in.window_start)) return;
  if (trace_on()) {
    log::trace(kTarget, fmt::format("ignoring FIN because we don't have full data yet. window_start={} segment_start={}",
                                    in.window_start.value(), in.segment.seq_number.value()));
  }
  // The FIN is not remembered; only the segment's payload goes on to the assembler. The peer gets
  // no ACK for the FIN and sends it again.
  in.control = wire::TcpControl::None;
}

// Returns false so that a step can log and end the processing in one statement, without a reply.
bool TcpSocket::unexpected_segment(const SegmentIntake& in) const {
  if (debug_on()) log::debug(kTarget, fmt::format("unexpected packet {}", in.segment.display()));
  return false;
}

void TcpSocket::take_fin() {
  // The FIN takes one sequence number, which our next ACK then covers. The payload of the same
  // segment is stored later, but its offset was fixed in check_window, so this step does not shift
  // it.
  recv_start_ += 1;
  rx_fin_received_ = true;
}

// 5. Control and state: the SYN that opens a listening socket, a reset, or the state a
// synchronized connection moves to.
bool TcpSocket::change_state(SegmentIntake& in) {
  const wire::TcpControl control = in.control;
  if (state_ == State::Listen) {
    if (control == wire::TcpControl::Rst) return false;
    if (control != wire::TcpControl::Syn) return unexpected_segment(in);
    trace("received SYN");
    // An MSS of 0 would leave no room for data in any segment, so such a SYN opens nothing.
    if (in.segment.max_seg_size && *in.segment.max_seg_size == 0) {
      trace("received SYNACK with zero MSS, ignoring");
      return false;
    }
    passive_open(in.ctx, in.ip, in.segment);
    return true;
  }
  if (control == wire::TcpControl::Rst) {
    // A reset during the handshake costs a general listener only that attempt, and it waits for
    // the next SYN. A socket set to one peer closes instead.
    if (state_ == State::SynReceived && listen_endpoint_.port != 0 && !listen_peer_) {
      trace("received RST");
      drop_tuple();
      set_state(State::Listen);
      return false;
    }
    trace("received RST");
    set_state(State::Closed);
    drop_tuple();
    return false;
  }
  return synchronized_state(in);
}

// The state change of a synchronized connection for an ACK or FIN, with the timer that follows.
bool TcpSocket::synchronized_state(SegmentIntake& in) {
  const base::Instant now = in.now;
  const bool is_ack = in.control == wire::TcpControl::None;
  const bool is_fin = in.control == wire::TcpControl::Fin;
  // Called after the state has been set, but it uses what measure_ack found before, so it does not
  // depend on the new state.
  const auto after_ack = [&] { timer_after_ack(now, in.ack_len, in.ack_all, in.sampled); };
  switch (state_) {
    case State::SynReceived:
      if (is_ack) {
        set_state(State::Established);
        timer_.set_for_idle(now, keep_alive_);
      } else if (is_fin) {
        take_fin();
        set_state(State::CloseWait);
        timer_.set_for_idle(now, keep_alive_);
      } else {
        return unexpected_segment(in);
      }
      // Handled only now because close() needs ESTABLISHED or CLOSE-WAIT to choose the right
      // closing state.
      if (close_queued_) {
        close_queued_ = false;
        close();  // FIN-WAIT-1 or LAST-ACK: the FIN goes at the next dispatch
      }
      return true;
    case State::Established:
      if (is_fin) {
        take_fin();
        set_state(State::CloseWait);
      } else if (!is_ack) {
        return unexpected_segment(in);
      }
      after_ack();
      return true;
    case State::FinWait1:
      if (is_ack) {
        if (in.ack_of_fin) set_state(State::FinWait2);
        after_ack();
      } else if (is_fin) {
        take_fin();
        // The peer's FIN together with the ACK of ours finishes both directions. Without that ACK
        // both sides have closed at the same time, and CLOSING waits for it with the
        // retransmission timer handled as for other ACKs.
        if (in.ack_of_fin) {
          set_state(State::TimeWait);
          timer_.set_for_close(now, kTimeWait);
        } else {
          set_state(State::Closing);
          after_ack();
        }
      } else {
        return unexpected_segment(in);
      }
      return true;
    case State::FinWait2:
      if (is_ack) {
        timer_.set_for_idle(now, keep_alive_);
      } else if (is_fin) {
        take_fin();
        set_state(State::TimeWait);
        timer_.set_for_close(now, kTimeWait);
      } else {
        return unexpected_segment(in);
      }
      return true;
    case State::CloseWait:
      if (!is_ack) return unexpected_segment(in);
      after_ack();
      return true;
    case State::Closing:
      if (!is_ack) return unexpected_segment(in);
      if (in.ack_of_fin) {
        set_state(State::TimeWait);
        timer_.set_for_close(now, kTimeWait);
      } else {
        after_ack();
      }
      return true;
    case State::LastAck:
      if (!is_ack) return unexpected_segment(in);
      // The peer closed first and has now acknowledged our FIN, so the socket closes without a
      // TIME-WAIT of its own.
      if (in.ack_of_fin) {
        set_state(State::Closed);
        drop_tuple();
        timer_.set_for_idle(now, keep_alive_);
      } else {
        after_ack();
      }
      return true;
    default: return unexpected_segment(in);
  }
}

// 6. Activity and the peer's window.
void TcpSocket::take_peer_window(SegmentIntake& in) {
  last_activity_ = in.now;
  in.old_window = peer_window_;
  // The window in a SYN is never scaled (RFC 7323). Later ones are: a field of 500 with scale 7
  // means 64000 octets.
  const unsigned scale = in.segment.control == wire::TcpControl::Syn ? 0 : peer_window_scale_.value_or(0);
  peer_window_ = std::size_t{in.segment.window_len} << scale;
  delivery::Hooks::limited_state(*this, in.ctx);
}

// 7. Acknowledged octets leave the send buffer.
void TcpSocket::release_acknowledged(SegmentIntake& in) {
  if (in.ack_len == 0) return;
  if (in.ack_len > tx_.len()) wire::stop_with("assertion failed: count <= self.len()");
  if (trace_on()) {
    log::trace(kTarget, fmt::format("tx buffer: dequeueing {} octets (now {})", in.ack_len, tx_.len() - in.ack_len));
  }
  // Told before the dequeue, while tx_ and send_unacked_ still describe the octets being
  // acknowledged.
  delivery::Hooks::ack(*this, in.ctx, *in.segment.ack_number, after(send_unacked_, in.sent_syn ? 1 : 0), in.ack_len);
  tx_.dequeue_allocated(in.ack_len);
}

// 8. The ACK's side of retransmission, and the zero-window probe.
void TcpSocket::retransmission_side(SegmentIntake& in) {
  if (in.segment.ack_number) {
    ack_side(in.ctx, in.segment, in.old_window);
    if (in.segment.timestamp) last_peer_tsval_ = in.segment.timestamp->first;
  }
  // Comes after ack_side so that it sees the new window and the new send_unacked_ together.
  update_persist(in.now);
  delivery::Hooks::limited_state(*this, in.ctx);
}

// 9. The payload.
std::optional<Segment> TcpSocket::take_payload(SegmentIntake& in) {
  if (in.payload.empty()) return std::nullopt;
  // Read before receive_payload, which may empty the assembler: the segment that closes the last
  // gap is still acknowledged at once.
  const bool had_out_of_order = !assembler_.is_empty();
  // A segment that lies wholly inside an out-of-order range already held is a needless
  // retransmission too: its answer reports it as a D-SACK block before that range.
  std::optional<SeqRange> duplicate;
  // Equal sizes mean that nothing was cut off at the window, so the reported block names the whole
  // segment.
  if (had_out_of_order && in.payload.size() == in.segment.payload.size() &&
      holds_out_of_order(assembler_, in.payload_offset, in.payload.size())) {
    duplicate = SeqRange{in.segment.seq_number.value(), after(in.segment.seq_number, in.payload.size()).value()};
  }
  if (!receive_payload(in.now, in.payload, in.payload_offset)) return std::nullopt;
  // With data out of order the peer needs to hear at once: repeated ACKs and SACK blocks show it
  // the loss, and a filled gap lets it go on. Plain in-order data gets no reply here and is left
  // to the delayed ACK.
  if (had_out_of_order || !assembler_.is_empty()) {
    trace("ACKing incoming segment");
    return ack_reply(in.ip, in.segment, duplicate);
  }
  return std::nullopt;
}

}  // namespace ipstack::socket::tcp
