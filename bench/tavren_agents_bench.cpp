// Foundation benchmarks: one JSON log line written to a null stream (with and without the PII
// filter), a record below the level, and the artifact command of a small CSV.
#include "host/logging.hpp"
#include "tavren_agents/utils/artifact_helpers.hpp"
#include "tavren_agents/utils/log_formatters.hpp"
#include "tavren_agents/utils/logger_manager.hpp"
#include "tavren_agents/utils/reference_helper.hpp"

#include <benchmark/benchmark.h>

#include <ostream>
#include <streambuf>

namespace {

using namespace tavren_agents::utils;

class NullBuffer : public std::streambuf {
 protected:
  // Returning c reports success for an ordinary character, so the stream stays in a good state and
  // later writes still run in full. The buffer has no put area, so single characters come here and
  // longer runs go to xsputn, which claims to have taken all n.
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Must stay declared before null_stream, which keeps a pointer to it; within one file, globals are
// built in this order and destroyed in reverse.
NullBuffer null_buffer;
std::ostream null_stream(&null_buffer);

// A logger of its own that writes JSON lines to the null stream.
host::Logger& null_logger(const char* name, bool with_pii_filter) {
  host::Logger& logger = with_pii_filter ? LoggerManager::instance().get_logger(name) : host::get_logger(name);
  logger.set_propagate(false);
  logger.set_level(host::LogLevel::INFO);
  // The library may call a benchmark function several times while it settles the iteration count.
  // Adding a handler only when there is none keeps a repeat call with the same name from writing
  // each line twice.
  if (logger.handlers().empty()) {
    auto handler = std::make_shared<host::StreamHandler>(null_stream);
    handler->set_formatter(std::make_shared<StandardizedFormatter>(JsonMessageColour::none));
    logger.add_handler(handler);
  }
  return logger;
}

void BM_JsonLogLineToNullStream(benchmark::State& state) {
  host::Logger& logger = null_logger("bench.json", false);
  for (auto _ : state) logger.info("Processed request {} for agent {}", 42, "planner");
}
BENCHMARK(BM_JsonLogLineToNullStream);

void BM_JsonLogLineWithExtrasToNullStream(benchmark::State& state) {
  host::Logger& logger = null_logger("bench.json_extra", false);
  host::LogOptions options;
  // Filled once before the loop, so the timing covers logging with the extras but not building
  // them.
  options.extra = {{"agent_name", "planner"}, {"step_id", "step-7"}, {"elapsed", 0.25}};
  for (auto _ : state) logger.info(options, "Tool call finished");
}
BENCHMARK(BM_JsonLogLineWithExtrasToNullStream);

void BM_JsonLogLineWithPiiFilterToNullStream(benchmark::State& state) {
  host::Logger& logger = null_logger("bench.json_pii", true);
  for (auto _ : state) logger.info("Processed request {} for agent {}", 42, "planner");
}
BENCHMARK(BM_JsonLogLineWithPiiFilterToNullStream);

void BM_RecordBelowLevel(benchmark::State& state) {
  host::Logger& logger = null_logger("bench.debug", false);
  // null_logger set the level to INFO, so this debug call measures only what a rejected record
  // costs.
  for (auto _ : state) logger.debug("Skipped {} {}", 42, "planner");
}
BENCHMARK(BM_RecordBelowLevel);

void BM_CreateArtifactCommandCsv(benchmark::State& state) {
  const std::string csv = "name,value\nalpha,1\nbeta,2\ngamma,3\n";
  for (auto _ : state) benchmark::DoNotOptimize(create_artifact_command("Table ready", csv, "table.csv"));
}
BENCHMARK(BM_CreateArtifactCommandCsv);

void BM_ValidateReferences100(benchmark::State& state) {
  host::JsonArray references;
  // With i % 50 each text occurs twice under different pages: "chunk 0" comes with page 0 and
  // again with page 50. The list therefore holds 100 references but only 50 distinct texts.
  for (int i = 0; i < 100; ++i)
    references.push_back(tavren_core::Chunk(std::string("chunk ") + std::to_string(i % 50), {{"page", i}}).to_state_json());
  const host::Json list = references;
  for (auto _ : state) benchmark::DoNotOptimize(validate_references(list));
}
BENCHMARK(BM_ValidateReferences100);

}  // namespace

BENCHMARK_MAIN();
