// The DNS observer of a Home DNS-over-TCP connection: its exchange table, the recording rules of
// the device's authorization, and the task fed with the two byte streams as they pass.
#include "mesh_vpn/userspace_gateway/home_forwarder/dns_observer.h"

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/test_clock.h"
#include "mesh_vpn_runtime/userspace_gateway/home_dns_fixture.h"

namespace mesh_vpn::userspace_gateway::home_forwarder::dns_observer {
namespace {

using namespace std::chrono_literals;
using home_dns::HomeDnsObservation;
using home_dns::HomeDnsOutcome;
using home_dns::HomeDnsTransport;
namespace asio = boost::asio;
namespace dns = userspace_stack::dns_message;

std::shared_ptr<home_budget::HomeBudget> budget() {
  return *home_budget::HomeBudget::plan(513, 149'120, std::uint64_t{8} << 30);
}

// The key comes from the same name and ID that Observed::exchange puts on the wire, so key_of(5)
// stands for the query for host5.example with ID 5. Table tests and task tests can therefore name
// an exchange by its number alone.
DnsQuestionKey key_of(std::uint16_t id) {
  return *dns::question_key(home_dns_fixture::query("host" + std::to_string(id) + ".example", id), false);
}

// The answer to `query` with `rcode` and no records.
dns::Bytes answer(dns::Bytes query, std::uint8_t rcode) {
  // QR and RD are set here and RA with the RCODE in the next byte: SERVFAIL (2) gives 0x81 0x82.
  // The ID and question stay as they were, because they are what pairs the answer with its query.
  // An rcode above 15 would spill into the flag bits.
  query[2] = 0x81;
  query[3] = static_cast<std::uint8_t>(0x80 | rcode);
  return query;
}

// Puts the two-byte big-endian length of DNS over TCP before the message: 300 bytes get the prefix
// 0x01 0x2C. A message over 65,535 bytes would get a truncated length.
dns::Bytes framed(const dns::Bytes& message) {
  dns::Bytes out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// Members are initialised in declaration order, and t0 reads the device's clock, so the device has
// to stay above it. The table is handed its instants as arguments, which lets these tests expire
// entries without moving a clock.
struct Table {
  home_dns_fixture::Device device;
  std::shared_ptr<home_budget::HomeBudget> budget_ = budget();
  std::shared_ptr<home_budget::HomeDeviceShare> share = std::make_shared<home_budget::HomeDeviceShare>();
  DnsExchangeTable table;
  Instant t0 = device.clock->now();

  ObservedQuery query(std::uint64_t ordinal) {
    return ObservedQuery{.authorization = device.handle,
                         .ordinal = ordinal,
                         .transport = HomeDnsTransport::UdpAndTcp,
                         .reservation = *home_budget::HomeBudget::reserve_flow(
                             budget_, home_budget::HomeReservationKind::ObservedDnsQuery, share, 0)};
  }
  // The one number serves as DNS ID, host name and ordinal, so the ordinal of an expired query
  // tells which key it was tracked under.
  DnsExchangeTable::Track track(std::uint16_t id, Instant deadline) { return table.track(key_of(id), query(id), deadline); }
};

TEST(DnsExchangeTable, HoldsSixteenKeysAndSetsRepeatedQuestionsAside) {
  Table t;
  for (std::uint16_t id = 1; id <= 16; ++id) EXPECT_EQ(t.track(id, t.t0 + 5s), DnsExchangeTable::Track::Tracked);
  EXPECT_EQ(t.track(17, t.t0 + 5s), DnsExchangeTable::Track::Ignored);
  // Taking key 1 leaves 15 entries, and tracking 17 below brings the table back to its limit of
  // 16.
  ASSERT_TRUE(t.table.take(key_of(1)));
  EXPECT_EQ(t.track(17, t.t0 + 5s), DnsExchangeTable::Track::Tracked) << "room once one left";

  // A repeat while pending: neither answer is paired, a third ask is ignored, and only its
  // deadline forgets it.
  EXPECT_EQ(t.track(2, t.t0 + 6s), DnsExchangeTable::Track::Repeated);
  // The take finds nothing to pair, yet the key keeps its place: the size stays 16 below.
  EXPECT_FALSE(t.table.take(key_of(2)));
  // The ignored third ask must not move the deadline either: the key still falls due at 6 s
  // further down, not at 7 s.
  EXPECT_EQ(t.track(2, t.t0 + 7s), DnsExchangeTable::Track::Ignored);
  EXPECT_EQ(t.table.size(), 16u);
  EXPECT_EQ(t.track(18, t.t0 + 5s), DnsExchangeTable::Track::Ignored) << "a repeated key still counts";

  // Due at 5 s: the 15 pending ones (3 to 16, then 17), in queue order; the repeated key at 6 s.
  auto expired = t.table.expire(t.t0 + 5s);
  // Keys 3 to 16 are 14 entries and key 17 is the fifteenth. Key 2 was first due at 5 s as well,
  // but its repeat moved it to 6 s.
  ASSERT_EQ(expired.size(), 15u);
  EXPECT_EQ(expired.front().ordinal, 3u);
  EXPECT_EQ(expired.back().ordinal, 17u);
  EXPECT_EQ(t.table.next_deadline(), t.t0 + 6s);
  // A repeated key leaves without being returned, so a caller that records a timeout for each
  // expired query records none for it. The size below shows that it is gone all the same.
  EXPECT_TRUE(t.table.expire(t.t0 + 6s).empty());
  EXPECT_EQ(t.table.size(), 0u);
  EXPECT_FALSE(t.table.next_deadline());
}

// Taking an entry leaves its deadline record in the queue, and compaction later drops such dead
// records. The test checks that the live and the repeated entries are still found by key, and by
// deadline, after that.
TEST(DnsExchangeTable, CompactionKeepsLiveEntriesReachable) {
  Table t;
  // 31 queries taken at once, one left pending in the middle, a repeated one last.
  for (std::uint16_t id = 1; id <= 31; ++id) {
    ASSERT_EQ(t.track(id, t.t0 + std::chrono::seconds(id)), DnsExchangeTable::Track::Tracked);
    // Taking 29 of the 31 at once keeps the table far below its 16 entries, so that only the queue
    // of records grows.
    if (id != 10 && id != 31) {
      ASSERT_TRUE(t.table.take(key_of(id)));
    }
  }
  ASSERT_EQ(t.track(31, t.t0 + 40s), DnsExchangeTable::Track::Repeated);  // the 32nd record
  // 31 first asks and one repeat make 32 records, although only keys 10 and 31 are still in the
  // table.
  EXPECT_EQ(t.table.queued_records(), 32u);
  ASSERT_EQ(t.track(40, t.t0 + 50s), DnsExchangeTable::Track::Tracked);  // compacts first
  // What remains is key 10 at 10 s, key 31 at its repeated deadline of 40 s, and the new key 40 at
  // 50 s. The older 31 s record of key 31 went with the dead ones.
  EXPECT_EQ(t.table.queued_records(), 3u);
  EXPECT_EQ(t.table.next_deadline(), t.t0 + 10s);
  auto ten = t.table.take(key_of(10));
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->ordinal, 10u);
  // The mark of a repeated question survives compaction; otherwise this take would hand out a
  // query whose answers cannot be told apart.
  EXPECT_FALSE(t.table.take(key_of(31)));
  EXPECT_EQ(t.table.next_deadline(), t.t0 + 40s) << "the taken entry's record is dead";
  ASSERT_TRUE(t.table.take(key_of(40)));
  EXPECT_TRUE(t.table.expire(t.t0 + 40s).empty());
  EXPECT_EQ(t.table.size(), 0u);
}

// The recording rules of the device's authorization, read back as the admission answers do.
TEST(DnsObservationRecording, OutcomesOrdinalsAndTheFailurePin) {
  auto clock = std::make_shared<support::TestClock>();
  home_dns_fixture::Device device(clock);
  const auto& a = device.handle;
  // The result has two levels: the outer one fails when the authorization gives no reading, the
  // inner one is empty while nothing is recorded.
  auto none = DnsObserver::latest(a);
  EXPECT_TRUE(none && !*none) << "nothing recorded yet";

  // An empty code means that no response came, and an empty failure that the query counts as
  // answered. The table pins which pairs go together: NXDOMAIN is an answer and not a failure,
  // SERVFAIL goes with class 3, and a timeout is class 0 without a code.
  struct Case {
    const char* name;
    std::optional<std::uint16_t> code;
    std::optional<std::uint8_t> failure;
    bool consistent;
  };
  const Case cases[] = {
      {"NOERROR", 0, std::nullopt, true},      {"SERVFAIL", 2, 3, true},
      {"NXDOMAIN answered", 3, std::nullopt, true}, {"NXDOMAIN failed", 3, 3, false},
      {"NOERROR failed", 0, 3, false},         {"timeout", std::nullopt, 0, true},
      {"no response, no failure", std::nullopt, std::nullopt, false},
      {"no response, class 3", std::nullopt, 3, false}, {"code 4096", 4096, 3, false},
  };
  std::uint64_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ordinal is drawn just before its recording, not for all cases up front. A failure holds
    // off answers to queries numbered before it was recorded, so ordinals drawn early would let
    // the SERVFAIL hide the NXDOMAIN answer after it.
    auto ordinal = a.next_dns_ordinal();
    ASSERT_TRUE(ordinal);
    auto recorded = a.record_dns_observation(*ordinal, HomeDnsTransport::UdpAndTcp, c.code, c.failure);
    ASSERT_EQ(recorded.has_value(), c.consistent);
    if (!c.consistent) {
      EXPECT_EQ(recorded.error().detail(), "Home DNS observation is inconsistent");
      continue;
    }
    auto latest = DnsObserver::latest(a);
    ASSERT_TRUE(latest && *latest);
    // Refused recordings use up an ordinal but no sequence number: the timeout is the sixth case,
    // with ordinal 6, and gets sequence 4.
    EXPECT_EQ((*latest)->sequence, ++sequence);
    EXPECT_EQ((*latest)->query_ordinal, *ordinal);
    EXPECT_EQ((*latest)->response_code, c.code);
    EXPECT_EQ((*latest)->failure, c.failure);
    EXPECT_EQ((*latest)->outcome, c.failure ? HomeDnsOutcome::Failed : HomeDnsOutcome::Answered);
  }

  // A timeout of the query at ordinal 10, recorded while the counter stands at 12: an answer to 11
  // (in flight then) leaves it, one to 13 replaces it; an older ordinal never goes back.
  home_dns_fixture::Device fresh(clock);
  const auto& b = fresh.handle;
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(b.next_dns_ordinal());
  ASSERT_TRUE(b.record_dns_observation(10, HomeDnsTransport::UdpAndTcp, std::nullopt, 0));
  // Time passes before the answer to 11, so the age read below shows whose record was kept: 1 s
  // and 500,000,000 ns belong to the timeout, while a replaced record would have age zero.
  clock->advance(1500ms);
  ASSERT_TRUE(b.record_dns_observation(11, HomeDnsTransport::UdpAndTcp, 0, std::nullopt));
  auto kept = DnsObserver::latest(b);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->query_ordinal, 10u);
  EXPECT_EQ((*kept)->age_seconds, 1u);
  EXPECT_EQ((*kept)->age_nanos, 500'000'000u);
  // 13 is the first ordinal above 12, where the counter stood when the failure was recorded, so
  // its answer is the first that may replace it.
  ASSERT_EQ(b.next_dns_ordinal(), 13u);
  ASSERT_TRUE(b.record_dns_observation(13, HomeDnsTransport::UdpAndTcp, 0, std::nullopt));
  // The call succeeds although the record is not taken over: an outdated ordinal is no error to
  // the caller, even when it reports a failure.
  ASSERT_TRUE(b.record_dns_observation(12, HomeDnsTransport::UdpAndTcp, 2, 3));
  auto replaced = DnsObserver::latest(b);
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ((*replaced)->query_ordinal, 13u);
  EXPECT_EQ((*replaced)->outcome, HomeDnsOutcome::Answered);
  // Four recordings succeeded, but only the timeout of 10 and the answer to 13 became the latest,
  // and only those two were numbered.
  EXPECT_EQ((*replaced)->sequence, 2u);
}

TEST(DnsObservationRecording, CurrentNetworkDnsAndARevokedDeviceGiveNothing) {
  auto grant = home_dns_fixture::grant();
  grant.route_set.dns_kind = HomeDnsPolicy::CurrentNetwork;
  admission::home_authorization::HomeAuthorization current(
      admission::home_authorization::HomeAuthorizationInner::create(grant, {}, true));
  ASSERT_FALSE(current.next_dns_ordinal());
  EXPECT_EQ(current.next_dns_ordinal().error().detail(), "Home DNS observation is not applicable");

  home_dns_fixture::Device device;
  ASSERT_EQ(device.handle.next_dns_ordinal(), 1u);
  asio::io_context io;
  asio::co_spawn(io, device.inner->revoke(), asio::detached);
  // Runs until the revocation has finished, so the checks below see a device that is already
  // revoked.
  io.run();
  EXPECT_FALSE(device.handle.record_dns_observation(1, HomeDnsTransport::UdpAndTcp, 0, std::nullopt));
  // A revoked device gives an error here, not the empty reading of a device without observations.
  EXPECT_FALSE(DnsObserver::latest(device.handle));
}

// An observer on its own thread, on a hand-moved clock.
struct Observed {
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  home_dns_fixture::Device device{clock};
  std::shared_ptr<home_budget::HomeBudget> budget_ = budget();
  std::shared_ptr<home_budget::HomeDeviceShare> share = std::make_shared<home_budget::HomeDeviceShare>();
  common::rt::CancellationToken connection;
  asio::io_context io;
  // Keeps the io_context running while the observer's task has nothing ready to do.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<DnsObserver> observer =
      DnsObserver::create(io.get_executor(), budget_, share, device.handle, connection);
  std::thread thread;

