/*
 * Runs the resolver side of one connection as a loop that sleeps until a source is ready, handles
 * one event and looks again. A query is registered in the table, then goes to a spawned datagram
 * task or onto a TCP connection opened when first needed. Results return through channels, are
 * checked against the stored query and are sent on together with its entry, which holds the
 * reservation. A failed query gets a SERVFAIL where possible; an error returned by a handler ends
 * the loop. Handlers are awaited one at a time, so the table and counters need no lock.
 */
#include "mesh_vpn/userspace_gateway/home_dns/tcp/resolver.h"

#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/rt/notify.h"
#include "common/rt/optional_arm.h"
#include "common/rt/select.h"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/wake.h"
#include "mesh_vpn/userspace_gateway/gateway.h"
#include "mesh_vpn/userspace_gateway/home_dns/frame.h"
#include "mesh_vpn/userspace_gateway/home_dns/guarded.h"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/upstream.h"
#include "mesh_vpn/userspace_gateway/home_dns/udp.h"
#include "mesh_vpn/userspace_stack/dns_message.h"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {

namespace asio = boost::asio;
namespace dns = userspace_stack::dns_message;
using upstream::UpstreamRead;

namespace {

using Outcome = common::Result<void, VpnError>;

// The end of one reader task, awaited by the shutdown.
struct ReaderEnd {
  // Set before the notification and read after a waiter has been taken, so an end that falls
  // between the two steps is still seen.
  std::atomic<bool> ended{false};
  common::rt::Notify done;
};

struct UpstreamConnection {
  std::shared_ptr<asio::ip::tcp::socket> socket;  // the reader reads, the resolver writes
  std::shared_ptr<upstream::ReadPacing> pacing;
  common::rt::CancellationToken abort;  // ends the reader
  std::shared_ptr<ReaderEnd> end;
};

// Outlives the HomeDnsResolver that uses it, so the reader can be stopped however the loop ended.
// The channel is kept across reconnects: each reader gets a copy of tx, and the generation tells
// whose reads are whose.
struct UpstreamRecord {
  std::uint64_t generation = 0;
  common::rt::BoundedSender<UpstreamRead> tx;
  common::rt::Receiver<UpstreamRead> rx;
  std::optional<UpstreamConnection> slot;
};

// What a datagram task reports, exactly once per task. The sequence is the generation of the query
// it was started for; a result holding an empty optional means that no answer came.
struct DatagramDone {
  DnsQuestionKey key;
  std::uint64_t sequence = 0;
  common::Result<std::optional<dns::Bytes>, VpnError> result;
};

asio::awaitable<void> run_reader(upstream::ReaderInputs inputs, std::shared_ptr<ReaderEnd> end) {
  try {
    co_await upstream::read_responses(std::move(inputs));
  } catch (...) {
    // An abort of the reader is its end like any other.
  }
  end->ended = true;
  end->done.notify_waiters();
}

// Takes the connection out of the slot, stops its reader and waits for it, then drops whatever
// the reader still queued.
asio::awaitable<void> shutdown(UpstreamRecord& record) {
  if (record.slot) {
    UpstreamConnection connection = std::move(*record.slot);
    // Emptied before the first wait, so the record no longer offers a connection that is being
    // taken down.
    record.slot.reset();
    connection.abort.cancel();
    connection.pacing->close();
    boost::system::error_code ignored;
    connection.socket->cancel(ignored);
    for (;;) {
      auto waiter = connection.end->done.waiter();
      if (connection.end->ended) break;
      try {
        co_await waiter.wait();
      } catch (...) {
        break;
      }
    }
    // Closed only after the wait for the reader, which shares this socket.
    connection.socket->close(ignored);
  }
  // Drained last, because the reader may queue a read right up to its end and the next connection
  // uses the same channel.
  while (record.rx.try_receive()) {
  }
}

IoStep<asio::ip::tcp::socket> connect_step(asio::ip::tcp::endpoint resolver) {
  co_return co_await UserspaceGateway::connect_tcp(resolver);
}

class HomeDnsResolver {
 public:
  HomeDnsResolver(ResolverInputs& inputs, UpstreamRecord& upstream, asio::any_io_executor strand)
      : in_(inputs),
        up_(upstream),
        strand_(std::move(strand)),
        clock_(inputs.authorization.inner()->clock()),
        datagrams_(inputs.cancel.child()),
        datagram_(common::rt::unbounded_channel<DatagramDone>()) {}
  ~HomeDnsResolver() { datagrams_.cancel(); }

