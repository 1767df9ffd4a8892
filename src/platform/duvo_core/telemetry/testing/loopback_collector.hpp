// An error-reporting service on loopback for tests: it accepts the envelopes of one project and
// keeps them, so that a test can read back the events and transactions its code reported.
//
//   LoopbackCollector collector(co_await boost::asio::this_coro::executor);
//   config.dsn = collector.dsn("pubkey");
//   ... report ...
//   co_await collector.drain(current_client());
//   co_await collector.stop();
//   auto transactions = collector.received()->items("transaction");
//
// Envelopes arrive on the loop's threads while a test reads them: the store is locked.
#pragma once

#include <memory>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "net/http_server.hpp"
#include "platform/duvo_core/telemetry/sentry_client.hpp"

namespace duvo_core::telemetry::testing {

// What the collector received; it outlives the collector and its loop.
class Envelopes {
 public:
  void add(std::string body, std::string auth, std::uint16_t remote_port = 0) {
    std::lock_guard guard(lock_);
    bodies_.push_back(std::move(body));
    auth_.push_back(std::move(auth));
    ports_.insert(remote_port);
  }
  // Connections the envelopes came on.
  std::size_t connections() const {
    std::lock_guard guard(lock_);
    return ports_.size();
  }
  std::vector<std::string> bodies() const {
    std::lock_guard guard(lock_);
    return bodies_;
  }
  std::vector<std::string> auth_headers() const {
    std::lock_guard guard(lock_);
    return auth_;
  }
  // The JSON payloads of every envelope item of `type` ("event", "transaction"), in arrival order.
  std::vector<host::JsonObject> items(std::string_view type) const {
    std::vector<host::JsonObject> out;
    for (const auto& body : bodies()) {
      std::vector<std::string> lines;
      std::size_t start = 0;
      for (std::size_t end; (end = body.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(body.substr(start, end - start));
      if (lines.size() >= 3 && host::parse_json_object(lines[1]).at("type") == host::Json(type))
        out.push_back(host::parse_json_object(lines[2]));
    }
    return out;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> bodies_;
  std::vector<std::string> auth_;
  std::set<std::uint16_t> ports_;
};

class LoopbackCollector {
 public:
  explicit LoopbackCollector(boost::asio::any_io_executor executor, std::string project = "42")
      : server_(std::move(executor)), project_(std::move(project)) {
    server_.add_route({"POST", "/api/" + project_ + "/envelope/",
                       [store = received_](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
                         store->add(request.body, request.header("X-Sentry-Auth").value_or(""), request.remote_port);
                         co_return net::ServerResponse::json(host::JsonObject{{"id", "x"}});
                       }});
    server_.listen("127.0.0.1", 0);
  }

  std::string dsn(std::string_view public_key) const {
    return "http://" + std::string(public_key) + "@127.0.0.1:" + std::to_string(server_.port()) + "/" + project_;
  }
  const std::shared_ptr<Envelopes>& received() const noexcept { return received_; }

  // Waits until `client` sent everything it queued.
  static host::Task<void> drain(std::shared_ptr<SentryClient> client) {
    for (int i = 0; client && i < 500 && !client->flush(0.0); ++i) co_await host::sleep(0.01);
  }

  host::Task<void> stop() { co_await server_.stop(); }

 private:
  net::HttpServer server_;
  std::string project_;
  std::shared_ptr<Envelopes> received_ = std::make_shared<Envelopes>();
};

}  // namespace duvo_core::telemetry::testing
