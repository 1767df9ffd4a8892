// Costs of the asynchronous core: generator hand-off and close, context-variable reads, task
// start, a crossing to a worker thread and back; and of one log record written to a stream.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "host/context.hpp"
#include "host/generator.hpp"
#include "host/logging.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"

namespace {

using host::Task;

// One item from body to consumer and back to the body's next yield.
void BM_GeneratorHandOff(benchmark::State& state) {
  host::run_blocking([](benchmark::State& state) -> Task<> {
    auto gen = host::make_generator<int>([](host::Yield<int> yield) -> Task<> {
      for (int i = 0;; ++i) co_await yield(i);
    });
    for (auto _ : state) benchmark::DoNotOptimize(co_await gen.next());
  }(state));
}
BENCHMARK(BM_GeneratorHandOff);

// Same, with a string item (the shape of streamed text chunks).
void BM_GeneratorHandOffString(benchmark::State& state) {
  host::run_blocking([](benchmark::State& state) -> Task<> {
    auto gen = host::make_generator<std::string>([](host::Yield<std::string> yield) -> Task<> {
      for (;;) co_await yield(std::string("a chunk of streamed text"));
    });
    for (auto _ : state) benchmark::DoNotOptimize(co_await gen.next());
  }(state));
}
BENCHMARK(BM_GeneratorHandOffString);

// A generator started, handed one item and closed at its yield: the GeneratorExit thrown into the
// body, its catch-and-rethrow, and the end of the body, as a finished stream is closed; plus one
// trip through the loop.
void BM_GeneratorCloseAtYield(benchmark::State& state) {
  host::run_blocking([](benchmark::State& state) -> Task<> {
    for (auto _ : state) {
      auto gen = host::make_generator<int>([](host::Yield<int> yield) -> Task<> {
        try {
          for (int i = 0;; ++i) co_await yield(i);
        } catch (const host::GeneratorExit&) {
          throw;
        }
      });
      benchmark::DoNotOptimize(co_await gen.next());
      co_await gen.close();
      // Back through the loop: a close resumes its consumer inline, so a loop of closes on one
      // stack would otherwise never unwind it.
      co_await host::sleep(0);
    }
  }(state));
}
BENCHMARK(BM_GeneratorCloseAtYield);

// One INFO record through a logger to a stream handler on /dev/null: record, format, write.
void BM_LogRecordToStream(benchmark::State& state) {
  std::FILE* sink = std::fopen("/dev/null", "w");
  auto handler = std::make_shared<host::StreamHandler>(sink);
  handler->set_formatter(std::make_shared<host::Formatter>("%(asctime)s %(name)s %(levelname)s %(message)s"));
  host::Logger& logger = host::get_logger("host_bench.log");
  logger.set_level(host::LogLevel::INFO);
  logger.set_propagate(false);
  logger.add_handler(handler);
  int n = 0;
  for (auto _ : state) logger.info("Agent '{}': streamed {} records", "weather", ++n);
  logger.remove_handler(handler);
  std::fclose(sink);
}
BENCHMARK(BM_LogRecordToStream);

inline host::ContextVar<std::shared_ptr<int>> record_var{"bench_record"};
inline host::ContextVar<int> int_var{"bench_int", 0};

void BM_ContextVarGetInTask(benchmark::State& state) {
  host::run_blocking([](benchmark::State& state) -> Task<> {
    record_var.set(std::make_shared<int>(1));
    for (auto _ : state) benchmark::DoNotOptimize(record_var.get());
    co_return;
  }(state));
}
BENCHMARK(BM_ContextVarGetInTask);

void BM_ContextVarGetIfInTask(benchmark::State& state) {
  host::run_blocking([](benchmark::State& state) -> Task<> {
    int_var.set(3);
    for (auto _ : state) benchmark::DoNotOptimize(int_var.get_if());
    co_return;
  }(state));
}
BENCHMARK(BM_ContextVarGetIfInTask);

void BM_ContextVarGetDefault(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(int_var.get());
}
BENCHMARK(BM_ContextVarGetDefault);

Task<int> answer() { co_return 42; }

void BM_CreateTaskAndAwait(benchmark::State& state) {
  host::run_blocking([](benchmark::State& state) -> Task<> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await host::create_task(answer()).result());
  }(state));
}
BENCHMARK(BM_CreateTaskAndAwait);

// For comparison: awaiting a coroutine directly (no task, no context copy).
void BM_AwaitCoroutineDirectly(benchmark::State& state) {
  host::run_blocking([](benchmark::State& state) -> Task<> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await answer());
  }(state));
}
BENCHMARK(BM_AwaitCoroutineDirectly);

// The loop busy for `micros` microseconds, as with other requests between two tool calls.
void busy_for(std::int64_t micros) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
  while (std::chrono::steady_clock::now() < until) {
  }
}

int fast_body() { return 1; }

// A fast blocking body run in place, the loop busy for range(0) microseconds between two: the
// yardstick for the crossing below (process CPU time, every thread counted).
void BM_FastBodyInPlace(benchmark::State& state) {
  host::run_blocking([](benchmark::State& state) -> Task<> {
    for (auto _ : state) {
      busy_for(state.range(0));
      benchmark::DoNotOptimize(fast_body());
    }
    co_return;
  }(state));
}
BENCHMARK(BM_FastBodyInPlace)->Arg(0)->Arg(50)->Arg(500)->MeasureProcessCPUTime()->UseRealTime();

// The same body on a worker thread and back (to_thread): the difference from the yardstick is
// what one crossing costs, the worker's time and both wake-ups included.
void BM_FastBodyOnAWorker(benchmark::State& state) {
  host::run_blocking([](benchmark::State& state) -> Task<> {
    for (auto _ : state) {
      busy_for(state.range(0));
      benchmark::DoNotOptimize(co_await host::to_thread(fast_body));
    }
  }(state));
}
BENCHMARK(BM_FastBodyOnAWorker)->Arg(0)->Arg(50)->Arg(500)->MeasureProcessCPUTime()->UseRealTime();

void BM_LockUnlockUncontended(benchmark::State& state) {
  host::run_blocking([](benchmark::State& state) -> Task<> {
    host::AsyncLock lock;
    for (auto _ : state) {
      co_await lock.lock();
      lock.unlock();
    }
  }(state));
}
BENCHMARK(BM_LockUnlockUncontended);

}  // namespace

BENCHMARK_MAIN();
