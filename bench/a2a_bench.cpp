// message/send round trips at 32 concurrent clients, side by side: our A2A server and the JS SDK's,
// both with an executor that answers every message with one agent message. The load comes from
// 32 keep-alive connections on loopback; each benchmark runs for a fixed time and reports round
// trips per second and latency percentiles. Besides: the text of streamed events, and the request
// handler's recording of a streamed task's events (no server, no sockets).
//
//   build/default/bench/a2a_bench            (needs node and the npm peers of scripts/setup)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/json_writer.hpp"
#include "host/task.hpp"
#include "net/http_server.hpp"
#include "net/sse.hpp"
#include "platform/a2a/application.hpp"
#include "platform/a2a/json_rpc.hpp"
#include "platform/a2a/request_handler.hpp"
#include "platform/a2a/task_updater.hpp"
#include "platform/a2a/testing/scripted_executor.hpp"

// Drives two message/send servers with the same load and times two in-process paths. A round-trip
// benchmark starts its server, learns the port (through a promise from our server's thread, or
// from the first output line of the node process), passes it to run_load and hands the merged
// result to report, which fills in the counters and the manual time. The clients share only their
// deadlines and the count of lost connections; each writes to a LoadResult of its own, merged once
// the load threads are joined. The remaining benchmarks run in process, on fixed events or on a
// ChunkedExecutor behind a request handler.
extern char** environ;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 32;
constexpr double kWarmupSeconds = 0.5;
constexpr double kRunSeconds = 3.0;

// The macro has to name the directory without a trailing slash: the parent of "/src/bench" is
// "/src", but that of "/src/bench/" is "/src/bench". The JS server's script and its peers are
// looked up from here.
const std::filesystem::path kRoot = std::filesystem::path(TAVREN_BENCH_SOURCE_DIR).parent_path();

// The text "hello" is tied to client_loop, which looks for "echo: hello" in the answer; change
// both together.
std::string send_body() {
  return R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{"message":{"kind":"message","role":"user",)"
         R"("messageId":"6a0f1c1e-0000-4000-8000-000000000001","parts":[{"kind":"text","text":"hello"}]}}})";
}

// Used for one client's samples and for the merged total; seconds is set only on the total.
struct LoadResult {
  std::vector<double> latencies_ms;
  std::size_t failures = 0;
  double seconds = 0;
};

// One keep-alive client: POSTs message/send and reads each whole answer (Content-Length or chunked).
asio::awaitable<void> client_loop(std::uint16_t port, Clock::time_point start_recording, Clock::time_point end,
                                  LoadResult& result) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  const std::string body = send_body();
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string buffer;
  // The deadline is checked only between round trips, so a request sent just before end is still
  // read to its finish and counted.
  while (Clock::now() < end) {
    auto sent = Clock::now();
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    // The read may run past the blank line, so buffer can already hold the start of the body;
    // head_end counts only up to and including the delimiter.
    std::size_t head_end = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
    std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end);
    // Header names are case-insensitive, so the head is lowered before the searches; this is also
    // why the status line is compared in lower case.
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool ok = head.rfind("http/1.1 200", 0) == 0;
    if (auto pos = head.find("content-length:"); pos != std::string::npos) {
      // 15 is the length of "content-length:"; stoul skips the space after it and stops at the
      // line's end.
      std::size_t length = std::stoul(head.substr(pos + 15));
      // Reads just the missing part: with a length of 300 and 120 bytes already buffered, exactly
      // 180 more. Asking for more would wait for bytes that the server sends only after the next
      // request.
      if (buffer.size() < length)
        co_await asio::async_read(socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(length - buffer.size()),
                                  asio::use_awaitable);
      // A missing text gives npos, which is never below length, so one comparison covers both
      // absence and a match beyond this body.
      ok = ok && buffer.find("echo: hello") < length;
      buffer.erase(0, length);
    } else {
      while (true) {   // chunked
        std::size_t line_end = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n", asio::use_awaitable);
        // Chunk sizes are hexadecimal: "1a" means 26 bytes. The conversion stops at the carriage
        // return.
        std::size_t size = std::stoul(buffer.substr(0, line_end), nullptr, 16);
        buffer.erase(0, line_end);
        // The extra 2 bytes are the CRLF that follows the chunk's data.
        if (buffer.size() < size + 2)
          co_await asio::async_read(socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(size + 2 - buffer.size()),
                                    asio::use_awaitable);
        buffer.erase(0, size + 2);
        // The last chunk's closing CRLF was erased just above, so the connection stands at the
        // start of the next answer.
        if (size == 0) break;
      }
    }
    auto done = Clock::now();
    // A trip belongs to the window by its sending time; one sent during warm-up is dropped even if
    // it finishes later, and so is its failure.
    if (sent >= start_recording) {
      if (ok) {
        result.latencies_ms.push_back(std::chrono::duration<double, std::milli>(done - sent).count());
      } else {
        ++result.failures;
      }
    }
  }
}

