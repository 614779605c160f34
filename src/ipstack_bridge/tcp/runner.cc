#include "ipstack_bridge/tcp/runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/rt/select.h"
#include "common/rt/semaphore.h"
#include "ipstack/wire/ip.h"
#include "ipstack_bridge/tcp/delivery.h"
#include "ipstack_bridge/tcp/packet_input/admission.h"
#include "ipstack_bridge/tcp/peers.h"

namespace ipstack_bridge::tcp {

namespace asio = boost::asio;
namespace sock = ipstack::socket::tcp;
namespace delivery = ipstack::socket::tcp::delivery;
using ipstack::base::Duration;
using ipstack::base::Instant;
using ipstack::iface::SocketHandle;
using packet_input::SocketCreationItem;

namespace {

using Result = common::Result<void, common::IoError>;

std::unexpected<common::IoError> runner_broken(const char* text) { return std::unexpected(common::IoError(EIO, text)); }

// Whether the runner's trace lines are on: the texts that name a state are built only then.
bool runner_trace() {
  static const common::log::CachedEnabled on(common::log::Level::Trace, kLogTarget);
  return on();
}

std::optional<Instant> earlier(std::optional<Instant> a, std::optional<Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

bool read_half_finished(sock::State state) {
  switch (state) {
    case sock::State::Listen:
    case sock::State::SynReceived:
    case sock::State::Established:
    case sock::State::FinWait1:
    case sock::State::FinWait2: return false;
    default: return true;
  }
}

std::string_view recv_error_name(sock::RecvError e) {
  return e == sock::RecvError::Finished ? "Finished" : "InvalidState";
}

// One write of the socket's received bytes to its stream's host socket straight from the socket's
// buffer, for a stream with nothing staged before them; what went out leaves the buffer.
SinkWrite write_received(sock::TcpSocket& s, TcpStreamControl& control) {
  const auto& rx = s.rx_buffer();
  const auto first = rx.get_allocated(0, rx.len());
  const auto second = rx.get_allocated(first.size(), rx.len());
  std::size_t sent = 0;
  const SinkWrite wrote = control.write_to_receive_sink(first, second, sent);
  while (sent > 0) {
    const auto taken = s.recv_into([&](std::span<const std::uint8_t> run) { return std::min(run.size(), sent); });
    // The bytes were in the buffer a moment ago: left there, they would go out twice.
    if (!taken || *taken == 0) ipstack::wire::stop_with("assertion failed: written bytes leave the receive buffer");
    sent -= *taken;
  }
  return wrote;
}

// The waiters of one stream to wake once its lock is let go. Declared before the lock, so that it
// wakes after the lock's release on every way out. A wake may destroy a waiter's handler at once
// (its context is going down), and a host copy's frame takes the stream's lock as it goes
// (`send_staged`): woken under the lock, the thread would wait on itself for ever. Each waiter
// registers before it checks the state, so a wake after the release is never missed.
class Wakes {
 public:
  explicit Wakes(TcpStreamControl& control) : control_(control) {}
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes() {
    if (send_) control_.send_waiter.notify_waiters();
    if (receive_) control_.receive_waiter.notify_waiters();
  }
  void send() { send_ = true; }
  void receive() { receive_ = true; }

 private:
  TcpStreamControl& control_;
  bool send_ = false;
  bool receive_ = false;
};

// Both halves finished and both waiters woken: what a stream sees of a connection that is over.
void finish(TcpStreamControl& control) {
  Wakes wakes(control);
  std::lock_guard lock(control);
  control.receive_half = TcpHalfState::Closed;
  control.send_half = TcpHalfState::Closed;
  wakes.send();
  wakes.receive();
}

// The packet work of one pass as the runner's hook sees it: begun here, ended by end() or on any
// way out of the pass (errors included).
class PacketWork {
 public:
  explicit PacketWork(const std::function<void(bool)>& hook) : hook_(hook), open_(static_cast<bool>(hook)) {
    if (open_) hook_(true);
  }
  PacketWork(const PacketWork&) = delete;
  PacketWork& operator=(const PacketWork&) = delete;
  ~PacketWork() { end(); }
  void end() {
    if (open_) hook_(false);
    open_ = false;
  }

 private:
  const std::function<void(bool)>& hook_;
  bool open_;
};

// A grant's bound of kGrantBytes, lowered where that lets it end on a full segment: the bytes the socket holds
// unsent plus the grant a whole number of its segments, so that a run of grants leaves as full
// segments with no short one at each grant's end (a short segment costs every hop after the
// stack as much as a full one). A bound too small for that stays as it is. It only bounds what is
// taken: the stream's last bytes, or a staging ring short of it, still go whole.
std::uint64_t whole_segments(std::uint64_t allowance, const sock::TcpSocket& s, std::size_t mtu) {
  const std::size_t mss = s.send_mss(mtu);
  if (mss == 0) return allowance;
  const std::size_t in_flight = s.send_next() - s.send_unacked();
  const std::size_t held = s.tx_buffer().len();
  const std::uint64_t unsent = held > in_flight ? held - in_flight : 0;
  const std::uint64_t end = unsent + allowance;
  const std::uint64_t whole = end - end % mss;
  return whole > unsent ? whole - unsent : allowance;
}

struct TcpSocketEntry {
  packet_input::TcpTupleRegistration registration;
  std::shared_ptr<TcpStreamControl> control;
  PeerName peer;
  std::uint64_t retained = 0;
  std::uint64_t grant_index = 0;
};

// The wake-up at the earliest deadline of a pass, on the steady clock: one timer kept armed across
// passes. The deadlines move on with nearly every segment (the idle time-out, the retransmission
// and ACK timers), and arming a timer anew for each pass costs more than the rest of a pass's
// wait. The timer is set again only for an earlier deadline; one that fires before the deadline
// now wanted (it moved on since) is set again for that one instead of waking the runner, so the
// runner never wakes later than its deadline and not often early.
struct WakeTimer {
  using Instant = common::rt::Clock::Instant;
  explicit WakeTimer(const asio::any_io_executor& executor) : timer(executor) {}
  // The runner and the timer's handler may run on two threads of one context: the state and the
  // timer are touched under the mutex only.
  std::mutex mutex;
  asio::steady_timer timer;
  Instant armed = Instant::max();   // the pending wait's expiry; max when none is pending
  Instant wanted = Instant::max();  // the deadline of the wait under way; max when none is
  common::rt::Notify fired;

  // The runner waits until `until` (or without a deadline: max), then says when it stopped
  // waiting; a timer that fires meanwhile wakes nobody (the next wait sets it again).
  static void want(const std::shared_ptr<WakeTimer>& self, Instant until) {
    std::lock_guard lock(self->mutex);
    self->wanted = until;
    if (until < self->armed) set(self, until);
  }
  static void done(const std::shared_ptr<WakeTimer>& self) {
    std::lock_guard lock(self->mutex);
    self->wanted = Instant::max();
  }

 private:
  // Under the mutex.
  static void set(const std::shared_ptr<WakeTimer>& self, Instant until) {
    self->armed = until;
    self->timer.expires_at(until);  // a wait still pending ends aborted, and is ignored
    self->timer.async_wait([weak = std::weak_ptr<WakeTimer>(self)](const boost::system::error_code& ec) {
      if (ec) return;
      auto w = weak.lock();
      if (!w) return;
      std::lock_guard lock(w->mutex);
      w->armed = Instant::max();
      if (w->wanted == Instant::max()) return;
      if (std::chrono::steady_clock::now() < w->wanted) {
        set(w, w->wanted);
        return;
      }
      w->fired.notify_one();
    });
  }
};

// The socket step: the passes over the sockets and the waits between them.
class SocketStep {
 public:
  SocketStep(TcpRunner& runner, common::rt::Receiver<SocketCreationItem> creations,
             std::shared_ptr<common::rt::Notify> stream_notify, std::shared_ptr<common::rt::Notify> input_notify,
             std::shared_ptr<packet_input::TcpTupleIndex> index)
      : device_(*runner.device),
        iface_(*runner.iface),
        settings_(runner.settings),
        clock_(runner.clock),
        creations_(std::move(creations)),
        stream_notify_(std::move(stream_notify)),
        input_notify_(std::move(input_notify)),
        index_(std::move(index)),
        on_pass_(std::move(runner.on_pass)),
        on_budget_(std::move(runner.on_budget)),
        on_packet_work_(std::move(runner.on_packet_work)),
        peers_(runner.settings.socket_limit) {}

  asio::awaitable<Result> process_sockets();
  // Finishes every stream still held here or on its way in (the runner has ended).
  void finish_held_streams();

 private:
  Instant now() const {
    return Instant::from_micros(std::chrono::duration_cast<std::chrono::microseconds>(clock_->now() - base_).count());
  }
  Result intake();
  bool poll_batch();
  Result walk(Instant now, bool room);
  Result removals(Instant now);
  Result record_updates(Instant now);
  Result grants(Instant now, bool room);
  // Waits for the next pass's work; `room` is the output queue's room as the pass ended.
  asio::awaitable<Result> wait(device::VirtDevice::OutputRoom room);
  asio::awaitable<Result> output_room();
  asio::awaitable<void> sleep(Duration d);

  device::VirtDevice& device_;
  ipstack::iface::Interface& iface_;
  const TcpSettings& settings_;
  std::shared_ptr<common::rt::Clock> clock_;
  common::rt::Receiver<SocketCreationItem> creations_;
  std::shared_ptr<common::rt::Notify> stream_notify_;
  std::shared_ptr<common::rt::Notify> input_notify_;
  std::shared_ptr<packet_input::TcpTupleIndex> index_;
  std::function<void(RunnerView&)> on_pass_;
  std::function<void(TcpPeer&)> on_budget_;
  std::function<void(bool)> on_packet_work_;
  std::uint64_t passes_ = 0;
  std::uint64_t granted_ = 0;  // bytes the current pass's grants moved
  bool chaining_ = false;      // the pass follows one whose grants moved bytes, without a wait

  common::rt::Clock::Instant base_{};
  ipstack::iface::SocketSet sockets_;
  std::unordered_map<std::size_t, TcpSocketEntry> entries_;
  TcpPeerTable peers_;
  std::vector<std::size_t> grant_order_;
  std::size_t cursor_ = 0;
  std::vector<PeerName> touched_;
  std::vector<std::size_t> removals_;
  std::optional<Instant> pass_deadline_;
  std::shared_ptr<WakeTimer> wake_;  // on the steady clock only
};

Result SocketStep::intake() {
  while (auto item = creations_.try_receive()) {
    const auto address = item->registration.key().source.addr;
    auto name = allocate_peer(peers_, address, iface_.deliveries(), settings_.send_window_bytes, now());
    if (!name) return std::unexpected(name.error());
    TcpPeer* peer = peers_.find(*name);
    if (peer == nullptr) return runner_broken("TCP admission lost peer budget");
    if (auto attached = delivery::attach(item->socket, iface_.deliveries(), peer->record, settings_.send_window_bytes);
        !attached) {
      return std::unexpected(delivery_failure(attached.error()));
    }
    const SocketHandle handle = sockets_.add(std::move(item->socket));
    if (peer->socket_count == std::numeric_limits<std::uint64_t>::max()) return runner_broken("TCP peer socket count overflow");
    ++peer->socket_count;
    entries_.insert_or_assign(handle.index, TcpSocketEntry{.registration = std::move(item->registration),
                                                           .control = std::move(item->control),
                                                           .peer = *name,
                                                           .retained = 0,
                                                           .grant_index = grant_order_.size()});
    grant_order_.push_back(handle.index);
  }
  return {};
}

// One poll lets each socket send one segment; a socket with more to send is polled again at
// once, up to a batch, so that a pass (the walk, the grants and the stream wake-ups after it)
// serves a burst of segments instead of one. The batch ends early when a poll does nothing or
// the output queue is full.
bool SocketStep::poll_batch() {
  bool worked = false;
  for (std::size_t i = 0; i < kPollBatch; ++i) {
    if (!iface_.poll(now(), device_, sockets_)) break;
    worked = true;
    if (device_.output_room() != device::VirtDevice::OutputRoom::Free) break;
  }
  return worked;
}

Result SocketStep::walk(Instant now, bool room) {
  for (auto& [index, entry] : entries_) {
    auto& s = sockets_.get<sock::TcpSocket>(SocketHandle{index});
    if (!room) s.enforce_timers(now);
    const std::uint64_t held = s.state() == sock::State::Closed ? 0 : s.tx_buffer().len();
    if (entry.retained < held) return runner_broken("TCP retained bytes grew without admission");
    TcpPeer* peer = peers_.find(entry.peer);
    if (peer == nullptr) return runner_broken("TCP socket lost its peer budget");
    const std::uint64_t refund = entry.retained - held;
    if (peer->retained_bytes < refund) return runner_broken("TCP retained byte refund exceeds peer charge");
    peer->retained_bytes -= refund;
    entry.retained = held;

    auto& control = *entry.control;
    Wakes wakes(control);
    std::lock_guard lock(control);
    auto limited = delivery::limited_update(s, iface_.deliveries(), !control.send_staging.is_empty(), iface_.mtu());
    if (!limited) return std::unexpected(delivery_failure(limited.error()));
    if (!peer->marked) {
      peer->marked = true;
      peer->earliest_deadline.reset();
      peer->max_rto = {};
      peer->max_mss = 0;
      touched_.push_back(entry.peer);
    }
    peer->max_rto = std::max(peer->max_rto, limited->rto);
    peer->max_mss = std::max<std::uint64_t>(peer->max_mss, limited->effective_mss);
    peer->earliest_deadline = earlier(peer->earliest_deadline, s.connection_deadline());

    if (s.state() == sock::State::Closed) {
      removals_.push_back(index);
      control.receive_half = TcpHalfState::Closed;
      control.send_half = TcpHalfState::Closed;
      wakes.send();
      wakes.receive();
      common::log::trace(kLogTarget, "closed TCP connection");
      continue;
    }
    if (control.send_half == TcpHalfState::Close && control.send_staging.is_empty()) {
      if (runner_trace()) {
        common::log::trace(kLogTarget, "closing TCP Write Half, " + std::string(sock::to_string(s.state())));
      }
      s.close();
      control.send_half = TcpHalfState::Closing;
    } else if (control.send_half == TcpHalfState::Abort) {
      if (runner_trace()) {
        common::log::trace(kLogTarget, "aborting TCP connection, " + std::string(sock::to_string(s.state())));
      }
      s.abort();
      control.send_staging.clear();
      control.receive_half = TcpHalfState::Closed;
      control.send_half = TcpHalfState::Closed;
      wakes.receive();
      continue;
    }

    bool moved = false;
    bool failed = false;
    bool sink_full = false;
    // Where the stream's host socket is shared with the runner (TcpStreamControl::receive_sink),
    // a full staging ring is written out to it here and filled again, until the socket's buffer
    // is empty or the host socket has no more room. While nothing is staged, the socket's bytes
    // go to the host socket straight from its buffer, and only what finds no room is staged.
    for (;;) {
      if (control.receive_sink >= 0 && !sink_full && control.receive_staging.is_empty() && !s.rx_buffer().is_empty()) {
        const SinkWrite wrote = write_received(s, control);
        if (wrote == SinkWrite::Sent) {
          moved = true;
          continue;
        }
        // An end is met again, and acted on, by the staged write below.
        sink_full = wrote == SinkWrite::WouldBlock;
      }
      while (!s.rx_buffer().is_empty() && !control.receive_staging.is_full()) {
        auto got = s.recv_into([&](std::span<const std::uint8_t> run) { return control.receive_staging.enqueue_slice(run); });
        if (!got) {
          common::log::error(kLogTarget, "socket recv error: " + std::string(recv_error_name(got.error())) + ", " +
                                             std::string(sock::to_string(s.state())));
          s.abort();
          if (control.receive_half == TcpHalfState::Normal) control.receive_half = TcpHalfState::Closed;
          wakes.receive();
          failed = true;
          break;
        }
        if (*got == 0) break;
        moved = true;
      }
      // A host socket that just had no room is not asked again in this walk.
      if (failed || !moved || sink_full) break;
      const SinkWrite wrote = control.write_receive_sink();
      if (wrote == SinkWrite::Ended) wakes.receive();  // the copy ends with it
      if (wrote != SinkWrite::Sent || s.rx_buffer().is_empty()) break;
    }
    if (!failed) {
      if (control.receive_half == TcpHalfState::Normal && s.rx_buffer().is_empty() && read_half_finished(s.state())) {
        if (runner_trace()) {
          common::log::trace(kLogTarget, "closed TCP Read Half, " + std::string(sock::to_string(s.state())));
        }
        control.receive_half = TcpHalfState::Closed;
        wakes.receive();
      } else if (moved && !control.receive_staging.is_empty()) {
        // What the runner wrote to the host socket itself wants nobody woken.
        wakes.receive();
      }
    }
    pass_deadline_ = earlier(pass_deadline_, s.connection_deadline());
  }
  return {};
}

Result SocketStep::removals(Instant now) {
  for (const std::size_t index : removals_) {
    const SocketHandle handle{index};
    if (auto detached = delivery::detach(sockets_.get<sock::TcpSocket>(handle), iface_.deliveries()); !detached) {
      return std::unexpected(delivery_failure(detached.error()));
    }
    (void)sockets_.remove(handle);
    auto node = entries_.extract(index);
    if (node.empty()) return runner_broken("TCP removal lost socket state");
    TcpSocketEntry& entry = node.mapped();
    if (entry.retained != 0) return runner_broken("Closed TCP socket retained byte charge");
    const std::size_t position = entry.grant_index;
    if (position >= grant_order_.size()) return runner_broken("TCP grant order lost moved socket");
    grant_order_[position] = grant_order_.back();
    grant_order_.pop_back();
    if (position < grant_order_.size()) {
      auto moved = entries_.find(grant_order_[position]);
      if (moved == entries_.end()) return runner_broken("TCP grant order lost moved socket");
      moved->second.grant_index = position;
    }
    TcpPeer* peer = peers_.find(entry.peer);
    if (peer == nullptr) return runner_broken("TCP removal lost peer budget");
    if (peer->socket_count == 0) return runner_broken("TCP peer socket count underflow");
    --peer->socket_count;
    if (peer->socket_count == 0) {
      if (peer->retained_bytes != 0) return runner_broken("Empty TCP peer retained byte charge");
      if (peer->snapshot) {
        auto snapshot = iface_.deliveries().update_and_snapshot(peer->record, now, 0, settings_.send_window_bytes,
                                                                peer->max_rto, peer->earliest_deadline,
                                                                peer->max_mss);
        if (!snapshot) return std::unexpected(delivery_failure(snapshot.error()));
        peer->snapshot = *snapshot;
      }
      if (auto released = iface_.deliveries().release(peer->record); !released) {
        return std::unexpected(delivery_failure(released.error()));
      }
      if (auto removed = remove_peer(peers_, entry.peer); !removed) return removed;
    }
    // `node` leaves here: the runner's reference to the control goes, and the key leaves the index.
  }
  removals_.clear();
  return {};
}

Result SocketStep::record_updates(Instant now) {
  for (const PeerName name : touched_) {
    TcpPeer* peer = peers_.find(name);
    if (peer == nullptr) continue;  // ended in this pass
    peer->marked = false;
    const std::uint64_t window = settings_.send_window_bytes;
    if (window != 0 && peer->socket_count > std::numeric_limits<std::uint64_t>::max() / window) {
      return runner_broken("TCP delivery backing capacity overflow");
    }
    auto snapshot = iface_.deliveries().update_and_snapshot(peer->record, now, peer->retained_bytes,
                                                            peer->socket_count * window, peer->max_rto,
                                                            peer->earliest_deadline, peer->max_mss);
    if (!snapshot) return std::unexpected(delivery_failure(snapshot.error()));
    peer->snapshot = *snapshot;
    peer->budget = snapshot->target_bytes;
    if (on_budget_) on_budget_(*peer);
    if (snapshot->probing) pass_deadline_ = earlier(pass_deadline_, snapshot->probe_end);
  }
  touched_.clear();
  return {};
}

Result SocketStep::grants(Instant now, bool room) {
  if (grant_order_.empty()) {
    cursor_ = 0;
    return {};
  }
  const std::size_t n = grant_order_.size();
  const std::size_t start = cursor_ % n;
  cursor_ = start;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t position = (start + k) % n;
    auto found = entries_.find(grant_order_[position]);
    if (found == entries_.end()) return runner_broken("TCP grant order lost socket");
    TcpSocketEntry& entry = found->second;
    TcpPeer* peer = peers_.find(entry.peer);
    if (peer == nullptr) return runner_broken("TCP grant lost peer budget");
    if (peer->budget <= peer->retained_bytes) continue;
    auto& s = sockets_.get<sock::TcpSocket>(SocketHandle{found->first});
    auto& control = *entry.control;
    Wakes wakes(control);
    std::lock_guard lock(control);
    // Bounded by the pass's limit, the grant ends on a full segment; bounded by the budget, it
    // takes all the budget leaves (lowered, it would leave a scrap of budget for a short grant of
    // the next socket's in the same pass).
    const std::uint64_t budget_room = peer->budget - peer->retained_bytes;
    std::uint64_t allowance = budget_room <= kGrantBytes ? budget_room : whole_segments(kGrantBytes, s, iface_.mtu());
    bool copied = false;
    bool failed = false;
    bool source_ended = false;
    // The host socket behind the stream, read here into the staging's room (see
    // TcpStreamControl::send_source) once the ring runs short of the grant. An empty ring outside
    // a chain of passes is left to the copy, which wakes the runner once the socket has bytes: a
    // read here would mostly find none, a system call a pass for every quiet connection. So is a
    // socket the last read found empty, in a chain too (runner_read_send_source).
    const auto refill = [&] {
      if (control.send_staging.len() >= allowance) return;
      if (control.send_staging.is_empty() && !copied && !chaining_) return;
      source_ended |= control.runner_read_send_source() == SourceRead::Ended;
    };
    while (allowance > 0 && (s.state() == sock::State::Established || s.state() == sock::State::CloseWait) &&
           !s.tx_buffer().is_full() && (refill(), !control.send_staging.is_empty())) {
      auto sent = s.send_from(control.send_staging, static_cast<std::size_t>(allowance));
      if (!sent) {
        common::log::error(kLogTarget, "TCP send failed",
                           {{"error", "InvalidState"}, {"state", sock::to_string(s.state())}});
        s.abort();
        if (control.send_half == TcpHalfState::Normal) control.send_half = TcpHalfState::Closed;
        failed = true;
        break;
      }
      if (*sent == 0) return runner_broken("TCP grant made no progress");
      if (entry.retained > std::numeric_limits<std::uint64_t>::max() - *sent) {
        return runner_broken("TCP socket retained charge overflow");
      }
      if (peer->retained_bytes > std::numeric_limits<std::uint64_t>::max() - *sent) {
        return runner_broken("TCP peer retained charge overflow");
      }
      entry.retained += *sent;
      peer->retained_bytes += *sent;
      allowance -= *sent;
      if (auto hinted = iface_.deliveries().add_inflight_hint(peer->record, *sent); !hinted) {
        return std::unexpected(delivery_failure(hinted.error()));
      }
      cursor_ = (position + 1) % n;
      copied = true;
      granted_ += *sent;
    }
    // The copy's task may wait for room: an end seen here is its to act on.
    if (source_ended && !(copied || failed)) wakes.send();
    if (copied || failed) {
      auto limited = delivery::limited_update(s, iface_.deliveries(), !control.send_staging.is_empty(), iface_.mtu());
      if (!limited) return std::unexpected(delivery_failure(limited.error()));
      wakes.send();
      if (!room) s.enforce_timers(now);
    }
    pass_deadline_ = earlier(pass_deadline_, s.connection_deadline());
  }
  return {};
}

asio::awaitable<void> SocketStep::sleep(Duration d) {
  auto until = clock_->now() + std::chrono::microseconds(d.micros());
  co_await clock_->sleep_until(until);
}

asio::awaitable<Result> SocketStep::output_room() {
  for (;;) {
    auto waiter = device_.output_room_waiter();
    const auto room = device_.output_room();
    if (room == device::VirtDevice::OutputRoom::Free) co_return Result{};
    if (room == device::VirtDevice::OutputRoom::Closed) {
      co_return std::unexpected(common::IoError(EPIPE, "channel closed"));
    }
    co_await waiter.wait();
  }
}

asio::awaitable<Result> SocketStep::wait(device::VirtDevice::OutputRoom room) {
  const Instant at = now();
  const auto poll_delay = iface_.poll_delay(at, sockets_);
  std::optional<Duration> wait;
  if (pass_deadline_) {
    wait = *pass_deadline_ - std::min(at, *pass_deadline_);
    if (poll_delay) wait = std::min(*wait, *poll_delay);
  } else if (poll_delay) {
    wait = std::max(*poll_delay, Duration{});
  }
  if (room == device::VirtDevice::OutputRoom::Free) {
    if (device_.inbound_pending() || (wait && *wait == Duration{})) {
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      co_return Result{};
    }
    // One race of callback arms: a pass's wait costs no coroutine frame per arm and no nested race.
    auto stream = stream_notify_->waiter();
    auto input = input_notify_->waiter();
    if (wait && clock_->is_steady()) {
      if (!wake_) wake_ = std::make_shared<WakeTimer>(co_await asio::this_coro::executor);
      auto fired = wake_->fired.waiter();
      WakeTimer::want(wake_, clock_->now() + std::chrono::microseconds(wait->micros()));
      (void)co_await common::rt::first_of(common::rt::Race::Fair, common::rt::arm::notified(stream),
                                          common::rt::arm::notified(input), common::rt::arm::notified(fired));
      WakeTimer::done(wake_);
    } else if (wait) {
      const auto until = clock_->now() + std::chrono::microseconds(wait->micros());
      (void)co_await common::rt::first_of(common::rt::Race::Fair, common::rt::arm::notified(stream),
                                          common::rt::arm::notified(input), common::rt::arm::timer(*clock_, until));
    } else {
      (void)co_await common::rt::first_of(common::rt::Race::Fair, common::rt::arm::notified(stream),
                                          common::rt::arm::notified(input));
    }
    co_return Result{};
  }
  // No room to send: only free room, a stream operation or a deadline ends the wait; the packet
  // input then stalls behind the full inbound queue.
  std::optional<Duration> timer;
  if (pass_deadline_) {
    timer = *pass_deadline_ - std::min(at, *pass_deadline_);
    if (wait && *wait != Duration{}) timer = std::min(*timer, *wait);
  } else if (wait && *wait != Duration{}) {
    timer = *wait;
  }
  auto room_wait = output_room();
  auto stream = stream_notify_->notified();
  if (timer) {
    auto either = common::rt::select_random(std::move(room_wait), std::move(stream));
    auto sleeper = sleep(*timer);
    auto first = co_await common::rt::select_random(std::move(either), std::move(sleeper));
    if (first.index() == 0) {
      auto& inner = std::get<0>(first);
      if (inner.index() == 0) co_return std::get<0>(std::move(inner));
    }
    co_return Result{};
  }
  auto first = co_await common::rt::select_random(std::move(room_wait), std::move(stream));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return Result{};
}

asio::awaitable<Result> SocketStep::process_sockets() {
  if (iface_.deliveries().live() != 0) co_return std::unexpected(delivery_failure(delivery::DeliveryError::Accounting));
  iface_.deliveries().set_max_records(settings_.socket_limit);
  base_ = clock_->now();
  static common::log::CachedEnabled trace_on(common::log::Level::Trace, kLogTarget);
  std::size_t chained = 0;
  for (;;) {
    if (auto r = intake(); !r) co_return r;
    const auto before = clock_->now();
    PacketWork packet_work(on_packet_work_);
    const bool worked = poll_batch();
    if (auto e = iface_.deliveries().first_error()) co_return std::unexpected(delivery_failure(*e));
    if (worked && trace_on()) {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - before).count();
      common::log::trace(kLogTarget, fmt::format("VirtDevice::poll costed {}.{:03}s", took / 1000, took % 1000));
    }
    if (on_pass_) {
      RunnerView view{sockets_, peers_, index_->size(), ++passes_};
      on_pass_(view);
    }
    removals_.clear();
    pass_deadline_.reset();
    const bool room = device_.output_room() == device::VirtDevice::OutputRoom::Free;
    const Instant at = now();
    if (auto r = walk(at, room); !r) co_return r;
    if (auto r = removals(at); !r) co_return r;
    if (auto r = record_updates(at); !r) co_return r;
    granted_ = 0;
    chaining_ = chained > 0;
    if (auto r = grants(at, room); !r) co_return r;
    packet_work.end();
    // A pass whose grants moved bytes is followed by another at once, up to a few, while the
    // output queue has room: its polls send those bytes and its grants take more, read from the
    // host socket into the room the last ones left, so that one wake carries several grants to
    // the device's writer instead of a wait, a wake and a hand-off to the host copy per grant.
    // The grant per socket and pass stays as it is, and so each grant still leaves as a run of
    // its own: its last segment carries PSH, which ends a run a device could join.
    // The room seen here is the one the wait starts from (nothing is sent in between).
    const auto room_now = device_.output_room();
    if (granted_ > 0 && ++chained < kPassesPerWake && room_now == device::VirtDevice::OutputRoom::Free) continue;
    chained = 0;
    auto waited = co_await wait(room_now);
    if (!waited) co_return waited;
  }
}

void SocketStep::finish_held_streams() {
  for (auto& [index, entry] : entries_) finish(*entry.control);
  while (auto item = creations_.try_receive()) finish(*item->control);
}

}  // namespace

