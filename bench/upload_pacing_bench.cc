// The upload budget's pacing: two relays assign (1,000,000 B/s, 65,536) and (500,000 B/s,
// 131,072), so the identity's gate holds 500,000 B/s; a sender admits 1,200-byte packets on it,
// starts each one (as a write would) and lets it go, for 10 s of real time (UPLOAD_BENCH_SECS).
// A second run writes what the gate admits to the test relay over loopback QUIC (the batched
// sender of the relay transport, as a routed send writes) and counts the bytes the relay received.
// Reported: the rate reached and its deviation from 500,000 B/s, whose target is within 3 %.
#include <benchmark/benchmark.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/rt/runtime.h"
#include "relay_lib/config/network_config.h"
#include "relay_lib/transport/batched_uni_sender/batch_sender.h"
#include "relay_lib/transport/quic_client/quic_client.h"
#include "support/test_relay.h"
#include "vantor_client_lib/client/upload_pacing.h"

namespace {

using vantor_client_lib::PacingPolicy;
namespace upload_pacing = vantor_client_lib::client::upload_pacing;
namespace emission_gate = relay_lib::transport::emission_gate;

constexpr std::uint64_t kPacket = 1'200;
constexpr double kAssigned = 500'000.0;

std::chrono::seconds run_length() {
  const char* secs = std::getenv("UPLOAD_BENCH_SECS");
  return std::chrono::seconds(secs ? std::max(1, std::atoi(secs)) : 10);
}

boost::asio::awaitable<std::uint64_t> send_for(emission_gate::EmissionGate gate, std::chrono::steady_clock::time_point until) {
  std::uint64_t sent = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto admitted = co_await gate.admit(kPacket, std::nullopt, std::nullopt);
    if (!admitted) break;
    if (!admitted->start()) break;
    admitted->release();
    sent += kPacket;
  }
  co_return sent;
}

void BM_UploadGateAtTheSmallerAssignment(benchmark::State& state) {
  for (auto _ : state) {
    upload_pacing::UploadBudget budget;
    budget.apply_assignment(1, PacingPolicy{.bytes_per_second = 1'000'000, .work_quantum_bytes = 65'536});
    budget.apply_assignment(2, PacingPolicy{.bytes_per_second = 500'000, .work_quantum_bytes = 131'072});
    boost::asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    auto done = boost::asio::co_spawn(io, send_for(budget.gate(), start + run_length()), boost::asio::use_future);
    io.run();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = static_cast<double>(done.get()) / secs;
    state.counters["bytes/s"] = rate;
    state.counters["deviation_%"] = (rate - kAssigned) / kAssigned * 100.0;
    state.counters["within_3%"] = std::abs(rate - kAssigned) <= 0.03 * kAssigned ? 1 : 0;
  }
}
BENCHMARK(BM_UploadGateAtTheSmallerAssignment)->Iterations(1)->Unit(benchmark::kSecond);

namespace batched = relay_lib::transport::batched_uni_sender;
constexpr std::size_t kRelayPacket = 16'384;

// Admits, starts and writes one packet after another until `until`; the bytes written.
boost::asio::awaitable<std::uint64_t> write_for(emission_gate::EmissionGate gate, std::shared_ptr<batched::BatchSender> sender,
                                                std::chrono::steady_clock::time_point until) {
  const std::vector<std::uint8_t> packet(kRelayPacket, 0x5A);
  std::uint64_t sent = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto admitted = co_await gate.admit(kRelayPacket, std::nullopt, std::nullopt);
    if (!admitted || !admitted->start()) break;
    auto written = co_await sender->send(packet);
    admitted->release();
    if (!written) break;
    sent += kRelayPacket;
  }
  co_return sent;
}

template <typename T>
T wait_on(common::rt::Runtime& runtime, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

void BM_UploadGateToTheTestRelay(benchmark::State& state) {
  using relay_lib::transport::quic_client::QuicClient;
  for (auto _ : state) {
    auto runtime = common::rt::Runtime::create({.name = "upload-bench", .worker_threads = 2}).value();
    support::TestRelay relay;
    auto config = relay_lib::config::NetworkConfig::from_toml(relay_lib::config::EMBEDDED_CIRCUIT_CONFIGURATION);
    if (!config) {
      state.SkipWithError("the embedded relay configuration did not load");
      return;
    }
    // The client is built and connects on the runtime, and lives as long as its connection.
    std::optional<QuicClient> client;
    auto connection = wait_on(*runtime, [](std::optional<QuicClient>& client, relay_lib::config::QuicConfig quic,
                                           quic::core::SocketAddress to)
                                            -> boost::asio::awaitable<std::optional<quic::runtime::Connection>> {
      auto built = relay_lib::transport::quic_client::build_client_config(quic);
      if (!built) co_return std::nullopt;
      client.emplace(std::move(*built));
      auto endpoint = client->endpoint_for(to);
      if (!endpoint) co_return std::nullopt;
      auto established = co_await endpoint->connect(to, "relay")->established();
      if (!established) co_return std::nullopt;
      co_return std::move(*established);
    }(client, config->quic, relay.address()));
    if (!connection) {
      state.SkipWithError("no connection to the test relay");
      return;
    }
    auto sender = batched::BatchSender::create(*connection, nullptr);
    upload_pacing::UploadBudget budget;
    budget.apply_assignment(1, PacingPolicy{.bytes_per_second = 1'000'000, .work_quantum_bytes = 65'536});
    budget.apply_assignment(2, PacingPolicy{.bytes_per_second = 500'000, .work_quantum_bytes = 131'072});
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t sent = wait_on(*runtime, write_for(budget.gate(), sender, start + run_length()));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // What the relay has, once every stream written has ended there.
    std::uint64_t received = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      received = 0;
      bool ended = true;
      for (const auto& c : relay.connections())
        for (const auto& s : c.streams) {
          received += s.received;
          ended = ended && s.fin;
        }
      if (ended && received >= sent) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Each write ended when its stream was finished, so the rate is what the relay received over
    // the writing time; bytes that never arrived are counted apart.
    const double rate = static_cast<double>(std::min(sent, received)) / secs;
    state.counters["bytes/s"] = rate;
    state.counters["deviation_%"] = (rate - kAssigned) / kAssigned * 100.0;
    state.counters["within_3%"] = std::abs(rate - kAssigned) <= 0.03 * kAssigned ? 1 : 0;
    state.counters["lost_bytes"] = static_cast<double>(sent - std::min(sent, received));
    sender.reset();
    connection.reset();
    client.reset();
    runtime->shutdown(std::chrono::seconds(5));
  }
}
BENCHMARK(BM_UploadGateToTheTestRelay)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