// The clients are spread over a few threads of the load generator, so that a server on several
// cores is not measured against one client thread.
LoadResult run_load(std::uint16_t port) {
  constexpr int kLoadThreads = 4;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // The hint of 1 tells Asio that a single thread runs each context, which holds below: one thread
  // per context.
  for (int i = 0; i < kLoadThreads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  LoadResult result;
  std::atomic<std::size_t> lost{0};
  // The clock starts before the clients connect, so connecting falls into the warm-up: recording
  // begins at 0.5 s and ends at 3.5 s.
  auto start = Clock::now();
  auto recording = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kWarmupSeconds));
  auto end = recording + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kRunSeconds));
  // Sized before the clients start and not resized afterwards, because each coroutine keeps a
  // reference to its element.
  std::vector<LoadResult> per_client(kClients);
  // Spawned before any context runs, since run() returns at once when it has no work. Client i
  // goes to context i % 4, which gives each thread 8 of the 32.
  for (int i = 0; i < kClients; ++i)
    asio::co_spawn(*contexts[static_cast<std::size_t>(i % kLoadThreads)], client_loop(port, recording, end, per_client[i]),
                   [&lost](std::exception_ptr e) {
                     // An exception, such as a refused connection, ends that client and counts as
                     // one failure; the latencies it had recorded stay in per_client. The counter
                     // is atomic because these handlers run on several threads.
                     if (e) ++lost;
                   });
  std::vector<std::thread> threads;
  for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });
  for (auto& thread : threads) thread.join();
  result.failures += lost.load();
  for (auto& r : per_client) {
    result.latencies_ms.insert(result.latencies_ms.end(), r.latencies_ms.begin(), r.latencies_ms.end());
    result.failures += r.failures;
  }
  // The recording window, not the elapsed time, so the warm-up does not lower the rate.
  result.seconds = kRunSeconds;
  return result;
}

void report(benchmark::State& state, LoadResult result) {
  auto& l = result.latencies_ms;
  std::sort(l.begin(), l.end());
  // The sorted sample at the truncated index: with 1000 samples, p99 is l[990]. The clamp keeps
  // the index in range, and an empty run gives 0.
  auto pct = [&l](double p) { return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<std::size_t>(p * l.size()))]; };
  state.counters["round_trips_per_s"] = static_cast<double>(l.size()) / result.seconds;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["failures"] = static_cast<double>(result.failures);
  // The registrations use manual time, so this call supplies the reported time; server start,
  // warm-up and shutdown stay out of it.
  state.SetIterationTime(result.seconds);
}

