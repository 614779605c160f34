// The DNS observer of one Home DNS-over-TCP connection: it watches the two byte streams of the
// connection (the device's framed queries, the framed answers sent back), pairs each answer with
// its query by question key and records the outcome in the device's authorization, which the Home
// admission answers read back (`DnsObserver::latest`).
//
//   auto observer = DnsObserver::create(executor, budget, share, authorization, connection);  // or null
//   observer->observe_query(bytes_from_device);      // any chunking, in stream order
//   observer->match_response(bytes_to_device);
//   observer->record_failure(key, 0);                // a SERVFAIL the host made itself (timeout)
//   co_await observer->finish();                     // at the connection's end
//
// Observation is best effort: a query the observer cannot take (a malformed message, 16 exchanges
// in progress, a repeated question) is served as usual, only not observed; a full report channel
// (32 reports waiting) shuts the observer down instead of holding the connection back. It logs
// nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/cancellation.h"
#include "common/rt/channel.h"
#include "common/rt/clock.h"
#include "common/rt/notify.h"
#include "mesh_vpn/admission/home_authorization.h"
#include "mesh_vpn/error.h"
#include "mesh_vpn/userspace_gateway/home_budget.h"
#include "mesh_vpn/userspace_gateway/home_dns.h"

namespace mesh_vpn::userspace_gateway::home_forwarder::dns_observer {

using Instant = common::rt::Clock::Instant;
using home_dns::DnsQuestionKey;

inline constexpr std::size_t kExchangeLimit = 16;
inline constexpr std::size_t kReportCapacity = 32;
inline constexpr std::chrono::seconds kObservedQueryTimeout{5};

// What the observer keeps of one observed query until its answer or its deadline.
struct ObservedQuery {
  admission::home_authorization::HomeAuthorization authorization;
  std::uint64_t ordinal = 0;
  home_dns::HomeDnsTransport transport = home_dns::HomeDnsTransport::UdpAndTcp;
  home_budget::HomeFlowReservation reservation;  // the observed-query share
};

struct KeyOrder {
  bool operator()(const DnsQuestionKey& a, const DnsQuestionKey& b) const {
    return std::tie(a.digest, a.id, a.opcode_bits) < std::tie(b.digest, b.id, b.opcode_bits);
  }
};

// The exchanges in progress: at most 16 keys, pending (waiting for an answer) or repeated (asked
// again while pending: its answers cannot be told apart and are never recorded). Deadlines fall
// due in the order the keys entered; a record whose key left is dead and skipped. Ordered maps:
// no device can steer their layout.
class DnsExchangeTable {
 public:
  enum class Track { Tracked, Repeated, Ignored };

  Track track(const DnsQuestionKey& key, ObservedQuery query, Instant deadline);
  // The pending query of `key` (it leaves the table); nothing for a repeated or unknown key.
  std::optional<ObservedQuery> take(const DnsQuestionKey& key);
  // Every entry due at `now`, in queue order; the pending ones' queries are returned, repeated
  // keys are forgotten.
  std::vector<ObservedQuery> expire(Instant now);
  // The first live deadline (dead records in front are dropped).
  std::optional<Instant> next_deadline();
  void clear();

  std::size_t size() const { return pending_.size() + repeated_.size(); }
  bool is_repeated(const DnsQuestionKey& key) const { return repeated_.contains(key); }
  std::size_t queued_records() const { return queue_.size(); }

 private:
  struct Record {
    Instant deadline{};
    DnsQuestionKey key;
    bool repeated = false;
    bool dead = false;
  };
  struct Pending {
    ObservedQuery query;
    std::uint64_t sequence = 0;
  };
  std::uint64_t append(Record record);
  void mark_dead(std::uint64_t sequence);

  std::deque<Record> queue_;
  std::map<DnsQuestionKey, Pending, KeyOrder> pending_;
  std::map<DnsQuestionKey, std::uint64_t, KeyOrder> repeated_;
  std::uint64_t base_ = 0;
};

// A forwarded query or a received answer (or a failure the host answered with its own SERVFAIL).
struct QueryReport {
  DnsQuestionKey key;
  ObservedQuery query;
  Instant deadline{};
};
struct AnswerReport {
  DnsQuestionKey key;
  std::optional<std::uint16_t> response_code;  // set when a response was received
  std::optional<std::uint8_t> failure;         // the failure class, none for a success
};
using Report = std::variant<QueryReport, AnswerReport>;

// The observer task: pairs reports until either token is cancelled or the channel closes.
boost::asio::awaitable<void> run(common::rt::Receiver<Report> reports, common::rt::CancellationToken observer,
                                 common::rt::CancellationToken authorization, std::shared_ptr<common::rt::Clock> clock);

class DnsObserver : public std::enable_shared_from_this<DnsObserver> {
 public:
  // Reserves the device's observer share and starts the task; nothing when the share is refused.
  static std::shared_ptr<DnsObserver> create(boost::asio::any_io_executor executor,
                                             std::shared_ptr<home_budget::HomeBudget> budget,
                                             std::shared_ptr<home_budget::HomeDeviceShare> share,
                                             admission::home_authorization::HomeAuthorization authorization,
                                             const common::rt::CancellationToken& connection);
  // The device's recorded observation with its age, or nothing.
  static common::Result<std::optional<home_dns::HomeDnsObservation>, VpnError> latest(
      const admission::home_authorization::HomeAuthorization& authorization);

  void observe_query(std::span<const std::uint8_t> bytes);
  void match_response(std::span<const std::uint8_t> bytes);
  // An observed query the host failed itself (failure class 0 to 2).
  void record_failure(const DnsQuestionKey& key, std::uint8_t failure);
  // Hands a report to the task without waiting; a full or closed channel shuts the observer down.
  bool submit(Report report);
  // Closes the report channel and waits for the task's end.
  boost::asio::awaitable<void> finish();

  bool shut_down() const { return token_.is_cancelled(); }
  const common::rt::CancellationToken& token() const { return token_; }

  // Private: made by create().
  struct Parts;
  explicit DnsObserver(Parts parts);

 private:
  struct Stream {
    std::mutex mutex;
    std::vector<std::uint8_t> buffer;  // prefix and message
    std::size_t fill = 0;
    std::optional<std::size_t> expected;
  };
  void reassemble(Stream& stream, std::span<const std::uint8_t> bytes, bool queries);
  bool handle_query(std::span<const std::uint8_t> message);
  bool handle_response(std::span<const std::uint8_t> message);
  void shut_down_now();

  admission::home_authorization::HomeAuthorization authorization_;
  std::shared_ptr<home_budget::HomeBudget> budget_;
  std::shared_ptr<home_budget::HomeDeviceShare> share_;
  home_budget::HomeFlowReservation reservation_;
  common::rt::CancellationToken token_;
  std::mutex sender_mutex_;
  std::optional<common::rt::BoundedSender<Report>> sender_;
  struct TaskEnd {
    std::atomic<bool> ended{false};
    common::rt::Notify done;
  };
  std::shared_ptr<TaskEnd> end_;
  Stream queries_;
  Stream answers_;
};

}  // namespace mesh_vpn::userspace_gateway::home_forwarder::dns_observer
