// Each congestion controller on the simulated 100 Mbit/s, 40 ms link at 0 %, 1 % and 5 % random
// loss: goodput as a share of the link capacity and the mean queueing delay, 20 s of simulated
// time measured after a 2 s warm-up. Then BBRv3 at 1 % loss over 20 seeds of the loss draw and
// of its own random source: the worst and the mean goodput share.
#include <benchmark/benchmark.h>

#include "link_sim/link_sim.h"
#include "quic/core/congestion/cubic.h"

namespace {

using namespace quic::core;
using namespace quic::core::congestion;

std::unique_ptr<Controller> controller(int kind) {
  if (kind == 0) return link_sim::seeded_bbr3(1);
  return ControllerFactory::build(std::make_shared<CubicConfig>(), Instant{}, 1200);
}

void BM_LinkSimulation(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const double loss = static_cast<double>(state.range(1)) / 100.0;
  link_sim::Result result;
  for (auto _ : state) {
    link_sim::Link link;
    link.loss = loss;
    link_sim::Simulator sim(link, controller(kind));
    result = sim.run(std::chrono::seconds(22), std::chrono::seconds(2));
  }
  state.SetLabel(kind == 0 ? "BBRv3" : "Cubic");
  state.counters["goodput_share"] = result.capacity_share;
  state.counters["queue_delay_ms"] = result.mean_queue_delay_ms;
  state.counters["loss_percent"] = loss * 100;
}

BENCHMARK(BM_LinkSimulation)
    ->ArgsProduct({{0, 1}, {0, 1, 5}})
    ->ArgNames({"controller", "loss_percent"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_Bbr3OverSeeds(benchmark::State& state) {
  const auto seeds = static_cast<std::uint64_t>(state.range(0));
  link_sim::SeedSpread spread;
  for (auto _ : state) {
    link_sim::Link link;
    link.loss = 0.01;
    spread = link_sim::run_seeds(link, seeds, [](std::uint64_t seed) { return link_sim::seeded_bbr3(seed); },
                                 std::chrono::seconds(22), std::chrono::seconds(2));
  }
  state.SetLabel("BBRv3, 1 % loss");
  state.counters["min_goodput_share"] = spread.min_capacity_share;
  state.counters["mean_goodput_share"] = spread.mean_capacity_share;
}

BENCHMARK(BM_Bbr3OverSeeds)->Arg(20)->ArgName("seeds")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
