// The proof-of-work producer: turns a pending packet into a signed envelope carrying its mined
// proof. Mining never runs on an async worker: a request waits for one of the process's four
// mining permits (first come, first served), then the whole job (mining, then signing) runs on
// the runtime's blocking pool with the permit. A request that goes away, or whose packet's signed
// deadline passes, sets the job's abandon flag; the job stops before its next nonce and keeps its
// permit until it has stopped.
//
//   auto envelope = co_await producer::produce_proof(
//       {.packet = std::move(record), .signer = key, .command = 36}, {.runtime = &runtime});
//   if (!envelope) fail(envelope.error().text());   // "proof-of-work packet packaging failed: ..."
//
// Include only where it is awaited: it pulls in Asio.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "common/rt/runtime.h"
#include "common/rt/semaphore.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/metrics/send_phase_metrics.h"
#include "relay_lib/pow/policy.h"
#include "relay_lib/schema/block_record.h"
#include "relay_lib/signed_timestamp.h"

namespace relay_lib::pow::producer {

struct PowProducerError {
  enum class Kind : std::uint8_t { CapacityExhausted, BudgetClosed, Worker, Packaging };
  Kind kind;
  std::string detail{};  // Worker: the task failure; Packaging: the packaging error
  std::string text() const;
  std::string debug() const;
  // Only Worker reports a cause: its task failure.
  std::optional<std::string> source() const;
};

using Envelope = std::vector<std::uint8_t>;
using Result = common::Result<Envelope, PowProducerError>;

inline constexpr std::size_t kMiningPermits = 4;

// The process's mining permits: 4, created on first use, never closed. Every producer of the
// process draws from them.
common::rt::Semaphore& mining_permits();
// The relay client's name for the same permits.
inline common::rt::Semaphore& work_permits() { return mining_permits(); }

// Shared by a request and its job; set, it stops the job before its next nonce.
using AbandonFlag = std::shared_ptr<std::atomic<bool>>;
void set_abandon_flag(const AbandonFlag& flag);

struct ProofRequest {
  schema::block_record::BlockRecord packet;  // mined in place; its timestamp sets the deadline
  // The recipient's identity text, written as the envelope's `target` unless the packet is routed.
  std::optional<std::string> target{};
  std::optional<std::uint32_t> ttl{};
  std::shared_ptr<const crypto::asymmetric::LocalSigningKey> signer{};
  std::optional<std::uint16_t> command{};
};

struct ProducerContext {
  common::rt::Runtime* runtime = nullptr;  // its blocking pool runs the jobs
  common::rt::Semaphore* permits = nullptr;  // null: mining_permits()
  metrics::SendPhaseMetrics* metrics = nullptr;  // null: the process's registry
  std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();  // the deadline's clock
  signed_timestamp::WallClock wall = signed_timestamp::Clocks{}.wall;
};

// The job on the blocking thread: mining with its difficulty checks and the host's mining limit
// (timed for command 1, whose duration in milliseconds becomes one sample of the metrics), then
// the signed envelope. Every failure is `Packaging` with its text.
[[nodiscard]] Result run_mining_job(ProofRequest& request, const std::atomic<bool>& abandon,
                                    metrics::SendPhaseMetrics& metrics);

// The request. Its deadline is the packet's signed expiry: a timestamp already stale fails at
// once with `Packaging` and the expiry's text, and once the deadline passes, waiting for a permit
// or for the job, it fails with `Packaging` "proof-of-work mining was abandoned". A closed permit
// pool gives `BudgetClosed`, a job that failed abruptly or was dropped unrun `Worker`.
boost::asio::awaitable<Result> produce_proof(ProofRequest request, ProducerContext context);

}  // namespace relay_lib::pow::producer
