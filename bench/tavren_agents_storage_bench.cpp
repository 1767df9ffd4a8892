// The two object forms of a stored tool output: the binary form and the JSON form, written and
// read back.
#include <benchmark/benchmark.h>

#include "host/json.hpp"
#include "tavren_agents/storage/providers/binary_codec.hpp"
#include "tavren_agents/storage/providers/object_storage.hpp"

namespace {

using namespace tavren_agents::storage::providers;

// Each row mixes an integer, a string, a fraction, a nested array and a boolean; row 3, for
// example, has price 3.75 and active false.
host::Json tool_output(int rows) {
  host::JsonArray table;
  for (int i = 0; i < rows; ++i)
    table.push_back(host::JsonObject{{"id", i}, {"name", "row " + std::to_string(i)}, {"price", i * 1.25},
                                     {"tags", host::JsonArray{"a", "b"}}, {"active", i % 2 == 0}});
  return host::JsonObject{{"rows", std::move(table)}, {"source", "example"}};
}

// The value is built before the timed loop, so one iteration costs one encode plus one decode.
void BM_BinaryForm(benchmark::State& state) {
  const host::Json value = tool_output(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string bytes = to_binary_form(value);
    size = bytes.size();
    // Keeps the decoded value from being optimized away as unused.
    benchmark::DoNotOptimize(from_binary_form(bytes));
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_BinaryForm)->Arg(10)->Arg(1000);

// Takes the same input and row counts as BM_BinaryForm; change both together, or their times and
// byte counts stop being comparable.
void BM_JsonForm(benchmark::State& state) {
  const host::Json value = tool_output(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string text = to_json_form(value);
    size = text.size();
    benchmark::DoNotOptimize(host::parse_json(text));
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_JsonForm)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
