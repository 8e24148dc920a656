// Throughput of MotionGen::step() for every design and motion, the cost of
// building a generator (which seeds one or more sources), and the cost of
// seeding from seeds of 10^5 to 10^7 decimal digits, alone and through the
// builds whose designs derive further seeds from them.
#include "motion_gen/motion_gen.h"
#include "wire/json.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <exception>
#include <map>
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

// A negative seed of the given count of decimal digits, made once per size.
const motion_gen::BigInt& long_seed(std::int64_t digits) {
  static std::map<std::int64_t, motion_gen::BigInt> made;
  auto it = made.find(digits);
  if (it == made.end()) {
    // Read as a command line reads it: the integer library's own decimal
    // constructor takes minutes at the top size.
    std::string text(static_cast<std::size_t>(digits) + 1, '7');
    text[0] = '-';
    it = made.emplace(digits, wire::parse_json(text).as_int()).first;
  }
  return it->second;
}

void BM_SeedLong(benchmark::State& state) {
  const motion_gen::BigInt& seed = long_seed(state.range(0));
  for (auto _ : state) {
    motion_gen::Random r{seed};
    benchmark::DoNotOptimize(r.next_u32());
  }
  state.SetLabel(std::to_string(state.range(0)) + " digits");
}
BENCHMARK(BM_SeedLong)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMillisecond);

// Design B's kori seeds the most sources (through two exclusive-ors and the
// sums and products of design A's kori); design A's kari takes products too.
void BM_BuildLongSeed(benchmark::State& state, std::string design, std::string motion) {
  const motion_gen::BigInt& seed = long_seed(state.range(0));
  for (auto _ : state) {
    auto g = motion_gen::build(design, motion, 0.37, 10, 80, seed);
    benchmark::DoNotOptimize(g.get());
  }
  state.SetLabel(std::to_string(state.range(0)) + " digits");
}
// The case name is the macro argument's text, slash and all: not formatted.
// clang-format off
BENCHMARK_CAPTURE(BM_BuildLongSeed, B/kori, std::string("B"), std::string("kori"))
    ->Arg(100'000)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildLongSeed, A/kari, std::string("A"), std::string("kari"))
    ->Arg(100'000)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
// clang-format on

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
