// Throughput of MotionGen::step() for every design and motion, and the cost
// of building a generator (which seeds one or more sources).
#include "motion_gen/motion_gen.h"

#include <benchmark/benchmark.h>

#include <exception>
#include <string>

namespace {

using motion_gen::MotionGen;

void BM_Step(benchmark::State& state, std::string design, std::string motion) {
  std::unique_ptr<MotionGen> g;
  try {
    g = motion_gen::build(design, motion, 0.37, 10, 80, 1);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(g->step());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Build(benchmark::State& state, std::string design, std::string motion) {
  motion_gen::BigInt seed = 1;
  for (auto _ : state) {
    try {
      auto g = motion_gen::build(design, motion, 0.37, 10, 80, seed);
      benchmark::DoNotOptimize(g.get());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    seed += 1;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RandomUnitDraw(benchmark::State& state) {
  motion_gen::Random r{motion_gen::BigInt(1)};
  for (auto _ : state) benchmark::DoNotOptimize(r.random());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RandomUnitDraw);

[[maybe_unused]] const bool registered = [] {
  for (std::string_view d : motion_gen::DESIGNS) {
    for (std::string_view m : motion_gen::MOTIONS) {
      const std::string name = std::string(d) + "/" + std::string(m);
      benchmark::RegisterBenchmark(("BM_Step/" + name).c_str(), BM_Step, std::string(d),
                                   std::string(m));
      benchmark::RegisterBenchmark(("BM_Build/" + name).c_str(), BM_Build, std::string(d),
                                   std::string(m));
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
