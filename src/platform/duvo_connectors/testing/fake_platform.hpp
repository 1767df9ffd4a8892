// A loopback stand-in for the connector platform's HTTP interface, for tests: it answers each
// request with the test's handler (on the server's own thread) and keeps every request.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "net/http_server.hpp"
#include "platform/minio/testing/threaded_server.hpp"

namespace duvo_connectors::testing {

inline constexpr const char* FAKE_API_KEY = "test-key";

struct FakeCall {
  std::string kind;      // "action", "modules" or "tools"
  std::string action;    // app of an action or of a tool listing
  std::string endpoint;
  host::JsonObject input;
  std::string api_key;
  std::uint16_t remote_port = 0;   // tells the connections apart
};

class FakeDuvoPlatform {
 public:
  // The answer to one call: a status and a JSON body.
  struct Reply {
    int status = 200;
    host::Json body;
  };
  using Handler = std::function<Reply(const FakeCall&)>;

  explicit FakeDuvoPlatform(Handler handler) : handler_(std::move(handler)), server_(routes()) {}

  std::string base_url() const { return server_.base_url(); }
  std::vector<FakeCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Connections the calls came on.
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    std::set<std::uint16_t> ports;
    for (const FakeCall& call : calls_) ports.insert(call.remote_port);
    return ports.size();
  }
  std::size_t call_count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  void set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

 private:
  net::ServerResponse answer(FakeCall call, const net::ServerRequest& request) {
    call.remote_port = request.remote_port;
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      handler = handler_;
    }
    Reply reply = handler(call);
    return net::ServerResponse::json(reply.body, reply.status);
  }

  std::vector<net::Route> routes() {
    auto key_of = [](const net::ServerRequest& request) { return request.header("X-Api-Key").value_or(""); };
    std::vector<net::Route> routes;
    routes.push_back({"POST", "/v1/actions/{action}/{endpoint}",
                      [this, key_of](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
                        FakeCall call{"action", request.path_params.at("action"), request.path_params.at("endpoint"),
                                      {}, key_of(request)};
                        const host::Json body = request.json();
                        if (const host::Json* input = body.get_object().if_contains("input"))
                          call.input = input->get_object();
                        co_return answer(std::move(call), request);
                      }});
    routes.push_back({"GET", "/v1/modules",
                      [this, key_of](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
                        FakeCall call{"modules", "", "", {}, key_of(request)};
                        co_return answer(std::move(call), request);
                      }});
    routes.push_back({"GET", "/v1/modules/{app}/tools",
                      [this, key_of](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
                        FakeCall call{"tools", request.path_params.at("app"), "", {}, key_of(request)};
                        co_return answer(std::move(call), request);
                      }});
    return routes;
  }

  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<FakeCall> calls_;
  minio::testing::ThreadedServer server_;  // last: stops before the rest goes
};

}  // namespace duvo_connectors::testing
