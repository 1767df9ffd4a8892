// Chat-completion calls as a model client makes them (POST JSON, parse the JSON answer), to a
// loopback chat-completions server over http and over https (self-signed), one call after another
// and 32 at once, for our HttpClient and, side by side in the same run, for Node's fetch
// (bench/net_model_calls_node.mjs). Counts the connections the server accepted for each.
// Run from build/default: bench/net_model_calls_bench   (needs node)
#include <benchmark/benchmark.h>

// g++ 12 takes the recycling allocator of Asio coroutine frames for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "net/connection_pool.hpp"
#include "net/http_client.hpp"
#include "net/testing/scripted_peer.hpp"   // server_tls_context
#include "net/testing/self_signed_cert.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr double kSeconds = 2.0;
constexpr int kConcurrency = 32;
// The source tree from the build's own record of it, not from __FILE__ (relative to the build
// folder when ccache rewrites paths, so it would depend on where the bench is started from).
const std::filesystem::path REPO = std::filesystem::path(TAVREN_BENCH_SOURCE_DIR).parent_path();

const std::string kAnswer = [] {
  const std::string body =
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"bench-model",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"The weather in Paris is sunny, 21 degrees."},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":42,"completion_tokens":11,"total_tokens":53}})";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}();

// A keep-alive chat-completions server on its own threads (one loop each), so that the server is
// not what limits either client. It reads a request head and its Content-Length body, and answers.
class ModelServer {
 public:
  explicit ModelServer(std::shared_ptr<asio::ssl::context> tls, unsigned threads = 4) : tls_(std::move(tls)) {
    for (unsigned i = 0; i < threads; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
    acceptor_ = std::make_unique<tcp::acceptor>(*loops_[0], tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(*loops_[0], accept(), asio::detached);
    for (auto& loop : loops_) {
      guards_.emplace_back(loop->get_executor());
      threads_.emplace_back([&loop] { loop->run(); });
    }
  }
  ~ModelServer() {
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) thread.join();
  }
  std::string url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions";
  }
  long connections() const { return connections_.load(); }

 private:
  template <class Stream>
  static asio::awaitable<void> answer(Stream& stream) {
    asio::streambuf input;
    while (true) {
      auto [ec, head_size] = co_await asio::async_read_until(stream, input, "\r\n\r\n", kTuple);
      if (ec) co_return;
      std::string head(asio::buffers_begin(input.data()), asio::buffers_begin(input.data()) + head_size);
      input.consume(head_size);
      std::size_t length = 0;
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        if (auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + 16));
      }
      if (input.size() < length) {
        auto [read_error, got] = co_await asio::async_read(stream, input, asio::transfer_exactly(length - input.size()), kTuple);
        if (read_error) co_return;
      }
      input.consume(length);
      auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(kAnswer), kTuple);
      if (write_error) co_return;
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (!tls_) {
      co_await answer(socket);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (!ec) co_await answer(stream);
  }
  asio::awaitable<void> accept() {
    std::size_t next = 0;
    while (true) {
      auto& loop = *loops_[next++ % loops_.size()];
      auto [ec, socket] = co_await acceptor_->async_accept(loop, kTuple);
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(loop, serve(std::move(socket)), asio::detached);
    }
  }

  std::shared_ptr<asio::ssl::context> tls_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<long> connections_{0};
};

const net::testing::SelfSignedCert& cert() {
  static const net::testing::SelfSignedCert instance;
  return instance;
}

ModelServer& server(bool https) {
  static ModelServer plain(nullptr);
  static ModelServer secure(net::testing::server_tls_context(cert().cert_file(), cert().key_file()));
  return https ? secure : plain;
}

const host::Json& chat_request() {
  static const host::Json request = host::parse_json(
      R"({"model":"bench-model","messages":[{"role":"system","content":"You are a helpful assistant."},)"
      R"({"role":"user","content":"What is the weather in Paris?"}],"temperature":0})");
  return request;
}

// One chat call, the way a model client makes it.
host::Task<void> call(net::HttpClient& client, std::string url) {
  net::Headers headers{{"Authorization", "Bearer sk-bench"}};
  net::Response response = co_await client.post_json(std::move(url), chat_request(), std::move(headers));
  response.raise_for_status();
  const host::Json answer = response.json();
  if (answer.at("choices").at(0).at("message").at("content").as_string().empty()) throw std::runtime_error("empty");
}

host::Task<long> calls_for(net::HttpClient& client, std::string url, std::chrono::steady_clock::time_point until) {
  long calls = 0;
  while (std::chrono::steady_clock::now() < until) {
    co_await call(client, url);
    ++calls;
  }
  co_return calls;
}

host::Task<long> run_ours(std::string url, int concurrency, double seconds) {
  net::HttpClient client(net::RequestOptions{.ca_file = cert().cert_file()});
  co_await call(client, url);   // warm: the first connection (and TLS session) outside the count
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double>(seconds));
  std::vector<host::TaskHandle<long>> workers;
  for (int i = 0; i < concurrency; ++i) workers.push_back(host::create_task(calls_for(client, url, until)));
  long calls = 0;
  for (auto& worker : workers) calls += co_await worker.result();
  co_return calls;
}

void report(benchmark::State& state, long calls, double seconds, long connections) {
  state.counters["calls_per_s"] = static_cast<double>(calls) / seconds;
  state.counters["connections"] = static_cast<double>(connections);
  state.SetIterationTime(seconds);
}

void BM_Ours(benchmark::State& state) {
  const bool https = state.range(0) != 0;
  const int concurrency = static_cast<int>(state.range(1));
  ModelServer& peer = server(https);
  for (auto _ : state) {
    const long before = peer.connections();
    const auto start = std::chrono::steady_clock::now();
    const long calls = host::run_blocking(run_ours(peer.url(), concurrency, kSeconds));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report(state, calls, seconds, peer.connections() - before);
  }
}

void BM_NodeFetch(benchmark::State& state) {
  const bool https = state.range(0) != 0;
  const int concurrency = static_cast<int>(state.range(1));
  ModelServer& peer = server(https);
  const std::string command = "NODE_EXTRA_CA_CERTS='" + cert().cert_file() + "' node '" +
                              (REPO / "bench/net_model_calls_node.mjs").string() + "' '" + peer.url() + "' " +
                              std::to_string(concurrency) + " " + std::to_string(kSeconds);
  for (auto _ : state) {
    const long before = peer.connections();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
      state.SkipWithError("cannot start node");
      return;
    }
    long calls = 0;
    double seconds = 0;
    const int read = std::fscanf(pipe, "%ld %lf", &calls, &seconds);
    if (pclose(pipe) != 0 || read != 2) {
      state.SkipWithError("node client failed");
      return;
    }
    report(state, calls, seconds, peer.connections() - before);
  }
}

}  // namespace

// Arguments: https (0/1), concurrent calls.
BENCHMARK(BM_Ours)->ArgsProduct({{0, 1}, {1, kConcurrency}})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_NodeFetch)->ArgsProduct({{0, 1}, {1, kConcurrency}})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