  void start() {
    // The limit of 30 s lets the destructor's join return even when the task never ends.
    thread = std::thread([this] { io.run_for(30s); });
  }
  ~Observed() {
    // The order matters: cancelling the connection asks the observer to end, dropping the guard
    // lets the io_context run out of work, and the join keeps the members alive until the thread
    // has left them.
    connection.cancel();
    work.reset();
    if (thread.joinable()) thread.join();
  }
  // Waits (bounded) until the recorded observation has `sequence`.
  std::optional<HomeDnsObservation> at_sequence(std::uint64_t sequence) {
    // Real time bounds the wait, since the test clock stands still unless a test moves it.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto latest = DnsObserver::latest(device.handle);
      // A later observation satisfies the wait too, as only the latest can be read. Callers
      // therefore check the ordinal or sequence they expect.
      if (latest && *latest && (*latest)->sequence >= sequence) return **latest;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  void exchange(std::uint16_t id, std::uint8_t rcode) {
    // The query goes in before its answer, since an answer is paired only with a query already
    // tracked.
    const auto q = home_dns_fixture::query("host" + std::to_string(id) + ".example", id);
    observer->observe_query(framed(q));
    observer->match_response(framed(answer(q, rcode)));
  }
};

TEST(DnsObserverTask, ReassemblesBothStreamsWhateverTheirChunks) {
  Observed o;
  ASSERT_TRUE(o.observer);
  o.start();
  const auto q1 = home_dns_fixture::query("one.example", 1);
  const auto q2 = home_dns_fixture::query("two.example", 2);
  // Queries: the first prefix split over two chunks and the message byte by byte, then a chunk
  // that ends the first and holds all of the second.
  auto stream = framed(q1);
  const auto second = framed(q2);
  o.observer->observe_query(std::span(stream).first(1));
  // The last three bytes are held back for the next chunk: of a 31-byte stream, bytes 1 to 27 go
  // singly and 28 to 30 open the tail.
  for (std::size_t i = 1; i + 3 < stream.size(); ++i) o.observer->observe_query(std::span(stream).subspan(i, 1));
  auto tail = dns::Bytes(stream.end() - 3, stream.end());
  tail.insert(tail.end(), second.begin(), second.end());
  o.observer->observe_query(tail);
  // Answers: a zero-length frame (skipped), then both answers in one chunk: NOERROR, SERVFAIL.
  auto answers = dns::Bytes{0, 0};
  for (const auto& a : {framed(answer(q1, 0)), framed(answer(q2, 2))}) answers.insert(answers.end(), a.begin(), a.end());
  o.observer->match_response(answers);

  // Sequence 2 is reached only when both answers were paired, so it also shows that the empty
  // frame did not throw off the framing.
  auto last = o.at_sequence(2);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->query_ordinal, 2u);
  EXPECT_EQ(last->outcome, HomeDnsOutcome::Failed);
  EXPECT_EQ(last->failure, 3);
  EXPECT_EQ(last->response_code, 2);
  EXPECT_FALSE(o.observer->shut_down());
}

TEST(DnsObserverTask, SilenceIsATimeoutAndALateAnswerIsIgnored) {
  Observed o;
  o.start();
  o.exchange(1, 0);
  auto answered = o.at_sequence(1);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->failure, std::nullopt) << "NOERROR: class 255";
  EXPECT_EQ(answered->response_code, 0);