  asio::awaitable<Outcome> run() {
    for (;;) {
      // Checked before sleeping: once the input has ended and the last entry is taken, no further
      // event is needed to finish.
      if (input_ended_ && table_.empty()) co_return Outcome();
      const auto earliest = table_.earliest_deadline();
      auto woke = co_await admission::home_authorization::run_while_valid<void>(in_.authorization, woken(earliest));
      if (!woke) co_return woke;
      if (in_.cancel.is_cancelled()) co_return std::unexpected(forwarding_cancelled());
      // The arms in their fixed order.
      if (earliest && !(clock_->now() < *earliest)) {
        if (auto ended = co_await deadline_passed(); !ended) co_return ended;
        continue;
      }
      if (up_.slot) {
        if (auto read = up_.rx.try_receive()) {
          if (auto ended = co_await upstream_read(std::move(*read)); !ended) co_return ended;
          continue;
        }
      }
      if (in_flight_ > 0) {
        if (auto done = datagram_.second.try_receive()) {
          // Counted down for stale results too, since an aborted task still reports. The count
          // thus matches the reports still to come, and woken listens for them only while it is
          // above zero.
          --in_flight_;
          if (auto ended = co_await datagram_done(std::move(*done)); !ended) co_return ended;
          continue;
        }
      }
      if (!input_ended_) {
        if (auto query = in_.queries.try_receive()) {
          if (auto ended = co_await query_arrived(std::move(*query)); !ended) co_return ended;
        } else if (in_.queries.drained()) {
          input_ended_ = true;
        }
      }
    }
  }

 private:
  // A wake-up at the first of the waits that take nothing; the loop then looks at its sources in
  // its own fixed order.
  asio::awaitable<Outcome> woken(std::optional<Instant> earliest) {
    namespace arm = common::rt::arm;
    auto due = earliest ? std::optional(arm::timer(*clock_, *earliest)) : std::nullopt;
    auto upstream = up_.slot ? std::optional(arm::ready(up_.rx)) : std::nullopt;
    auto datagram = in_flight_ > 0 ? std::optional(arm::ready(datagram_.second)) : std::nullopt;
    auto query = !input_ended_ ? std::optional(arm::ready(in_.queries)) : std::nullopt;
    // The result of the race is discarded: run checks cancellation and each source itself, so a
    // wake-up carries no information that could be lost.
    auto raced = common::rt::first_of(common::rt::Race::Fixed, arm::cancelled(in_.cancel), arm::optional(std::move(due)),
                                      arm::optional(std::move(upstream)), arm::optional(std::move(datagram)),
                                      arm::optional(std::move(query)));
    (void)co_await std::move(raced);
    co_return Outcome();
  }

  // Also cancels the entry's datagram task, if it has one. Used when an entry leaves the table for
  // a reason other than that task's own result.
  std::optional<PendingEntry> take(const DnsQuestionKey& key) {
    auto entry = table_.take(key);
    if (entry && entry->abort) entry->abort->cancel();
    return entry;
  }

  asio::awaitable<Outcome> send_response(HomeDnsTcpResponse response) {
    // A closed response channel becomes a State error, which ends the connection because no answer
    // can reach the device any more.
    auto send = send_or(in_.responses, response, VpnError::state("Home DNS response consumer closed"));
    co_return co_await guarded_wait<void>(in_.authorization, in_.cancel, std::move(send));
  }