// Our server on a thread of its own, with the scripted executor; the argument is the number of
// io threads (0: the server's one loop).
void BM_MessageSend_Ours(benchmark::State& state) {
  const auto io_threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    std::promise<std::uint16_t> port_promise;
    std::atomic<bool> stop{false};
    std::thread server_thread([&] {
      host::run_blocking([&]() -> host::Task<void> {
        net::HttpServer server(co_await asio::this_coro::executor, net::ServerOptions{.io_threads = io_threads});
        a2a::AgentCard card;
        card.name = "bench";
        card.description = "echo";
        card.version = "1.0.0";
        card.capabilities.streaming = true;
        // Port 0 lets the system choose a free port, so the card's url can be built only after
        // listening.
        server.listen("127.0.0.1", 0);
        card.url = server.base_url() + "/";
        auto handler = std::make_shared<a2a::DefaultRequestHandler>(std::make_shared<a2a::testing::ScriptedExecutor>(),
                                                                    std::make_shared<a2a::InMemoryTaskStore>());
        server.add_routes(a2a::A2AApplication(card, handler).routes());
        // Set only after the routes are added, because the load starts as soon as the waiting
        // thread receives the port.
        port_promise.set_value(server.port());
        while (!stop.load()) co_await host::sleep(0.05);
        co_await server.stop();
      }());
    });
    std::uint16_t port = port_promise.get_future().get();
    LoadResult result = run_load(port);
    stop = true;
    // The server thread uses this iteration's locals by reference, so it must end before they go
    // out of scope.
    server_thread.join();
    report(state, std::move(result));
  }
}

