// Reader and writer throughput: parsing a 1 MB command line of several
// shapes, writing 100 k small events, and reading and writing one integer of
// 10^5 to 10^7 decimal digits.
#include "wire/convert.h"
#include "wire/json.h"
#include "wire/text.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::size_t LINE_BYTES = 1 << 20;

// One long text value, mostly plain with an escape now and then.
std::string text_line() {
  std::string s = "{\"cmd\": \"ping\", \"note\": \"";
  const char* words[] = {"left ", "right ", "caf\xC3\xA9 ", "\\n", "\\u00e9", "\\\"", "sawa "};
  std::size_t i = 0;
  while (s.size() < LINE_BYTES - 8) s += words[i++ % 7];
  return s + "\"}";
}

// A long array of integers and reals, as a large params table would hold.
std::string number_line() {
  std::string s = "{\"cmd\": \"play_effect\", \"params\": [";
  std::uint64_t x = 88172645463325252ULL;
  while (s.size() < LINE_BYTES - 32) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    switch (x % 4) {
      case 0: s += std::to_string(x % 1000); break;
      case 1: s += std::to_string(static_cast<std::int64_t>(x)); break;
      case 2: s += "0." + std::to_string(x % 100000); break;
      default: s += std::to_string(x % 1000) + ".25e-3"; break;
    }
    s += ", ";
  }
  return s + "0]}";
}

// Many small command objects in one array: keys, short texts, literals.
std::string object_line() {
  std::string s = "[";
  int i = 0;
  while (s.size() < LINE_BYTES - 200) {
    s += "{\"cmd\": \"set\", \"left\": " + std::to_string(i % 101) +
         ", \"right\": 40, \"left_ccw\": true, \"right_ccw\": false, \"level\": null}, ";
    ++i;
  }
  return s + "{}]";
}

void parse(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    wire::Value v = wire::parse_json(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_ParseTextLine(benchmark::State& state) { parse(state, text_line()); }
void BM_ParseNumberLine(benchmark::State& state) { parse(state, number_line()); }
void BM_ParseObjectLine(benchmark::State& state) { parse(state, object_line()); }

// The whole path of one command line: decode, clean, parse.
void BM_DecodeCleanParseObjectLine(benchmark::State& state) {
  std::string line = object_line();
  for (auto _ : state) {
    wire::Value v = wire::parse_json(wire::clean_line(wire::decode_utf8_lossy(line)));
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

// Digits that do not repeat with a short period, the first one non-zero.
std::string long_digits(std::size_t n) {
  std::string d = "9";
  std::uint32_t x = 12345;
  while (d.size() < n) {
    x = x * 1103515245u + 12345u;
    d += static_cast<char>('0' + (x >> 16) % 10);
  }
  return d;
}

// A command line whose seed is one long integer.
void BM_ParseLongInteger(benchmark::State& state) {
  const std::string line = "{\"cmd\": \"preview_effect\", \"seed\": -" +
                           long_digits(static_cast<std::size_t>(state.range(0))) + "}";
  for (auto _ : state) {
    wire::Value v = wire::parse_json(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

// The text form of one long integer, as "unknown cmd: " or a design given as
// an integer takes it.
void BM_TextOfLongInteger(benchmark::State& state) {
  const wire::Value v = wire::parse_json(long_digits(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    std::string text = wire::text_form(v);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

constexpr int EVENTS = 100'000;

wire::Object tick(int i) {
  return wire::Object{{"ev", "tick"},
                      {"ls", i % 101},
                      {"lccw", (i & 1) != 0},
                      {"rs", (i * 7) % 101},
                      {"rccw", (i & 2) != 0}};
}

// Writing only: the events exist already.
void BM_WriteEvents(benchmark::State& state) {
  std::vector<wire::Object> events;
  for (int i = 0; i < EVENTS; ++i) events.push_back(tick(i));
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& e : events) {
      std::string line = wire::write_event(e);
      bytes += line.size();
      benchmark::DoNotOptimize(line);
    }
  }
  state.SetItemsProcessed(state.iterations() * EVENTS);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Building each event object and writing it, as emit's callers do.
void BM_BuildAndWriteEvents(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < EVENTS; ++i) {
      std::string line = wire::write_event(tick(i));
      benchmark::DoNotOptimize(line);
    }
  }
  state.SetItemsProcessed(state.iterations() * EVENTS);
}

// An error event with a non-ASCII message, escapes on every other char.
void BM_WriteErrorEvents(benchmark::State& state) {
  wire::Object e{
      {"ev", "error"},
      {"msg", "bad json: {\"cmd\": \"caf\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\", \"x\": \"\t\"}"}};
  for (auto _ : state) {
    for (int i = 0; i < EVENTS; ++i) {
      std::string line = wire::write_event(e);
      benchmark::DoNotOptimize(line);
    }
  }
  state.SetItemsProcessed(state.iterations() * EVENTS);
}

}  // namespace

BENCHMARK(BM_ParseTextLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseNumberLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseObjectLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCleanParseObjectLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAndWriteEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteErrorEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLongInteger)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextOfLongInteger)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
