// Memory an A2A server holds: per finished task in the in-memory task store, and per open stream.
//
//   build/default/bench/a2a_memory_bench [--tasks 20000] [--streams 1000]
//
// Bytes are the allocator's own count of what is allocated (jemalloc's stats.allocated when the
// program links it, mallinfo2 with the C library's allocator), so they include what the
// allocator rounds up to its size classes. The finished task is the weather agent's, as tasks/get
// returns it; its compact JSON text is printed beside it as the content it carries, and the time
// a get of it takes beside that (the store holds a finished task as that text). An open
// stream is a message/stream request whose executor has reported its task working and waits; the
// figure includes the client's raw socket in this process (a few hundred bytes).
#include <malloc.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/codec.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "net/http_server.hpp"
#include "platform/a2a/application.hpp"
#include "platform/a2a/request_handler.hpp"
#include "platform/a2a/task_store.hpp"
#include "platform/a2a/testing/scripted_executor.hpp"

extern "C" int mallctl(const char* name, void* old_value, size_t* old_size, void* new_value, size_t new_size)
    __attribute__((weak));

namespace {

namespace asio = boost::asio;

// Bytes allocated now.
std::size_t allocated() {
  if (mallctl) {
    std::uint64_t epoch = 1;
    std::size_t size = sizeof epoch;
    mallctl("epoch", &epoch, &size, &epoch, size);
    std::size_t bytes = 0;
    size = sizeof bytes;
    mallctl("stats.allocated", &bytes, &size, nullptr, 0);
    return bytes;
  }
  return mallinfo2().uordblks;
}

// The weather agent's task once finished (ids and times are replaced per copy).
constexpr const char* kFinishedTask = R"({"kind":"task","id":"76432003-c767-4c56-a541-a2893b04884e","contextId":"631ce58e-d8ed-41bf-918f-bceb44aef079","status":{"state":"completed","message":{"kind":"message","role":"agent","parts":[{"kind":"text","text":"Task completed successfully."}],"messageId":"21ee3a81-d7ab-4bc6-ac2a-971781eb9cf5","taskId":"76432003-c767-4c56-a541-a2893b04884e","contextId":"631ce58e-d8ed-41bf-918f-bceb44aef079"},"timestamp":"2026-12-16T03:49:33.204100+00:00"},"artifacts":[{"artifactId":"455766e9-4245-4eb7-b936-41c9e0b0dc0a","name":"final_response","description":"Streaming response from the agent.","parts":[{"kind":"text","text":"The weather in Jakarta is 32°C, partly cloudy with high humidity."}]}],"history":[{"kind":"message","role":"user","parts":[{"kind":"text","text":"What is the weather in Jakarta?"}],"messageId":"m-1","taskId":"76432003-c767-4c56-a541-a2893b04884e","contextId":"631ce58e-d8ed-41bf-918f-bceb44aef079"},{"kind":"message","role":"agent","parts":[{"kind":"text","text":"Performing agent tasks"}],"messageId":"37b1d2ec-e104-4f71-be5e-456f564b492a","taskId":"76432003-c767-4c56-a541-a2893b04884e","contextId":"631ce58e-d8ed-41bf-918f-bceb44aef079"},{"kind":"message","role":"agent","parts":[{"kind":"text","text":"Processing with tools: weather_tool"}],"messageId":"6b1da66d-ea89-44f8-942f-ae690d5ac4f0","taskId":"76432003-c767-4c56-a541-a2893b04884e","contextId":"631ce58e-d8ed-41bf-918f-bceb44aef079"},{"kind":"message","role":"agent","parts":[{"kind":"text","text":"Completed weather_tool"}],"messageId":"b5c68ec5-3ba2-4aa9-97b7-404ed3e470f4","taskId":"76432003-c767-4c56-a541-a2893b04884e","contextId":"631ce58e-d8ed-41bf-918f-bceb44aef079"},{"kind":"message","role":"agent","parts":[{"kind":"text","text":"Agent thinking and activity finished"}],"messageId":"82874bbb-8e20-43e5-b5e4-acb18f2f127b","taskId":"76432003-c767-4c56-a541-a2893b04884e","contextId":"631ce58e-d8ed-41bf-918f-bceb44aef079"}],"metadata":{"agent_name":"WeatherAgentLangChain","step_id":"final_004","previous_step_ids":["tool_weat_done_003"],"time":1.0534781000387738E-2,"status":"finished","tool_info":{"id":"call_1_1","name":"weather_tool","args":{"city":"Jakarta"},"output":"32°C, Partly cloudy with high humidity","execution_time":4.506111145019531E-5},"step_usage":{"input_tokens":160,"output_tokens":16,"total_tokens":176},"total_usage":{"input_tokens":280,"output_tokens":34,"total_tokens":314}}})";

// A copy of `task` under fresh ids, each string made anew as a run makes its own.
a2a::Task fresh_copy(const a2a::Task& task) {
  a2a::Task copy = a2a::Task::from_json(task.to_json());
  copy.id = host::uuid4();
  copy.context_id = host::uuid4();
  if (copy.history)
    for (auto& message : *copy.history) {
      message.task_id = copy.id;
      message.context_id = copy.context_id;
    }
  return copy;
}

void finished_tasks(int count) {
  const a2a::Task model = a2a::Task::from_json(host::parse_json(kFinishedTask));
  std::vector<a2a::Task> copies;
  copies.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) copies.push_back(fresh_copy(model));
  a2a::InMemoryTaskStore store;
  const std::size_t before = allocated();
  host::run_blocking([&]() -> host::Task<void> {
    for (const auto& task : copies) co_await store.save_copy(task);
  }());
  const std::size_t after = allocated();
  std::printf("%-44s %10.0f bytes (JSON text %zu bytes)\n", "finished task in InMemoryTaskStore",
              static_cast<double>(after - before) / count, host::to_json_text(model.to_json()).size());
  // What the store's form for a finished task costs a reader: get() reads the task back.
  const auto start = std::chrono::steady_clock::now();
  host::run_blocking([&]() -> host::Task<void> {
    for (const auto& task : copies) co_await store.get(task.id);
  }());
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  std::printf("%-44s %10.2f us\n", "get of a finished task", took.count() / count);
}