  const auto q = home_dns_fixture::query("silent.example", 7);
  const auto deadline = o.clock->now() + kObservedQueryTimeout;
  o.observer->observe_query(framed(q));
  // Time moves only once the task sleeps until this deadline, which shows that the query is
  // already being watched.
  ASSERT_TRUE(o.clock->wait_for_sleeper(deadline));
  o.clock->advance(kObservedQueryTimeout);
  auto timed_out = o.at_sequence(2);
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->query_ordinal, 2u);
  EXPECT_EQ(timed_out->failure, 0);
  EXPECT_EQ(timed_out->response_code, std::nullopt);

  // The late answer, then an exchange that follows it on the same channel: only the latter counts.
  o.observer->match_response(framed(answer(q, 0)));
  // Reports are handled in order, so once this exchange is recorded the late answer has been dealt
  // with as well. That makes the sequence of 3 below proof that it left no record.
  o.exchange(8, 5);
  auto next = o.at_sequence(3);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->query_ordinal, 3u);
  EXPECT_EQ(next->response_code, 5);
  EXPECT_EQ(DnsObserver::latest(o.device.handle)->value().sequence, 3u);
}

TEST(DnsObserverTask, TheSeventeenthPendingQueryAndARepeatedOneAreNotObserved) {
  Observed o;
  o.start();
  std::vector<dns::Bytes> queries;
  for (std::uint16_t id = 1; id <= 17; ++id) {
    queries.push_back(home_dns_fixture::query("host" + std::to_string(id) + ".example", id));
    o.observer->observe_query(framed(queries.back()));
  }
  // Paced so that no more than 32 reports wait at once (more would shut the observer down).
  o.observer->match_response(framed(answer(queries.front(), 0)));
  // So far at most 17 queries and one answer, 18 reports, can wait. Sending all 17 answers at once
  // could make that 34. Sequence 1 shows that the queries ahead of this answer have been handled.
  ASSERT_TRUE(o.at_sequence(1));
  for (std::size_t i = 1; i < queries.size(); ++i) o.observer->match_response(framed(answer(queries[i], 0)));
  // One answer recorded before and 15 of these 16 make 16; the answer to the seventeenth query
  // finds nothing to pair with.
  ASSERT_TRUE(o.at_sequence(16));
  // The same question and ID twice in flight: neither answer is paired.
  const auto twice = home_dns_fixture::query("twice.example", 99);
  o.observer->observe_query(framed(twice));
  o.observer->observe_query(framed(twice));
  o.observer->match_response(framed(answer(twice, 2)));
  o.observer->match_response(framed(answer(twice, 2)));
  o.exchange(100, 0);  // ordinal 20
  auto last = o.at_sequence(17);
  ASSERT_TRUE(last);
  // Queries that are not tracked still use up ordinals: 17 from the loop, 18 and 19 for the
  // repeated question, 20 for the marker.
  EXPECT_EQ(last->query_ordinal, 20u);
  EXPECT_EQ(last->sequence, 17u) << "16 recorded, then the marker: the 17th and the repeats left no trace";
}

