// Tests: a FastMCP app served over HTTP on a loopback port (chosen at run time) by a task of the
// current loop, until stop().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/errors.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "platform/mcp/fast_mcp.hpp"

namespace mcp::testing {

class ServedApp {
 public:
  // `app` must outlive the served app. `transport`: "sse" or "streamable-http".
  static host::Task<std::unique_ptr<ServedApp>> start(FastMCP& app, std::string transport) {
    auto served = std::unique_ptr<ServedApp>(new ServedApp());
    host::AsyncEvent listening;
    ServedApp* self = served.get();
    auto on_listening = [self, &listening](std::uint16_t port) {
      self->port = port;
      listening.set();
    };
    served->serving_ = host::create_task(app.run_http(std::move(transport), "127.0.0.1", 0, on_listening));
    co_await host::wait_for(listening.wait(), 10.0);
    co_return served;
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  host::Task<void> stop() {
    if (!serving_) co_return;
    serving_->cancel();
    try {
      co_await host::wait_for(serving_->result(), 10.0);
    } catch (const host::CancelledError&) {
    }
    serving_.reset();
  }

  std::uint16_t port = 0;

 private:
  ServedApp() = default;
  std::optional<host::TaskHandle<void>> serving_;
};

}  // namespace mcp::testing