// The JS SDK server of the interop tests, whose executor echoes the same way.
void BM_MessageSend_JsSdk(benchmark::State& state) {
  for (auto _ : state) {
    std::string script = (kRoot / "tests/integration/a2a/js_server.mjs").string();
    std::string peers = (kRoot / "tests/integration/peers").string();
    // Named from the child's side: out carries its standard output, in its standard input.
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // File actions run in the order they were added, so the originals are closed after the
    // duplications. A copy of in[1] left open in the child would keep its own input from ever
    // reaching end of file.
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> argv{const_cast<char*>("node"), script.data(), peers.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, the read below ends when the child exits
    // without printing a line.
    close(out[1]);
    close(in[0]);
    if (rc != 0) {
      state.SkipWithError("node could not be started");
      return;
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    auto pos = line.find(':');
    // The port follows the first colon, so "port:4100" gives 4100; a line without a colon, or no
    // output, gives 0 and is reported as a failed start.
    std::uint16_t port = pos == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(line.substr(pos + 1)));
    if (port == 0) {
      state.SkipWithError("the JS server did not start (run scripts/setup)");
    } else {
      report(state, run_load(port));
    }
    close(in[1]);   // the peer exits when its input closes
    close(out[0]);
    kill(pid, SIGTERM);
    // Reaps the child, so that it does not remain as a zombie.
    waitpid(pid, nullptr, 0);
  }
}

// One streamed event's SSE chunk, the way a served agent's stream sends its answer: built as a
// JSON value and printed (the value form), or written straight out. Both give the same bytes.
std::vector<a2a::Event> stream_events() {
  a2a::Message message;
  message.role = a2a::Role::agent;
  message.message_id = "6a0f1c1e-0000-4000-8000-000000000002";
  message.task_id = "6a0f1c1e-0000-4000-8000-000000000003";
  message.context_id = "6a0f1c1e-0000-4000-8000-000000000004";
  message.parts.push_back(a2a::TextPart{"Calling get_weather for Paris", std::nullopt});
  a2a::TaskStatusUpdateEvent status;
  status.task_id = *message.task_id;
  status.context_id = *message.context_id;
  status.status.state = a2a::TaskState::working;
  status.status.message = message;
  status.status.timestamp = "2026-01-01T00:00:00.000000+00:00";
  a2a::TaskArtifactUpdateEvent artifact;
  artifact.task_id = *message.task_id;
  artifact.context_id = *message.context_id;
  artifact.artifact.artifact_id = "6a0f1c1e-0000-4000-8000-000000000005";
  artifact.artifact.parts.push_back(
      a2a::TextPart{"The weather in Paris is sunny, 22 degrees Celsius, with a light breeze from the west.", {}});
  artifact.last_chunk = true;
  return {status, artifact};
}

void BM_StreamEventText_Value(benchmark::State& state) {
  const auto events = stream_events();
  const host::Json id("req-1");
  for (auto _ : state) {
    for (const auto& event : events) {
      net::SseEvent e;
      e.data = host::to_json_text(a2a::json_rpc_result(id, a2a::event_to_json(event)));
      benchmark::DoNotOptimize(net::format_sse_event(e));
    }
  }
  // Counts events, not iterations: each pass handles two, so the rate compares directly with the
  // direct form's.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}

void BM_StreamEventText_Direct(benchmark::State& state) {
  const auto events = stream_events();
  const host::Json id("req-1");
  for (auto _ : state) {
    for (const auto& event : events) {
      // A new string for each event, so growing the buffer is part of the measured cost.
      std::string chunk;
      net::begin_sse_data(chunk);
      host::JsonTextWriter writer(chunk);
      a2a::write_json_rpc_result(writer, id, event);
      net::end_sse_data(chunk);
      benchmark::DoNotOptimize(chunk);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}

// Reports a task the way a streaming agent does: working with a message that carries metadata, as
// many appended artifact chunks as the user's text says, then completed with a message.
class ChunkedExecutor : public a2a::AgentExecutor {
 public:
  host::Task<void> execute(a2a::RequestContext& context, a2a::EventQueue& queue) override {
    const int chunks = std::stoi(context.get_user_input());
    a2a::TaskUpdater updater(queue, *context.task_id, *context.context_id);
    co_await updater.submit();
    co_await updater.update_status(a2a::TaskState::working,
                                   updater.new_agent_message(a2a::testing::text_parts("Calling get_weather for Paris"),
                                                             metadata("tool", "get_weather")),
                                   false, std::nullopt, metadata("model", "gpt-4o"));
    // The last two arguments mark appending and the final chunk: for 3 chunks they are
    // false/false, true/false, true/true; a single chunk is false/true.
    for (int i = 0; i < chunks; ++i)
      co_await updater.add_artifact(a2a::testing::text_parts("The weather in Paris is sunny, 22 degrees. "),
                                    std::string("answer"), std::string("answer"), std::nullopt, i > 0, i + 1 == chunks);
    co_await updater.complete(updater.new_agent_message(a2a::testing::text_parts("Done.")));
  }
  host::Task<void> cancel(a2a::RequestContext&, a2a::EventQueue&) override { co_return; }

 private:
  static host::JsonObject metadata(std::string_view key, std::string_view value) {
    host::JsonObject m;
    m[key] = value;
    return m;
  }
};

// One streamed task through the request handler, its events drained: the record path (queue,
// apply, store, delivery) without sockets. The argument is the number of artifact chunks.
void BM_RecordStreamedTask(benchmark::State& state) {
  // The chunk count travels as the user's text, which ChunkedExecutor turns back into a number.
  const std::string chunks = std::to_string(state.range(0));
  host::run_blocking([&]() -> host::Task<void> {
    // One handler and store serve all iterations, and building them falls outside the timed loop.
    a2a::DefaultRequestHandler handler(std::make_shared<ChunkedExecutor>(), std::make_shared<a2a::InMemoryTaskStore>());
    std::size_t events = 0;
    for (auto _ : state) {
      auto stream = handler.on_message_send_stream(a2a::testing::user_text(chunks));
      while (auto event = co_await stream.next()) ++events;
    }
    // Items are the events actually delivered, so runs with different chunk counts can be compared
    // by cost per event.
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
  }());
}

}  // namespace

BENCHMARK(BM_RecordStreamedTask)->Arg(1)->Arg(16)->Arg(128);
BENCHMARK(BM_StreamEventText_Value);
BENCHMARK(BM_StreamEventText_Direct);
// One iteration is enough, as each already holds a full timed load. hardware_concurrency may
// return 0, which would repeat the single-loop case, hence the minimum of 1; on 8 cores the
// arguments are 0 and 8.
BENCHMARK(BM_MessageSend_Ours)
    ->ArgName("io_threads")
    ->Arg(0)
    ->Arg(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageSend_JsSdk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
