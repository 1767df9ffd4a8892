// An in-process model for tests and benchmarks of the weather examples: it calls the weather tool
// for Jakarta, then answers with what the tool said, streamed in two pieces. A question that
// contains "slowly" makes it think for 30 seconds (a task to cancel).
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "host/codec.hpp"
#include "host/task.hpp"
#include "platform/tavren_inference/lm_invoker.hpp"
#include "platform/tavren_inference/model_id.hpp"
#include "platform/tavren_core/event_emitter.hpp"

namespace tavren_agents::examples::testing {

class WeatherModel : public tavren_inference::BaseLMInvoker {
 public:
  WeatherModel()
      : BaseLMInvoker(tavren_inference::ModelId(tavren_inference::ModelProvider::OPENAI, "weather-model"),
                      no_retries()) {}

  std::string_view class_name() const noexcept override { return "WeatherModel"; }

 protected:
  host::Task<tavren_inference::LMOutput> _invoke(const Request& request) override {
    const tavren_inference::Message* last = request.messages.empty() ? nullptr : &request.messages.back();
    std::string tool_output;
    std::string user_text;
    if (last != nullptr) {
      for (const auto& content : last->contents) {
        if (const auto* result = std::get_if<tavren_inference::ToolResult>(&content))
          tool_output = result->output.is_string() ? std::string(result->output.as_string()) : host::to_json_text(result->output);
        if (const auto* text = std::get_if<std::string>(&content)) user_text += *text;
      }
    }
    tavren_inference::LMOutput output;
    if (!tool_output.empty()) {
      std::string first = "The weather in Jakarta is ";
      std::string second = tool_output + ".";
      if (request.event_emitter) {
        host::Json piece_one(first);
        co_await request.event_emitter->emit(tavren_core::EventType::RESPONSE, tavren_core::EventLevel::INFO,
                                             std::move(piece_one));
        host::Json piece_two(second);
        co_await request.event_emitter->emit(tavren_core::EventType::RESPONSE, tavren_core::EventLevel::INFO,
                                             std::move(piece_two));
      }
      output.response = first + second;
      co_return output;
    }
    if (user_text.find("slowly") != std::string::npos) co_await host::sleep(30);
    tavren_inference::ToolCall call;
    call.id = "call_" + host::uuid4_hex().substr(0, 12);
    call.name = "weather_tool";
    call.args["city"] = "Jakarta";
    output.tool_calls.push_back(std::move(call));
    co_return output;
  }

 private:
  static tavren_inference::LMInvokerConfig no_retries() {
    tavren_inference::LMInvokerConfig config;
    tavren_core::RetryConfig retry;
    retry.max_retries = 0;
    config.retry_config = retry;
    return config;
  }
};

}  // namespace tavren_agents::examples::testing