common::Result<TcpPart, common::IoError> build_runner(RunnerInputs inputs) {
  auto [device, feed] =
      device::VirtDevice::create(std::move(inputs.output), inputs.queue_capacity, inputs.device_mtu, inputs.pool);
  auto iface = std::make_unique<ipstack::iface::Interface>(inputs.device_mtu, ipstack::base::Rand::os_seed());
  iface->add_address(ipstack::wire::Cidr::v4({{0, 0, 0, 1}}, 0));
  iface->add_address(ipstack::wire::Cidr::v6(ipstack::wire::kIpv6Loopback, 0));
  if (auto r = iface->add_default_ipv4_route({{0, 0, 0, 1}}); !r) {
    return std::unexpected(common::IoError(EADDRNOTAVAIL, "Route table full"));
  }
  if (auto r = iface->add_default_ipv6_route(ipstack::wire::kIpv6Loopback); !r) {
    return std::unexpected(common::IoError(EADDRNOTAVAIL, "Route table full"));
  }
  iface->set_any_ip(true);
  iface->leave_tcp_checksums_partial(inputs.device_completes_tcp_checksums);
  auto [listener_tx, listener_rx] = common::rt::bounded_channel<ListenerItem>(inputs.queue_capacity);
  TcpRunner runner{.queue = std::move(inputs.queue),
                   .queue_capacity = inputs.queue_capacity,
                   .settings = std::move(inputs.settings),
                   .device_mtu = inputs.device_mtu,
                   .device = std::move(device),
                   .feed = std::move(feed),
                   .iface = std::move(iface),
                   .listener = std::move(listener_tx),
                   .clock = inputs.clock ? std::move(inputs.clock) : common::rt::Clock::steady(),
                   .on_pass = {},
                   .on_budget = {},
                   .on_packet_work = {}};
  return TcpPart{.runner = std::move(runner), .listener = TcpListener(std::move(listener_rx))};
}

