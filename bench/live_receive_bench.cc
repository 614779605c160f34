// One relay connection's live receive while a peer on it floods costly proofs: an identity joined
// to the test relay over loopback takes a peer's live frames (express proofs, one stream each,
// every 20 ms) first alone and then while a second peer sends 32 packets whose claims cost the
// most a check may (t 32 x m 32,768, most of a second of Argon2 each). Reported: each run's
// latency from the relay's push to the live sink, p50 and p99, and the p99 under the flood against
// 50 ms ("met" or "not met"); how many of the flood's proofs were hashed and how many were
// refused unhashed once stale.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "relay_lib/pow/hashing.h"
#include "vantor_client_lib/network/join_fixture.h"
#include "vantor_client_lib/network/receiver/live_fixture.h"

namespace {

using namespace join_fixture;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr double kTargetMs = 50.0;
constexpr auto kSpacing = std::chrono::milliseconds(20);

// The arrival time of each payload, by its first four bytes (the frame's number).
class TimedSink final : public vantor_client_lib::LiveReceiveSink {
 public:
  bool deliver(vantor_client_lib::ReceivedPayload item) override {
    const auto now = Clock::now();
    if (item.payload.size() < 4) return true;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) n |= static_cast<std::uint32_t>(item.payload[k]) << (8 * k);
    std::lock_guard lock(mutex_);
    arrived_.emplace(n, now);
    return true;
  }
  std::optional<Clock::time_point> arrival(std::uint32_t n) const {
    std::lock_guard lock(mutex_);
    auto it = arrived_.find(n);
    if (it == arrived_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Clock::time_point> arrived_;
};

Bytes numbered(std::uint32_t n) {
  Bytes out(64, 0);
  for (std::size_t k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(n >> (8 * k));
  return out;
}

struct Bench {
  Bench() {
    relay.side = std::make_shared<support::RelayHandshake>(nullptr, cheap_config()->difficulty.client_handshake);
    relay.relay = std::make_unique<support::TestRelay>(
        support::TestRelayOptions{.protocol = "vantorlink-session-batch-v1", .handshake = relay.side});
    id = bench.manager->register_identity(manager_fixture::new_identity(), handler);
    (void)bench.manager->set_live_sink(id, sink, nullptr);
    connected = bench.connect(relay.key());
    honest_session = establish(honest);
    flood_session = establish(flooder);
  }
  std::shared_ptr<live_fixture::sa::LiveSession> establish(live_fixture::Owner& owner) {
    auto entry = bench.manager->identities.get(id).value();
    auto controls = std::make_shared<live_fixture::DirectControls>(owner, entry.peer_sessions, entry.identity->identity());
    auto task = [](std::shared_ptr<live_fixture::ps::PeerSessionManager> m, std::string peer,
                   std::shared_ptr<live_fixture::DirectControls> c) -> boost::asio::awaitable<live_fixture::pa::Result> {
      co_return co_await live_fixture::pa::establish(std::move(m), std::move(peer), *c);
    };
    auto established = bench.run(task(owner.endpoint->manager(), id, controls));
    return established.value_or(nullptr);
  }

  // Sends `count` numbered frames from `first` on, one stream each, `kSpacing` apart; their
  // latencies in milliseconds, sorted (a frame that never came counts as 10 s).
  std::vector<double> send_frames(std::uint32_t first, std::uint32_t count) {
    std::vector<std::pair<std::uint32_t, Clock::time_point>> pushed;
    for (std::uint32_t n = first; n < first + count; ++n) {
      auto packet = live_fixture::direct_send_packet(honest, honest_session, id, numbered(n));
      pushed.emplace_back(n, Clock::now());
      relay.side->push(std::move(packet));
      std::this_thread::sleep_for(kSpacing);
    }
    (void)eventually([&] { return sink->arrival(first + count - 1).has_value(); }, std::chrono::seconds(10));
    std::vector<double> out;
    for (const auto& [n, at] : pushed) {
      auto came = sink->arrival(n);
      out.push_back(came ? std::chrono::duration<double, std::milli>(*came - at).count() : 10'000.0);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  JoinBench bench{{}, cheap_config(), Clock::now()};
  Relay relay;
  std::shared_ptr<Handler> handler = std::make_shared<Handler>();
  std::shared_ptr<TimedSink> sink = std::make_shared<TimedSink>();
  std::string id;
  bool connected = false;
  live_fixture::Owner honest, flooder;
  std::shared_ptr<live_fixture::sa::LiveSession> honest_session, flood_session;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

void BM_LiveFramesBesideACostlyProofFlood(benchmark::State& state) {
  for (auto _ : state) {
    Bench b;
    if (!b.connected || !b.honest_session || !b.flood_session) {
      state.SkipWithError("the bench did not join the test relay");
      return;
    }
    const auto alone = b.send_frames(0, 100);

    const std::uint64_t hashed_before = relay_lib::pow::hashing::argon2_evaluations();
    const live_fixture::Difficulty ceiling{.t_cost = 32, .m_cost = 32'768, .p_cost = 1, .n_bits = 16, .hash_len_chars = 32};
    for (int i = 0; i < 32; ++i)
      b.relay.side->push(live_fixture::make_packet(b.flooder, b.flood_session, b.id, {.difficulty = ceiling, .mine = false}));
    // The flood's streams are read and its first check is under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto flooded = b.send_frames(1'000, 200);
    const auto refusals = [&] { return b.handler->with("diag:SESSION DROP: ").size(); };
    (void)eventually([&] { return refusals() >= 32; }, std::chrono::seconds(60));
    const std::uint64_t hashed = relay_lib::pow::hashing::argon2_evaluations() - hashed_before;
    const std::size_t stale = b.handler->with("diag:SESSION DROP: session packet timestamp is outside tolerance").size();

    const double p99 = percentile(flooded, 0.99);
    state.counters["alone_p50_ms"] = percentile(alone, 0.50);
    state.counters["alone_p99_ms"] = percentile(alone, 0.99);
    state.counters["flood_p50_ms"] = percentile(flooded, 0.50);
    state.counters["flood_p99_ms"] = p99;
    state.counters["flood_hashed"] = static_cast<double>(hashed);
    state.counters["flood_refused_stale"] = static_cast<double>(stale);
    state.counters["p99_under_50ms"] = p99 < kTargetMs ? 1 : 0;
    std::printf("live frames beside a costly proof flood: p99 %.1f ms against %.0f ms: %s (alone p99 %.1f ms; flood: %llu hashed, %zu refused stale)\n",
                p99, kTargetMs, p99 < kTargetMs ? "met" : "not met", percentile(alone, 0.99),
                static_cast<unsigned long long>(hashed), stale);
  }
}
BENCHMARK(BM_LiveFramesBesideACostlyProofFlood)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
