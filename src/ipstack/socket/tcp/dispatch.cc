// The sending half of the TCP socket: which segment leaves next, the timers that decide when,
// and the poll answer that tells the interface when to ask again.
#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"
#include "ipstack/socket/tcp/log.h"
#include "ipstack/socket/tcp/socket.h"

namespace ipstack::socket::tcp {
namespace {

namespace log = common::log;
using detail::debug;
using detail::debug_on;
using detail::kTarget;
using detail::trace;
using detail::trace_on;


constexpr std::uint8_t kKeepAliveOctet[1] = {0};

std::string_view flag_text(const wire::TcpRepr& r) {
  switch (r.control) {
    case wire::TcpControl::Syn: return r.ack_number ? "SYN|ACK" : "SYN";
    case wire::TcpControl::Fin: return "FIN|ACK";
    case wire::TcpControl::Rst: return "RST|ACK";
    case wire::TcpControl::Psh: return "PSH|ACK";
    case wire::TcpControl::None: return "ACK";
  }
  return "ACK";
}

}  // namespace

bool TcpSocket::persist_wanted() const {
  return tuple_ && is_data_state(state_) && peer_window_ == 0 && !tx_.is_empty() && send_next_ == send_unacked_;
}

void TcpSocket::update_persist(base::Instant now) {
  if (!persist_wanted()) {
    persist_at_.reset();
    persist_delay_ = {};
    return;
  }
  if (persist_at_) return;
  persist_delay_ = rtt_.rto_duration();
  persist_at_ = now + persist_delay_;
}

bool TcpSocket::dispatch(Context& ctx, Emit emit) {
  const base::Instant now = ctx.now;
  // 1.
  if (!tuple_) return true;
  if (!last_activity_) last_activity_ = now;

  // 2. The idle timeout ends the connection; its RST follows below.
  bool timed_out = false;
  if (timeout_ && last_activity_ && now >= *last_activity_ + *timeout_) {
    if (debug_on()) log::debug(kTarget, "timeout exceeded");
    set_state(State::Closed);
    timed_out = true;
  }

  // 3. Retransmission. Whether there is something to send is asked once here and kept for step 4
  // unless a retransmission or a close changed the state it is made of.
  std::optional<bool> to_transmit;
  if (!timed_out) {
    std::optional<base::Duration> delta;
    to_transmit = seq_to_transmit(ctx.mtu);
    if (*to_transmit) {
      if (timer_.retransmit_expired(now)) delta = timer_.should_retransmit(now);
    } else {
      delta = timer_.should_retransmit(now);
    }
    const bool by_timeout = timer_.kind() == RetransmitTimer::Kind::Retransmit;
    if (delta && by_timeout && syn_ack_exhausted()) {
      debug("SYN|ACK retransmissions exhausted");
      set_state(State::Closed);  // its RST follows below
      delta.reset();
      to_transmit.reset();
    }
    if (delta) {
      to_transmit.reset();
      if (by_timeout && state_ == State::SynReceived) ++syn_ack_retransmissions_;
      // A fast retransmit to a SACK peer is a recovery by the scoreboard: what it marks lost is
      // resent, what is still in flight is not. A time-out, or a peer without SACK, goes back to
      // the oldest unacknowledged octet.
      const bool by_scoreboard = !by_timeout && peer_sack_permitted_ && scoreboard_.valid();
      if (by_scoreboard) scoreboard_.start_recovery();
      delivery::Hooks::retransmission(*this, ctx, by_timeout, timer_.delay(), timer_.expires_at());
      if (by_timeout) {
        rtt_.back_off(timer_.delay() / base::kMillisecond);
        // Going back, what the peer reported holding is skipped (RFC 6675, 5.1): with no congestion
        // window the whole flight would go again at once. A second time-out at the same oldest
        // octet forgets the reports: the peer may have dropped what it reported.
        if (timeout_unacked_ == send_unacked_) {
          scoreboard_.clear();
        } else {
          scoreboard_.abandon_recovery();
        }
        timeout_unacked_ = send_unacked_;
      }
      if (debug_on()) log::debug(kTarget, fmt::format("retransmitting at t+{}", base::seconds_text(*delta)));
      if (!by_scoreboard) send_next_ = send_unacked_;
      timer_.set_for_idle(now, keep_alive_);
      recovery_point_ = rtt_.highest_sent();
      if (rtt_.highest_sent() && *rtt_.highest_sent() > send_unacked_) {
        timer_.set_for_retransmit(now, rtt_.rto_duration());
      }
      rtt_.abort_sampling();
    }
  }

  update_persist(now);

  // 4. What kind of segment, if any.
  bool probe = false;
  std::optional<Resend> resend;
  if (to_transmit ? *to_transmit : seq_to_transmit(ctx.mtu)) {
    trace("outgoing segment will send data or flags");
    resend = resend_choice(ctx.mtu);
    if (!resend) send_next_ = scoreboard_.skip(send_next_);
  } else if (ack_to_transmit() && ack_delay_timer_.expired(now)) {
    trace("outgoing segment will acknowledge");
  } else if (window_to_update()) {
    trace("outgoing segment will update window");
  } else if (state_ == State::Closed) {
    trace("outgoing segment will abort connection");
  } else if (timer_.should_keep_alive(now)) {
    trace("keep-alive timer expired");
  } else if (persist_at_ && now >= *persist_at_) {
    trace("zero window probe timer expired");
    probe = true;
  } else if (timer_.should_close(now)) {
    trace("TIME-WAIT timer expired");
    reset();
    return true;
  } else {
    return true;
  }

  // 5. The segment.
  const auto& t = *tuple_;
  wire::TcpRepr repr;
  repr.src_port = t.local.port;
  repr.dst_port = t.remote.port;
  repr.seq_number = send_next_;
  repr.ack_number = recv_next();
  repr.window_len = window_field();
  if (tsval_generator_) repr.timestamp = {{tsval_generator_(), last_peer_tsval_}};
  const std::size_t mss = local_mss(ctx.mtu);
  switch (state_) {
    case State::Closed: repr.control = wire::TcpControl::Rst; break;
    case State::Listen: return true;
    case State::SynSent:
    case State::SynReceived:
      repr.control = wire::TcpControl::Syn;
      repr.seq_number = send_unacked_;
      repr.window_len = static_cast<std::uint16_t>(std::min<std::size_t>(rx_.window(), 0xFFFF));
      repr.max_seg_size = static_cast<std::uint16_t>(std::min<std::size_t>(mss, 0xFFFF));
      if (state_ == State::SynSent) {
        repr.ack_number.reset();
        repr.window_scale = local_window_shift_;
        repr.sack_permitted = true;
      } else {
        repr.sack_permitted = peer_sack_permitted_;
        if (peer_window_scale_) repr.window_scale = local_window_shift_;
      }
      break;
    case State::FinWait2:
    case State::TimeWait: break;
    default: {
      std::size_t size = 0;
      if (resend) {
        repr.seq_number = resend->seq;
        size = resend->size;
      } else {
        const wire::SeqNumber right_edge = send_unacked_ + peer_window_;
        const std::size_t win_limit = right_edge > send_next_ ? right_edge - send_next_ : 0;
        size = std::min({win_limit, peer_mss_, mss});
        size = scoreboard_.limit(send_next_, size);
      }
      const std::size_t offset = repr.seq_number - send_unacked_;
      repr.payload = tx_.get_allocated(offset, size);
      if (offset + repr.payload.size() == tx_.len()) {
        if (state_ == State::FinWait1 || state_ == State::Closing || state_ == State::LastAck) {
          repr.control = wire::TcpControl::Fin;
        } else if (!repr.payload.empty()) {
          repr.control = wire::TcpControl::Psh;
        }
      }
      break;
    }
  }

  // 6. A keep-alive (or a zero-window probe) is one octet below what the peer expects.
  const bool keep_alive_state = is_data_state(state_) || state_ == State::FinWait2 || state_ == State::TimeWait;
  bool keep_alive = false;
  if (keep_alive_state && repr.payload.empty() && repr.control != wire::TcpControl::Fin &&
      (timer_.should_keep_alive(now) || probe)) {
    repr.control = wire::TcpControl::None;
    repr.seq_number = send_next_ - 1;
    repr.payload = std::span<const std::uint8_t>(kKeepAliveOctet);
    keep_alive = true;
    trace("sending a keep-alive");
  } else if (!repr.payload.empty() && trace_on()) {
    log::trace(kTarget, fmt::format("tx buffer: sending {} octets at offset {}", repr.payload.size(),
                                    repr.seq_number - send_unacked_));
  }
  if (trace_on()) log::trace(kTarget, fmt::format("sending {}", flag_text(repr)));

  // 7. Emit.
  auto ip = wire::IpRepr::make(t.local.addr, t.remote.addr, wire::IpProtocol::Tcp, repr.buffer_len(),
                               hop_limit_.value_or(64));
  if (!emit(ip, repr)) return false;

  // 8. After a successful emit.
  const bool syn = repr.control == wire::TcpControl::Syn;
  if (!keep_alive) delivery::Hooks::segment_sent(*this, ctx, repr.seq_number, repr.payload.size(), syn);
  if (timer_.kind() == RetransmitTimer::Kind::Idle) timer_.set_for_idle(now, keep_alive_);
  if (ack_delay_timer_.kind() == AckDelayTimer::Kind::Waiting) trace("stop delayed ack timer");
  if (ack_delay_timer_.kind() == AckDelayTimer::Kind::Immediate) trace("stop delayed ack timer (was force-expired)");
  ack_delay_timer_.stop();
  if (keep_alive) {
    if (probe) {
      persist_delay_ = std::clamp<base::Duration>(2 * persist_delay_, RttEstimator::kMinRto * base::kMillisecond,
                                                   RttEstimator::kMaxRto * base::kMillisecond);
      persist_at_ = now + persist_delay_;
    }
    return true;
  }
  const bool occupies = !repr.payload.empty() || syn || repr.control == wire::TcpControl::Fin;
  if (resend) {
    // A hole resent in a recovery: the next new octet stays where it was.
    scoreboard_.resent(repr.seq_number, repr.payload.size(), rtt_.highest_sent().value_or(send_next_));
  } else if (syn || repr.control == wire::TcpControl::Fin) {
    send_next_ = repr.seq_number + (repr.payload.size() + 1);
  } else {
    send_next_ = repr.seq_number + repr.payload.size();
  }
  last_ack_sent_ = repr.ack_number;
  last_window_sent_ = repr.window_len;
  if (occupies && repr.control != wire::TcpControl::Rst) {
    rtt_.on_send(now, resend ? repr.seq_number + repr.payload.size() : send_next_);
    if (!seq_to_transmit(ctx.mtu)) arm_retransmit(now);
  }
  delivery::Hooks::limited_state(*this, ctx);
  if (state_ == State::Closed) drop_tuple();
  update_persist(now);
  return true;
}

base::PollAt TcpSocket::poll_at(std::size_t mtu) const {
  using base::PollAt;
  if (!tuple_) return PollAt::ingress();
  if (!last_activity_ || state_ == State::Closed || seq_to_transmit(mtu) || window_to_update()) return PollAt::now();
  PollAt ack_poll = PollAt::ingress();
  if (ack_to_transmit()) {
    ack_poll = ack_delay_timer_.kind() == AckDelayTimer::Kind::Waiting ? PollAt::time(ack_delay_timer_.deadline())
                                                                      : PollAt::now();
  }
  PollAt timer_poll = PollAt::ingress();
  switch (timer_.kind()) {
    case RetransmitTimer::Kind::FastRetransmit: timer_poll = PollAt::now(); break;
    case RetransmitTimer::Kind::Retransmit:
    case RetransmitTimer::Kind::Close: timer_poll = PollAt::time(timer_.expires_at()); break;
    case RetransmitTimer::Kind::Idle:
      if (timer_.keep_alive_at()) timer_poll = PollAt::time(*timer_.keep_alive_at());
      break;
  }
  if (timeout_ && last_activity_) timer_poll = std::min(timer_poll, PollAt::time(*last_activity_ + *timeout_));
  PollAt persist_poll = PollAt::ingress();
  if (persist_at_) {
    persist_poll = PollAt::time(*persist_at_);
  } else if (persist_wanted()) {
    persist_poll = PollAt::now();  // dispatch arms the probe
  }
  return std::min({ack_poll, timer_poll, persist_poll});
}

std::optional<base::Instant> TcpSocket::connection_deadline() const {
  if (!tuple_ || state_ == State::Closed) return std::nullopt;
  std::optional<base::Instant> deadline;
  if (last_activity_ && timeout_) deadline = *last_activity_ + *timeout_;
  if (timer_.kind() == RetransmitTimer::Kind::Close || (syn_ack_exhausted() && timer_.is_retransmit())) {
    deadline = deadline ? std::min(*deadline, timer_.expires_at()) : timer_.expires_at();
  }
  return deadline;
}

void TcpSocket::enforce_timers(base::Instant now) {
  if (!tuple_ || state_ == State::Closed) return;
  if (!last_activity_) last_activity_ = now;
  if (timeout_ && now >= *last_activity_ + *timeout_) {
    if (debug_on()) log::debug(kTarget, "timeout exceeded");
    set_state(State::Closed);
    return;
  }
  if (syn_ack_exhausted() && timer_.retransmit_expired(now)) {
    debug("SYN|ACK retransmissions exhausted");
    set_state(State::Closed);
    return;
  }
  if (state_ == State::TimeWait && timer_.should_close(now)) {
    trace("TIME-WAIT timer expired");
    reset();
  }
}

}  // namespace ipstack::socket::tcp