  asio::awaitable<Outcome> fail_query(PendingEntry entry, std::uint8_t failure) {
    if (in_.observer) {
      // Before the SERVFAIL reaches the device: its answer is then no longer paired.
      if (auto key = dns::question_key(*entry.query, false)) in_.observer->record_failure(*key, failure);
    }
    auto servfail = dns::servfail_response(*entry.query);
    if (!servfail) co_return std::unexpected(std::move(servfail.error()));
    HomeDnsTcpResponse response{std::move(entry), std::move(*servfail)};
    co_return co_await send_response(std::move(response));
  }

  // Sends a valid answer, or turns the error into a SERVFAIL if failure_class knows it. An answer
  // that fails validation is handled as the validation error. An error without a class is returned
  // and ends the whole connection.
  asio::awaitable<Outcome> deliver(PendingEntry entry, common::Result<dns::Bytes, VpnError> result) {
    if (result) {
      auto valid = dns::validate_response(*entry.query, *result);
      if (valid) {
        // Named, not a temporary of the awaited call: g++ 12 ends such temporaries too early.
        HomeDnsTcpResponse response{std::move(entry), std::move(*result)};
        co_return co_await send_response(std::move(response));
      }
      result = std::unexpected(std::move(valid.error()));
    }
    const auto failure = failure_class(result.error());
    if (!failure) co_return std::unexpected(std::move(result.error()));
    co_return co_await fail_query(std::move(entry), *failure);
  }

  asio::awaitable<Outcome> query_arrived(HomeDnsTcpQuery query) {
    auto added = table_.register_query(std::move(query), clock_->now());
    // A refused query ends the connection instead of getting a SERVFAIL, as registration has
    // already dropped it.
    if (!added) co_return std::unexpected(std::move(added.error()));
    // Local address questions take the datagram path even when the upstream is set to TCP.
    if (dns::local_address_question(*added->query) || in_.upstream.datagram) {
      start_datagram(*added);
      co_return Outcome();
    }
    // Marked before connecting and writing, so that if either fails upstream_failed finds this
    // query and answers it as well.
    table_.mark_upstream(added->key);
    if (auto sent = co_await send_upstream(*added->query); !sent) co_return co_await upstream_failed(sent.error());
    co_return Outcome();
  }

  void start_datagram(const Registered& added) {
    std::optional<asio::ip::udp::endpoint> resolver;
    // Only the first resolver is used here, unlike connect, which tries them in turn. With none
    // configured the task still runs and is passed an empty endpoint.
    if (!in_.upstream.resolvers.empty()) {
      const auto& first = in_.upstream.resolvers.front();
      resolver = asio::ip::udp::endpoint(first.address(), first.port());
    }
    auto abort = datagrams_.child();
    // The entry was registered just before with no wait in between, so find cannot return null.
    table_.find(added.key)->abort = abort;
    ++in_flight_;
    // Captures nothing and takes everything by value: the task is detached and may outlive both
    // the resolver and the table entry.
    auto body = [](std::optional<asio::ip::udp::endpoint> resolver, QueryBytes query, HomeAuthorization authorization,
                   std::shared_ptr<const home_mdns::HomeMdns> mdns, common::rt::CancellationToken abort,
                   common::rt::UnboundedSender<DatagramDone> done, DnsQuestionKey key,
                   std::uint64_t sequence) -> asio::awaitable<void> {
      DatagramDone outcome{.key = key, .sequence = sequence, .result = std::unexpected(forwarding_cancelled())};
      try {
        outcome.result = co_await resolve_datagram(resolver, *query, std::move(authorization), mdns.get(), abort);
      } catch (...) {
        // An aborted resolution's outcome is dropped by its generation.
      }
      (void)done.send(std::move(outcome));
    };
    asio::co_spawn(strand_,
                   body(resolver, added.query, in_.authorization, in_.mdns, std::move(abort), datagram_.first, added.key,
                        added.generation),
                   asio::detached);
  }

