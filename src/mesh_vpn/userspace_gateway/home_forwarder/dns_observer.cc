/*
 * Cuts the query and answer byte streams of a connection into DNS messages, reduces them to
 * reports and passes these through a bounded channel to one task, which alone owns the exchange
 * table and so needs no lock for it. The task pairs reports by question key and records an
 * answer's outcome, or a timeout when the deadline comes first. A query has to be submitted before
 * its answer, since an answer whose key is not pending changes nothing. Calling side and task meet
 * in the channel, the cancellation tokens and a shared end flag that finish() waits on.
 */
#include "mesh_vpn/userspace_gateway/home_forwarder/dns_observer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/rt/optional_arm.h"
#include "common/rt/select.h"
#include "mesh_vpn/userspace_stack/dns_message.h"

namespace mesh_vpn::userspace_gateway::home_forwarder::dns_observer {

namespace asio = boost::asio;
namespace dns = userspace_stack::dns_message;

namespace {

// Twice kExchangeLimit. When append() is called at most 15 keys are in the table, each with one
// live record, so compacting a full queue drops at least 17 dead records and the queue never
// exceeds 32.
constexpr std::size_t kQueueRoom = 32;
constexpr std::size_t kStreamBuffer = 65'537;  // the 2-byte prefix and the largest message

void record(const ObservedQuery& query, std::optional<std::uint16_t> response_code,
            std::optional<std::uint8_t> failure) {
  // A refused recording (authorization gone, counter spent) only loses this observation.
  (void)query.authorization.record_dns_observation(query.ordinal, query.transport, response_code, failure);
}

}  // namespace

// ---- DnsExchangeTable ----

std::uint64_t DnsExchangeTable::append(Record record) {
  // A record's sequence is base_ plus its position. Example: base_ 0 and 32 records, 10 of them
  // live: base_ becomes 32, the live ones are renumbered 32 to 41 and the new record gets 42. The
  // maps must be updated along with this, as they hold the sequences mark_dead() uses.
  if (queue_.size() >= kQueueRoom) {
    // Renumber the live records from the back of the old numbering, dropping the dead ones.
    base_ += queue_.size();
    std::deque<Record> live;
    for (auto& old : queue_) {
      if (old.dead) continue;
      const std::uint64_t sequence = base_ + live.size();
      if (old.repeated) {
        repeated_[old.key] = sequence;
      } else {
        // The lookup is dereferenced unchecked: every live record that is not repeated must have
        // its key in pending_. Hence callers mark a record dead before they erase its key and
        // append again.
        pending_.find(old.key)->second.sequence = sequence;
      }
      live.push_back(std::move(old));
    }
    queue_ = std::move(live);
  }
  queue_.push_back(std::move(record));
  return base_ + queue_.size() - 1;
}

void DnsExchangeTable::mark_dead(std::uint64_t sequence) {
  // A number below base_ belongs to a record already popped or renumbered, and the unsigned
  // subtraction below would wrap.
  if (sequence < base_) return;
  const std::uint64_t position = sequence - base_;
  if (position < queue_.size()) queue_[position].dead = true;
}

DnsExchangeTable::Track DnsExchangeTable::track(const DnsQuestionKey& key, ObservedQuery query, Instant deadline) {
  // A third asking does not extend the deadline set by the second; the key stays blocked until
  // that one expires.
  if (repeated_.contains(key)) return Track::Ignored;
  if (auto found = pending_.find(key); found != pending_.end()) {
    // Marking must precede append(), which may compact the queue and would look up the key just
    // erased if its record were still live. Erasing the entry also drops the first query, so
    // neither asking is recorded.
    mark_dead(found->second.sequence);
    pending_.erase(found);
    // The key moves between the sets: the total stays, so there is room.
    repeated_[key] = append({.deadline = deadline, .key = key, .repeated = true, .dead = false});
    return Track::Repeated;
  }
  // Checked after the repeat case, so a full table can still turn a pending key into a repeated
  // one.
  if (size() >= kExchangeLimit) return Track::Ignored;
  const auto sequence = append({.deadline = deadline, .key = key, .repeated = false, .dead = false});
  pending_.emplace(key, Pending{.query = std::move(query), .sequence = sequence});
  return Track::Tracked;
}

std::optional<ObservedQuery> DnsExchangeTable::take(const DnsQuestionKey& key) {
  // The repeated entry stays in place, so later answers to the same key are refused too, until
  // expire() removes it.
  if (repeated_.contains(key)) return std::nullopt;
  auto found = pending_.find(key);
  if (found == pending_.end()) return std::nullopt;
  mark_dead(found->second.sequence);
  auto query = std::move(found->second.query);
  pending_.erase(found);
  return query;
}

std::optional<Instant> DnsExchangeTable::next_deadline() {
  // Dead records behind a live one remain until they reach the front or append() compacts. Each
  // pop raises base_ by one, which keeps the sequences of the remaining records valid.
  while (!queue_.empty() && queue_.front().dead) {
    queue_.pop_front();
    ++base_;
  }
  if (queue_.empty()) return std::nullopt;
  return queue_.front().deadline;
}

std::vector<ObservedQuery> DnsExchangeTable::expire(Instant now) {
  std::vector<ObservedQuery> expired;
  while (auto deadline = next_deadline()) {
    // A deadline equal to `now` counts as due. The walk ends at the first live record not yet due,
    // so it relies on records being queued in deadline order.
    if (now < *deadline) break;
    // Copied, because the pop destroys the record while its key is still needed.
    const Record front = queue_.front();
    queue_.pop_front();
    ++base_;
    if (front.repeated) {
      repeated_.erase(front.key);
    } else if (auto found = pending_.find(front.key); found != pending_.end()) {
      expired.push_back(std::move(found->second.query));
      pending_.erase(found);
    }
  }
  return expired;
}

void DnsExchangeTable::clear() {
  pending_.clear();
  repeated_.clear();
  // Advancing base_ past the dropped records keeps numbers from being reused.
  base_ += queue_.size();
  queue_.clear();
}

// ---- the task ----

asio::awaitable<void> run(common::rt::Receiver<Report> reports, common::rt::CancellationToken observer,
                          common::rt::CancellationToken authorization, std::shared_ptr<common::rt::Clock> clock) {
  DnsExchangeTable table;
  for (;;) {
    const auto deadline = table.next_deadline();
    namespace arm = common::rt::arm;
    // An empty table has no deadline, so the wait then runs without a timer.
    auto due = deadline ? std::optional(arm::timer(*clock, *deadline)) : std::nullopt;
    auto woken = common::rt::first_of(common::rt::Race::Fixed, arm::cancelled(observer), arm::cancelled(authorization),
                                      arm::ready(reports), arm::optional(std::move(due)));
    (void)co_await std::move(woken);
    // Which arm woke the task is ignored; the checks from here on set the priority. Cancellation
    // comes first and leaves without recording what is pending.
    if (observer.is_cancelled() || authorization.is_cancelled()) co_return;
    if (auto report = reports.try_receive()) {
      if (auto* query = std::get_if<QueryReport>(&*report)) {
        (void)table.track(query->key, std::move(query->query), query->deadline);
      } else {
        const auto& answer = std::get<AnswerReport>(*report);
        if (auto taken = table.take(answer.key)) record(*taken, answer.response_code, answer.failure);
      }
      // One report per pass, and waiting reports go before expiry: an answer already in the
      // channel is still matched even if its query's deadline has passed meanwhile.
      continue;
    }
    if (reports.drained()) {
      // Queries still unanswered when the channel closes are dropped, not recorded as timeouts.
      table.clear();
      co_return;
    }
    if (deadline && !(clock->now() < *deadline)) {
      for (const auto& query : table.expire(clock->now())) record(query, std::nullopt, dns::kFailureTimeout);
    }
  }
}

// ---- DnsObserver ----

struct DnsObserver::Parts {
  admission::home_authorization::HomeAuthorization authorization;
  std::shared_ptr<home_budget::HomeBudget> budget;
  std::shared_ptr<home_budget::HomeDeviceShare> share;
  home_budget::HomeFlowReservation reservation;
  common::rt::CancellationToken token;
  common::rt::BoundedSender<Report> sender;
};

DnsObserver::DnsObserver(Parts parts)
    : authorization_(std::move(parts.authorization)),
      budget_(std::move(parts.budget)),
      share_(std::move(parts.share)),
      reservation_(std::move(parts.reservation)),
      token_(std::move(parts.token)),
      sender_(std::move(parts.sender)),
      end_(std::make_shared<TaskEnd>()) {
  // Sized once for the largest frame, so reassemble() can copy by offset without growing the
  // buffer.
  queries_.buffer.resize(kStreamBuffer);
  answers_.buffer.resize(kStreamBuffer);
}

std::shared_ptr<DnsObserver> DnsObserver::create(asio::any_io_executor executor,
                                                 std::shared_ptr<home_budget::HomeBudget> budget,
                                                 std::shared_ptr<home_budget::HomeDeviceShare> share,
                                                 admission::home_authorization::HomeAuthorization authorization,
                                                 const common::rt::CancellationToken& connection) {
  auto reserved = home_budget::HomeBudget::reserve_flow(budget, home_budget::HomeReservationKind::DnsObserver, share,
                                                        home_budget::kDnsObserverBytes);
  // Nothing has been started or moved yet, so a refused reservation leaves nothing to undo.
  if (!reserved) return nullptr;
  auto [tx, rx] = common::rt::bounded_channel<Report>(kReportCapacity);
  auto token = connection.child();
  // The revocation token and the clock are read before `authorization` is moved into Parts below.
  auto revocation = authorization.inner()->revocation();
  auto clock = authorization.inner()->clock();
  auto observer = std::make_shared<DnsObserver>(Parts{.authorization = std::move(authorization),
                                                      .budget = std::move(budget),
                                                      .share = std::move(share),
                                                      .reservation = std::move(*reserved),
                                                      .token = token,
                                                      .sender = std::move(tx)});
  // The lambda captures nothing: the coroutine outlives the lambda object, so captures would
  // dangle, while parameters live in the coroutine's own frame. It holds TaskEnd and not the
  // observer, which may therefore be destroyed first.
  auto body = [](common::rt::Receiver<Report> rx, common::rt::CancellationToken token,
                 common::rt::CancellationToken revocation, std::shared_ptr<common::rt::Clock> clock,
                 std::shared_ptr<TaskEnd> end) -> asio::awaitable<void> {
    try {
      co_await run(std::move(rx), std::move(token), std::move(revocation), std::move(clock));
    } catch (...) {
      // An aborted wait ends the task like any other end.
    }
    // Reached after an exception as well, since finish() would otherwise wait forever. The flag is
    // set before the notification so that a woken waiter finds it true.
    end->ended = true;
    end->done.notify_waiters();
  };
  asio::co_spawn(executor, body(std::move(rx), std::move(token), std::move(revocation), std::move(clock), observer->end_),
                 asio::detached);
  return observer;
}

common::Result<std::optional<home_dns::HomeDnsObservation>, VpnError> DnsObserver::latest(
    const admission::home_authorization::HomeAuthorization& authorization) {
  return authorization.latest_dns_observation();
}

// Cancelling makes the task leave without reading the reports still queued, unlike finish(), which
// just closes the channel.
void DnsObserver::shut_down_now() {
  token_.cancel();
  std::lock_guard lock(sender_mutex_);
  sender_.reset();
}

bool DnsObserver::submit(Report report) {
  std::optional<common::rt::BoundedSender<Report>> sender;
  {
    std::lock_guard lock(sender_mutex_);
    if (!sender_) return false;
    // The send uses a copy outside the lock, because a failed send calls shut_down_now(), which
    // locks the same non-recursive mutex.
    sender = *sender_;
  }
  if (auto sent = sender->try_send(std::move(report)); sent) return true;
  shut_down_now();
  return false;
}

void DnsObserver::reassemble(Stream& stream, std::span<const std::uint8_t> bytes, bool queries) {
  if (token_.is_cancelled()) return;
  // Each direction has its own mutex, held through the handlers because `message` points into the
  // stream's buffer.
  std::lock_guard lock(stream.mutex);
  while (!bytes.empty()) {
    if (!stream.expected) {
      // The prefix may itself be split between two calls; `fill` carries the count over.
      const std::size_t more = std::min<std::size_t>(2 - stream.fill, bytes.size());
      std::copy_n(bytes.begin(), more, stream.buffer.begin() + static_cast<std::ptrdiff_t>(stream.fill));
      stream.fill += more;
      bytes = bytes.subspan(more);
      if (stream.fill < 2) return;
      // The length is big-endian and `expected` includes the prefix: bytes 0x01 0x2C give 300 + 2
      // = 302. The maximum, 65,535 + 2, exactly fills the buffer.
      stream.expected = (static_cast<std::size_t>(stream.buffer[0]) << 8 | stream.buffer[1]) + 2;
    }
    const std::size_t more = std::min(*stream.expected - stream.fill, bytes.size());
    std::copy_n(bytes.begin(), more, stream.buffer.begin() + static_cast<std::ptrdiff_t>(stream.fill));
    stream.fill += more;
    bytes = bytes.subspan(more);
    if (stream.fill < *stream.expected) return;
    const auto message = std::span<const std::uint8_t>(stream.buffer).subspan(2, *stream.expected - 2);
    // Reset before the handler runs, so that every way out leaves the stream ready for the next
    // prefix. The message bytes stay intact until the next copy.
    stream.fill = 0;
    stream.expected.reset();
    if (message.empty()) continue;  // a zero length carries no message
    if (!(queries ? handle_query(message) : handle_response(message))) return;
  }
}

// Returns false just when the report could not be submitted, which stops the parsing; a query that
// cannot be observed returns true so that the messages after it are still read.
bool DnsObserver::handle_query(std::span<const std::uint8_t> message) {
  if (!dns::parse_strict_query(message)) return true;
  auto key = dns::question_key(message, false);
  if (!key) return true;
  auto reserved = home_budget::HomeBudget::reserve_flow(budget_, home_budget::HomeReservationKind::ObservedDnsQuery,
                                                        share_, home_budget::kObservedDnsQueryBytes);
  // Reserving before drawing the ordinal means a refused query uses up no ordinal.
  if (!reserved) return true;
  auto ordinal = authorization_.next_dns_ordinal();
  if (!ordinal) return true;  // the reservation goes with this scope
  // Fixed here and not when the task reads the report, so time spent in the channel counts towards
  // the 5 seconds.
  const Instant deadline = authorization_.inner()->clock()->now() + kObservedQueryTimeout;
  QueryReport report{.key = *key,
                     .query = ObservedQuery{.authorization = authorization_,
                                            .ordinal = *ordinal,
                                            .transport = home_dns::HomeDnsTransport::UdpAndTcp,
                                            .reservation = std::move(*reserved)},
                     .deadline = deadline};
  return submit(std::move(report));
}

bool DnsObserver::handle_response(std::span<const std::uint8_t> message) {
  auto key = dns::question_key(message, true);
  if (!key) return true;
  auto summary = dns::response_summary(message).value_or(dns::ResponseSummary{});
  AnswerReport report{.key = *key, .response_code = std::nullopt, .failure = std::nullopt};
  if (summary.answered) {
    report.response_code = summary.response_code;
    if (summary.failed) report.failure = summary.failure_class;
  } else if (summary.failed) {
    report.failure = summary.failure_class;
  }  // an unreadable summary is inconsistent: its query leaves unrecorded
  // Sent even when neither field is set: the report takes the query out of the table, where it
  // would otherwise expire as a timeout.
  return submit(std::move(report));
}

void DnsObserver::observe_query(std::span<const std::uint8_t> bytes) { reassemble(queries_, bytes, true); }

void DnsObserver::match_response(std::span<const std::uint8_t> bytes) { reassemble(answers_, bytes, false); }

// Takes the same path as an answer, so it has an effect only while the key is pending, not when it
// is unknown or repeated.
void DnsObserver::record_failure(const DnsQuestionKey& key, std::uint8_t failure) {
  if (token_.is_cancelled()) return;
  (void)submit(AnswerReport{.key = key, .response_code = std::nullopt, .failure = failure});
}

asio::awaitable<void> DnsObserver::finish() {
  {
    std::lock_guard lock(sender_mutex_);
    // The token is not cancelled here, so the task can still work through queued reports before it
    // sees the channel drained.
    sender_.reset();
  }
  // A local reference keeps the end state alive across the waits without touching the observer
  // again.
  auto end = end_;
  for (;;) {
    // The waiter is taken before the flag is read; the other way round, the task could end between
    // check and wait and its notification would be missed.
    auto waiter = end->done.waiter();
    if (end->ended) co_return;
    co_await waiter.wait();
  }
}

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::dns_observer