asio::awaitable<Result> run(TcpRunner runner) {
  auto stream_notify = std::make_shared<common::rt::Notify>();
  auto input_notify = std::make_shared<common::rt::Notify>();
  auto [creation_tx, creation_rx] = common::rt::bounded_channel<SocketCreationItem>(runner.queue_capacity);
  auto lifetime = std::make_shared<common::rt::Semaphore>(runner.settings.socket_limit);

  std::optional<packet_input::TcpAdmission> admission;
  admission.emplace(packet_input::AdmissionParts{
      .packets = std::move(runner.queue),
      .feed = std::move(runner.feed),
      .input_notify = input_notify,
      .stream_notify = stream_notify,
      .socket_creation = std::move(creation_tx),
      .listener = std::move(runner.listener),
      .lifetime = lifetime,
      .settings = packet_input::AdmissionSettings{.tcp = runner.settings,
                                                  .listener_capacity = runner.queue_capacity,
                                                  .socket_creation_capacity = runner.queue_capacity},
  });
  SocketStep step(runner, std::move(creation_rx), stream_notify, input_notify, admission->index());
  // No stream waits for ever on a runner that is gone, however it ends (also when its task is
  // dropped): every held stream is finished, and the listener queue closes with the packet
  // input's senders.
  struct FinishOnExit {
    SocketStep& step;
    std::optional<packet_input::TcpAdmission>& admission;
    ~FinishOnExit() {
      admission.reset();
      step.finish_held_streams();
    }
  } finish_on_exit{step, admission};
  auto input = admission->run();
  auto sockets = step.process_sockets();
  auto ended = co_await common::rt::select_random(std::move(input), std::move(sockets));
  Result outcome = ended.index() == 0 ? std::get<0>(std::move(ended)) : std::get<1>(std::move(ended));
  if (outcome) common::log::trace(kLogTarget, "VirtDevice::poll thread exited");
  co_return outcome;
}

asio::awaitable<std::optional<Result>> run_until_cancelled(TcpRunner runner, common::rt::CancellationToken token) {
  auto cancelled = token.cancelled();
  auto ran = run(std::move(runner));
  auto first = co_await common::rt::select_random(std::move(cancelled), std::move(ran));
  if (first.index() == 0) co_return std::nullopt;
  co_return std::get<1>(std::move(first));
}

}  // namespace ipstack_bridge::tcp