  asio::awaitable<Outcome> connect() {
    if (in_.upstream.resolvers.empty()) co_return std::unexpected(VpnError::state("Home DNS has no configured resolver"));
    std::optional<VpnError> last;
    for (const auto& resolver : in_.upstream.resolvers) {
      // Each resolver gets a full timeout of its own, so with three that do not respond the
      // attempt can last three times kHomeDnsIoTimeout. The loop serves nothing else meanwhile.
      const Instant deadline = clock_->now() + kHomeDnsIoTimeout;
      auto socket = co_await guarded_until<asio::ip::tcp::socket>(in_.authorization, in_.cancel, deadline,
                                                                   connect_step(resolver));
      if (!socket) {
        last = std::move(socket.error());
        continue;
      }
      if (up_.generation == std::numeric_limits<std::uint64_t>::max()) {
        co_return std::unexpected(VpnError::state("Home DNS upstream generation exhausted"));
      }
      // The first connection is number 1. The reader stamps its reads with this number, and
      // upstream_read drops those with another.
      ++up_.generation;
      UpstreamConnection connection{.socket = std::make_shared<asio::ip::tcp::socket>(std::move(*socket)),
                                    .pacing = std::make_shared<upstream::ReadPacing>(),
                                    .abort = in_.cancel.child(),
                                    .end = std::make_shared<ReaderEnd>()};
      asio::co_spawn(strand_,
                     run_reader({.authorization = in_.authorization,
                                 .generation = up_.generation,
                                 .socket = connection.socket,
                                 .cancel = connection.abort,
                                 .pacing = connection.pacing,
                                 .responses = up_.tx},
                                connection.end),
                     asio::detached);
      up_.slot = std::move(connection);
      co_return Outcome();
    }
    // Holds a value here: the list is not empty, and each pass either returns or stores its error.
    co_return std::unexpected(std::move(*last));
  }

  asio::awaitable<Outcome> send_upstream(const std::vector<std::uint8_t>& query) {
    if (!up_.slot) {
      if (auto connected = co_await connect(); !connected) co_return connected;
    }
    if (!up_.slot) co_return std::unexpected(VpnError::state("Home DNS upstream connection is unavailable"));
    auto connection = *up_.slot;  // the shared handles, kept through the write
    // The pacing hears of the query before its first byte is written, hence before an answer to it
    // can arrive.
    connection.pacing->admit();
    co_return co_await write_frame(*connection.socket, query, in_.authorization, in_.cancel);
  }

  // Shuts the connection down and fails every query sent on it, lower ID first; the next query
  // routed upstream connects again.
  asio::awaitable<Outcome> upstream_failed(const VpnError& error, std::optional<std::uint8_t> forced = std::nullopt) {
    // An error without a class counts as a transport failure here, whereas deliver would end the
    // connection for it.
    const std::uint8_t failure = forced ? *forced : failure_class(error).value_or(dns::kFailureTransport);
    // The reader is stopped before the first SERVFAIL goes out, so the old connection cannot
    // produce an answer for a query already failed.
    co_await shutdown(up_);
    while (auto key = table_.first_upstream()) {
      auto entry = take(*key);
      if (auto failed = co_await fail_query(std::move(*entry), failure); !failed) co_return failed;
    }
    co_return Outcome();
  }

  asio::awaitable<Outcome> upstream_read(UpstreamRead read) {
    if (read.generation != up_.generation) co_return Outcome();  // of a connection since replaced
    if (std::holds_alternative<upstream::EndOfStream>(read.outcome)) {
      const auto closed = VpnError::state("Home DNS upstream closed");
      co_return co_await upstream_failed(closed, dns::kFailureTransport);
    }
    if (auto* error = std::get_if<VpnError>(&read.outcome)) co_return co_await upstream_failed(*error);
    auto& frame = std::get<upstream::Frame>(read.outcome);
    auto key = dns::question_key(frame, true);
    // A frame counts only for a query that was sent upstream; one that matches a datagram query is
    // treated as unmatched.
    PendingEntry* entry = key && table_.is_upstream(*key) ? table_.find(*key) : nullptr;
    // Validated while the entry is still in the table, so a bad frame leaves the query waiting for
    // its real answer or its deadline.
    if (!entry || !dns::validate_response(*entry->query, frame)) {
      // Counts unmatched frames in a row, since a matching one resets it; a reconnect does not.
      // With a limit of n, n frames are passed over and the next ends the connection.
      if (++unmatched_ > kUnmatchedResponseLimit) {
        co_return std::unexpected(VpnError::protocol("Home DNS unmatched upstream response limit reached"));
      }
      if (table_.has_upstream()) up_.slot->pacing->admit();
      up_.slot->pacing->resume.notify_one();
      co_return Outcome();
    }
    unmatched_ = 0;
    auto pacing = up_.slot->pacing;
    auto taken = take(*key);
    common::Result<dns::Bytes, VpnError> result = std::move(frame);
    auto delivered = co_await deliver(std::move(*taken), std::move(result));
    if (!delivered) co_return delivered;
    // Signalled only once the answer has been handed to the device side, so a slow device also
    // holds back the upstream reader.
    pacing->resume.notify_one();
    co_return Outcome();
  }