TEST(DnsObserverTask, TheThirtyThirdWaitingReportShutsItDownAndFailuresStillRecord) {
  Observed o;  // the task does not run yet: reports wait in the channel
  ASSERT_TRUE(o.observer);
  for (std::uint16_t id = 1; id <= 32; ++id) {
    ASSERT_TRUE(o.observer->submit(AnswerReport{.key = key_of(id), .response_code = 0, .failure = std::nullopt}));
  }
  EXPECT_FALSE(o.observer->shut_down());
  // A query takes a place in the same channel as the answers, so this is the thirty-third report.
  o.observer->observe_query(framed(home_dns_fixture::query("late.example", 33)));
  EXPECT_TRUE(o.observer->shut_down());
  EXPECT_FALSE(o.observer->submit(AnswerReport{.key = key_of(1), .response_code = 0, .failure = std::nullopt}));
  o.observer->match_response(framed(answer(home_dns_fixture::query("late.example", 33), 0)));  // returns at once
  o.start();
  // finish() runs on the observer's io_context, so the thread has to be started first, or get()
  // would wait forever.
  asio::co_spawn(o.io, o.observer->finish(), asio::use_future).get();
  auto none = DnsObserver::latest(o.device.handle);
  // The 32 queued answers belong to queries that were never observed, so none of them yields an
  // observation.
  EXPECT_TRUE(none && !*none);
}

TEST(DnsObserverTask, AFailureTheHostAnsweredItselfKeepsItsClass) {
  Observed o;
  o.start();
  const auto q = home_dns_fixture::query("upstream-closed.example", 5);
  o.observer->observe_query(framed(q));
  // Recording the failure settles the pending query, so the SERVFAIL that follows finds no
  // partner. Were it paired, the observation would show code 2 and class 3 in place of the
  // transport failure.
  o.observer->record_failure(*dns::question_key(q, false), dns::kFailureTransport);
  o.observer->match_response(framed(answer(q, 2)));  // the host's SERVFAIL, already accounted for
  auto last = o.at_sequence(1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->failure, dns::kFailureTransport);
  EXPECT_EQ(last->response_code, std::nullopt);
  o.exchange(6, 0);
  // The exchange came after the SERVFAIL, so ordinal 2 at sequence 2 shows that the SERVFAIL added
  // no observation of its own.
  EXPECT_EQ(o.at_sequence(2)->query_ordinal, 2u);
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_forwarder::dns_observer
