#include "relay_lib/pow/producer.h"

#include <chrono>
#include <exception>

#include "common/kind_table.h"
#include "common/rt/deadline.h"
#include "relay_lib/pow/pow.h"
#include "relay_lib/schema/envelope.h"
#include "relay_lib/schema/wire_envelope.h"

namespace relay_lib::pow::producer {

namespace kind_table = common::kind_table;

namespace {

using ErrorKind = PowProducerError::Kind;
constexpr kind_table::Entry<ErrorKind> kErrorKinds[] = {
    {ErrorKind::CapacityExhausted, "CapacityExhausted", "proof-of-work producer capacity exhausted"},
    {ErrorKind::BudgetClosed, "BudgetClosed", "proof-of-work producer budget closed"},
    {ErrorKind::Worker, "Worker", "proof-of-work producer worker failed: "},
    {ErrorKind::Packaging, "Packaging", "proof-of-work packet packaging failed: "},
};
static_assert(kind_table::complete(kErrorKinds, ErrorKind::Packaging));

}  // namespace

std::string PowProducerError::text() const {
  auto out = kind_table::text(kErrorKinds, kind);
  return kind == ErrorKind::Worker || kind == ErrorKind::Packaging ? out + detail : out;
}

std::string PowProducerError::debug() const {
  if (kind == ErrorKind::Worker || kind == ErrorKind::Packaging)
    return kind_table::name_of_carrying(kErrorKinds, kind, kind_table::quoted(detail));
  return kind_table::name(kErrorKinds, kind);
}

std::optional<std::string> PowProducerError::source() const {
  return kind == ErrorKind::Worker ? std::optional(detail) : std::nullopt;
}

namespace {

const std::string kAbandoned = "proof-of-work mining was abandoned";

std::unexpected<PowProducerError> packaging(std::string text) {
  return std::unexpected(PowProducerError{PowProducerError::Kind::Packaging, std::move(text)});
}
std::unexpected<PowProducerError> worker(std::string text) {
  return std::unexpected(PowProducerError{PowProducerError::Kind::Worker, std::move(text)});
}

// What moves to the blocking thread. Held through a shared pointer, since the pool takes
// copyable jobs; released in the order signer, packet, permit, abandon flag once the job ends.
struct Job {
  ProofRequest request;
  std::optional<common::rt::Semaphore::Permit> permit;
  AbandonFlag abandon;
  metrics::SendPhaseMetrics* metrics;

  Result run() {
    Result result = [&]() -> Result {
      try {
        return run_mining_job(request, *abandon, *metrics);
      } catch (const std::exception& e) {
        return worker(e.what());
      }
    }();
    request.signer.reset();
    request.packet = {};
    permit.reset();
    abandon.reset();
    return result;
  }
};

// Sets the flag unless the request took the job's result: a request dropped while its job mines
// stops the job.
struct AbandonOnExit {
  AbandonFlag flag;
  bool done = false;
  ~AbandonOnExit() {
    if (!done) set_abandon_flag(flag);
  }
};

}  // namespace

common::rt::Semaphore& mining_permits() {
  static common::rt::Semaphore* permits = new common::rt::Semaphore(kMiningPermits);  // outlives every job
  return *permits;
}

void set_abandon_flag(const AbandonFlag& flag) {
  if (flag) flag->store(true);
}

Result run_mining_job(ProofRequest& request, const std::atomic<bool>& abandon, metrics::SendPhaseMetrics& metrics) {
  auto& packet = request.packet;
  if (request.command == 1) {
    auto took = pow::mine_block_timed(packet, abandon);
    if (!took) return packaging(std::move(took.error()));
    metrics.record_sample(std::chrono::duration<double, std::milli>(*took).count());
  } else if (auto ok = pow::mine_block(packet, abandon); !ok) {
    return packaging(std::move(ok.error()));
  }
  std::optional<std::string_view> target;
  if (request.target) target = *request.target;
  auto envelope = schema::envelope::build_signed({.signer = request.signer.get(),
                                                       .mode = schema::envelope::Mode::Mined,
                                                       .record = &packet,
                                                       .target = target,
                                                       .command = request.command,
                                                       .ttl = request.ttl});
  if (!envelope) return packaging(std::move(envelope.error()));
  return std::move(*envelope);
}

boost::asio::awaitable<Result> produce_proof(ProofRequest request, ProducerContext context) {
  auto& clock = *context.clock;
  auto deadline = signed_timestamp::expiry_after(
      static_cast<std::int64_t>(request.packet.timestamp),
      {.monotonic = [&] { return common::Instant(clock.now()); }, .wall = context.wall});
  if (!deadline) co_return packaging(std::move(deadline.error()));
  const auto until = deadline->time_point();
  auto& permits = context.permits ? *context.permits : mining_permits();

  auto permit = co_await common::rt::with_timer(permits.acquire(), clock.sleep_until(until));
  if (!permit) co_return packaging(kAbandoned);
  if (!*permit) co_return std::unexpected(PowProducerError{PowProducerError::Kind::BudgetClosed});

  AbandonOnExit guard{std::make_shared<std::atomic<bool>>(false)};
  auto job = std::make_shared<Job>(Job{.request = std::move(request),
                                       .permit = std::move(**permit),
                                       .abandon = guard.flag,
                                       .metrics = context.metrics ? context.metrics : &metrics::SendPhaseMetrics::global()});
  // Made outside the co_await: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto mining = context.runtime->spawn_blocking([job] { return job->run(); });
  auto finished = co_await common::rt::with_timer(std::move(mining), clock.sleep_until(until));
  if (!finished) co_return packaging(kAbandoned);  // the guard stops the job; it keeps its permit till then
  guard.done = true;
  if (!*finished) co_return worker(std::string(common::rt::oneshot::Dropped::text));
  co_return std::move(**finished);
}

}  // namespace relay_lib::pow::producer