void open_streams(int count) {
  host::run_blocking([&]() -> host::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    net::HttpServer server(executor);
    a2a::AgentCard card;
    card.name = "memory";
    card.url = "http://127.0.0.1/";
    card.version = "1";
    card.capabilities.streaming = true;
    auto handler = std::make_shared<a2a::DefaultRequestHandler>(std::make_shared<a2a::testing::ScriptedExecutor>(),
                                                                std::make_shared<a2a::InMemoryTaskStore>());
    server.add_routes(a2a::A2AApplication(card, handler).routes());
    server.listen("127.0.0.1", 0);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server.port());
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
    sockets.reserve(static_cast<std::size_t>(count));
    const std::size_t before = allocated();
    for (int i = 0; i < count; ++i) {
      const std::string body =
          R"({"jsonrpc":"2.0","id":1,"method":"message/stream","params":{"message":{"role":"user","messageId":")" +
          host::uuid4() + R"(","parts":[{"kind":"text","text":"hang"}],"kind":"message"}}})";
      const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
      auto socket = std::make_unique<asio::ip::tcp::socket>(executor);
      co_await socket->async_connect(endpoint, asio::use_awaitable);
      co_await asio::async_write(*socket, asio::buffer(request), asio::use_awaitable);
      // The head and the first events: the task is running and its stream open.
      char head[256];
      co_await asio::async_read(*socket, asio::buffer(head), asio::use_awaitable);
      sockets.push_back(std::move(socket));
    }
    const std::size_t after = allocated();
    std::printf("%-44s %10.0f bytes\n", "open stream (task working, client waiting)",
                static_cast<double>(after - before) / count);
    for (auto& socket : sockets) socket->close();
    co_await server.stop();
  }());
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  auto number = [&](const char* key, int fallback) { return args.count(key) ? std::stoi(args[key]) : fallback; };
  std::printf("allocator count: %s\n", mallctl ? "jemalloc stats.allocated" : "mallinfo2");
  finished_tasks(number("--tasks", 20000));
  open_streams(number("--streams", 1000));
  return 0;
}
