// Shared by the base agent's tests: a concrete agent with counting MCP hooks, an MCP client that
// never connects, log capture and a recording LM-invoker factory.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/task.hpp"
#include "platform/tavren_inference/lm_invoker_registry.hpp"
#include "platform/tavren_inference/scripted_lm_invoker.hpp"
#include "tavren_agents/agent/base_agent.hpp"
#include "tavren_agents/mcp/client/base_mcp_client.hpp"
#include "tavren_agents/utils/logger_manager.hpp"
#include "tavren_agents/utils/testing/log_capture.hpp"

namespace tavren_agents::agent::testing {

// The message of what `f` throws, or "<no error>".
inline std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Whether `messages` are as many as `prefixes`, each beginning with its own, and each names `text`
// once: the lines that the layers of a failure write, each with the failure's text.
inline bool each_begins_in_order_naming_once(const std::vector<std::string>& messages,
                                             const std::vector<std::string>& prefixes, std::string_view text) {
  if (messages.size() != prefixes.size()) return false;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (!messages[i].starts_with(prefixes[i]) || messages[i].find(text) != messages[i].rfind(text)) return false;
  return true;
}

// Captures one logger's records (the base agent's by default), debug included, while it lives.
class LogCapture : public tavren_agents::utils::testing::LogCapture {
 public:
  explicit LogCapture(std::string_view name = "tavren_agents.agent.base_agent")
      : tavren_agents::utils::testing::LogCapture(std::string(name)) {}
  // Lines ("LEVEL message") that hold `text`, so that a level can be part of what is counted.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }
};

// An MCP client over the agent's servers that is never connected.
class FakeMCPClient : public mcp::client::BaseMCPClient {
 public:
  explicit FakeMCPClient(tavren_tools::MCPServerMap servers) : BaseMCPClient(std::move(servers)) {}
};

// An MCP client whose clean-up fails with a host::RuntimeError of `error`.
class FailingCleanupMCPClient : public FakeMCPClient {
 public:
  explicit FailingCleanupMCPClient(std::string error) : FakeMCPClient({}), error_(std::move(error)) {}
  host::Task<void> cleanup(CleanupCall) override {
    throw host::RuntimeError(error_);
    co_return;
  }

 private:
  std::string error_;
};

// A concrete agent whose MCP hooks count their calls and can be told to fail.
class TestAgent : public BaseAgent {
 public:
  using BaseAgent::BaseAgent;
  std::string_view class_name() const override { return "TestAgent"; }

  host::Json run(std::string query, host::JsonObject kwargs) override {
    return host::run_blocking(arun(std::move(query), std::move(kwargs)));
  }
  host::Task<host::Json> arun(std::string query, host::JsonObject) override {
    const McpRunUse mcp_use = co_await _ensure_mcp_tools_for_run();
    co_return host::JsonObject{{"output", query}};
  }
  host::AsyncGenerator<host::Json> arun_stream(std::string query, host::JsonObject) override {
    return host::make_generator<host::Json>([query](host::Yield<host::Json> yield) -> host::Task<> {
      co_await yield(host::Json(query));
    });
  }
  void register_a2a_agents(std::vector<::a2a::AgentCard>) override {}

  // ---- MCP hooks
  void _initialize_mcp_client() override {
    ++init_calls;
    if (init_error) throw host::RuntimeError(*init_error);
    if (supports_mcp) _set_mcp_client_safely(std::make_shared<FakeMCPClient>(mcp_servers()));
  }
  host::Task<void> _register_mcp_tools() override {
    ++register_calls;
    if (registration_delay > 0) co_await host::sleep(registration_delay);
    if (registration_error) throw host::ConnectionError(*registration_error);
  }

  // Open for the tests.
  using BaseAgent::_mcp_config;
  using BaseAgent::_mcp_tools_initialized;
  using BaseAgent::_set_mcp_client_safely;

  bool supports_mcp = true;
  std::optional<std::string> init_error;
  std::optional<std::string> registration_error;
  double registration_delay = 0;
  std::atomic<int> init_calls = 0;
  std::atomic<int> register_calls = 0;
};

inline std::shared_ptr<TestAgent> make_agent(BaseAgentOptions options = {}) {
  if (options.name.empty()) options.name = "tester";
  if (options.instruction.empty()) options.instruction = "Test things.";
  return std::make_shared<TestAgent>(std::move(options));
}

// Records every build_lm_invoker call for one provider and answers with a scripted invoker.
class RecordingInvokerFactory {
 public:
  struct Call {
    tavren_inference::ModelId model_id;
    host::Json credentials;
    tavren_inference::LMInvokerConfig config;
  };

  explicit RecordingInvokerFactory(std::string_view provider)
      : registration_(provider, [this](const tavren_inference::ModelId& id, const host::Json& credentials,
                                       const tavren_inference::LMInvokerConfig& config) {
          calls.push_back(Call{id, credentials, config});
          return std::make_shared<tavren_inference::ScriptedLMInvoker>(
              std::vector<tavren_inference::ScriptedResponse>{}, id);
        }) {}

  std::vector<Call> calls;

 private:
  tavren_inference::LMInvokerRegistration registration_;
};

}  // namespace tavren_agents::agent::testing