  asio::awaitable<Outcome> datagram_done(DatagramDone done) {
    PendingEntry* entry = table_.find(done.key);
    // The same question may have been asked again since. If generation 7 timed out and its repeat
    // is 8, a late result with sequence 7 finds entry 8 and must not answer it.
    if (!entry || entry->generation != done.sequence) co_return Outcome();
    // Taken straight from the table: the task has already reported, so there is nothing left to
    // cancel.
    auto taken = table_.take(done.key);
    // Stays in place when the task reports no answer, and then gives the device a timeout
    // SERVFAIL.
    common::Result<dns::Bytes, VpnError> result = std::unexpected(VpnError::connection_timeout("Home DNS datagram resolver"));
    if (!done.result) {
      result = std::unexpected(std::move(done.result.error()));
    } else if (*done.result) {
      result = std::move(**done.result);
    }
    co_return co_await deliver(std::move(*taken), std::move(result));
  }

  asio::awaitable<Outcome> deadline_passed() {
    auto key = table_.earliest();
    if (!key) co_return Outcome();
    const auto timeout = resolver_timeout();
    // One overdue upstream query takes the connection down and fails the others sent on it, even
    // those not yet due. An overdue datagram query fails alone.
    if (table_.is_upstream(*key)) co_return co_await upstream_failed(timeout);
    auto entry = take(*key);
    common::Result<dns::Bytes, VpnError> result = std::unexpected(timeout);
    co_return co_await deliver(std::move(*entry), std::move(result));
  }

  ResolverInputs& in_;
  UpstreamRecord& up_;
  asio::any_io_executor strand_;
  std::shared_ptr<common::rt::Clock> clock_;
  PendingQueryTable table_;
  std::uint64_t unmatched_ = 0;
  bool input_ended_ = false;
  std::size_t in_flight_ = 0;
  common::rt::CancellationToken datagrams_;
  std::pair<common::rt::UnboundedSender<DatagramDone>, common::rt::Receiver<DatagramDone>> datagram_;
};

}  // namespace

// Gives the DNS failure class of an error, or nothing for kinds such as State that do not describe
// a failed resolution.
std::optional<std::uint8_t> failure_class(const VpnError& error) {
  switch (error.kind()) {
    case VpnError::Kind::ConnectionTimeout:
      return dns::kFailureTimeout;
    case VpnError::Kind::Io:
      return dns::kFailureTransport;
    case VpnError::Kind::Protocol:
      return dns::kFailureProtocol;
    default:
      return std::nullopt;
  }
}

asio::awaitable<common::Result<void, VpnError>> serve_connection(ResolverInputs inputs) {
  auto strand = co_await asio::this_coro::executor;
  // Room for one read, so a reader cannot pile up frames while the loop is busy with another
  // event.
  auto [tx, rx] = common::rt::bounded_channel<UpstreamRead>(1);
  UpstreamRecord upstream{.generation = 0, .tx = std::move(tx), .rx = std::move(rx), .slot = std::nullopt};
  Outcome ended;
  {
    HomeDnsResolver resolver(inputs, upstream, strand);
    ended = co_await resolver.run();
  }
  inputs.queries.close();
  co_await shutdown(upstream);
  co_return ended;
}

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
