// Storing and resolving 10 000 tool outputs of one thread with the in-memory provider, and the
// summary of a thread whose newest outputs are large.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_manager.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/tool_reference_resolver.hpp"

namespace tom = tavren_agents::utils::langgraph::tool_output_management;

namespace {

constexpr int kOutputs = 10000;

tom::ToolOutputConfig roomy_config() {
  tom::ToolOutputConfig config;
  config.max_stored_outputs = kOutputs + 1;
  return config;
}

std::vector<std::string> call_ids() {
  std::vector<std::string> ids;
  for (int i = 0; i < kOutputs; ++i) ids.push_back("call_" + std::to_string(i));
  return ids;
}

host::Json sample_output(int i) {
  return host::JsonObject{{"id", i}, {"status", "ok"}, {"rows", host::JsonArray{1, 2, 3}}};
}

void BM_StoreOutputs(benchmark::State& state) {
  const auto ids = call_ids();
  for (auto _ : state) {
    tom::ToolOutputManager manager(roomy_config());
    for (int i = 0; i < kOutputs; ++i)
      manager.store_output(tom::StoreOutputParams{ids[i], "search", sample_output(i), {{"q", "x"}}, "thread"});
    benchmark::DoNotOptimize(manager.total_size_bytes());
  }
  state.SetItemsProcessed(state.iterations() * kOutputs);
}
BENCHMARK(BM_StoreOutputs)->Unit(benchmark::kMillisecond);

void BM_ResolveReferences(benchmark::State& state) {
  const auto ids = call_ids();
  tom::ToolOutputManager manager(roomy_config());
  for (int i = 0; i < kOutputs; ++i)
    manager.store_output(tom::StoreOutputParams{ids[i], "search", sample_output(i), {}, "thread"});
  tom::ToolReferenceResolver resolver(manager.config);
  std::vector<host::JsonObject> args;
  for (const auto& id : ids) args.push_back(host::JsonObject{{"input", "$tool_output." + id}});
  for (auto _ : state) {
    for (const auto& one : args) benchmark::DoNotOptimize(resolver.resolve_references(one, manager, "thread"));
  }
  state.SetItemsProcessed(state.iterations() * kOutputs);
}
BENCHMARK(BM_ResolveReferences)->Unit(benchmark::kMillisecond);

// The summary shown to the model at each call, for a thread of 1 000 outputs whose ten newest are
// arrays of about 3 MB of text each: the previews are written only as far as their cut.
void BM_SummaryOfLargeOutputs(benchmark::State& state) {
  tom::ToolOutputConfig config;
  config.max_stored_outputs = 2000;
  tom::ToolOutputManager manager(config);
  for (int i = 0; i < 990; ++i)
    manager.store_output(tom::StoreOutputParams{"small_" + std::to_string(i), "search", sample_output(i), {}, "thread"});
  host::JsonArray large;
  for (int i = 0; i < 340000; ++i) large.push_back(1000000 + i);
  for (int i = 0; i < 10; ++i)
    manager.store_output(tom::StoreOutputParams{"large_" + std::to_string(i), "export", large, {}, "thread"});
  for (auto _ : state) benchmark::DoNotOptimize(manager.generate_summary("thread"));
}
BENCHMARK(BM_SummaryOfLargeOutputs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
