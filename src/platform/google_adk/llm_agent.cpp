#include "platform/google_adk/llm_agent.hpp"

#include <cctype>
#include <map>
#include <set>

#include "host/errors.hpp"
#include "host/pyformat.hpp"

namespace google_adk {

namespace {

constexpr std::string_view TRANSFER_TOOL = "transfer_to_agent";

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto head = static_cast<unsigned char>(name.front());
  if (!(std::isalpha(head) || head == '_')) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || u == '_')) return false;
  }
  return true;
}

std::string checked_name(std::string name) {
  if (!is_identifier(name)) {
    throw host::ValueError("Found invalid agent name: `" + name +
                           "`. Agent name must be a valid identifier. It should start with a letter (a-z, A-Z) or an "
                           "underscore (_), and can only contain letters, digits (0-9), and underscores.");
  }
  if (name == "user") throw host::ValueError("Agent name cannot be `user`. `user` is reserved for end-user's input.");
  return name;
}

// Another agent's step as context for this agent's model: a user turn that tells who did what.
std::optional<genai::Content> as_context(const Event& event) {
  std::vector<genai::Part> parts{genai::Part::from_text("For context:")};
  for (const auto& part : *event.content->parts) {
    if (part.text && !part.text->empty()) {
      parts.push_back(genai::Part::from_text("[" + event.author + "] said: " + *part.text));
    } else if (part.function_call) {
      parts.push_back(genai::Part::from_text("[" + event.author + "] called tool `" + part.function_call->name +
                                             "` with parameters: " + host::py_str(part.function_call->args)));
    } else if (part.function_response) {
      parts.push_back(genai::Part::from_text("[" + event.author + "] `" + part.function_response->name +
                                             "` tool returned result: " +
                                             host::py_str(part.function_response->response)));
    }
  }
  if (parts.size() == 1) return std::nullopt;
  return genai::Content{"user", std::move(parts)};
}

FunctionDeclaration transfer_declaration(const std::vector<std::shared_ptr<BaseAgent>>& sub_agents) {
  host::JsonArray names;
  for (const auto& agent : sub_agents) names.push_back(host::Json(agent->name));
  host::JsonObject agent_name{{"type", "string"}, {"enum", std::move(names)}};
  host::JsonObject parameters{{"type", "object"},
                              {"properties", host::JsonObject{{"agent_name", std::move(agent_name)}}},
                              {"required", host::JsonArray{"agent_name"}}};
  return FunctionDeclaration{std::string(TRANSFER_TOOL), "Transfer the question to another agent.",
                             std::move(parameters)};
}

std::string transfer_instruction(const std::vector<std::shared_ptr<BaseAgent>>& sub_agents) {
  std::string text = "\n\nYou have a list of other agents to transfer to:\n";
  for (const auto& agent : sub_agents) {
    text += "\nAgent name: " + agent->name + "\nAgent description: " + agent->description + "\n";
  }
  text +=
      "\nIf you are the best to answer the question according to your description, you can answer it.\n"
      "If another agent is better for answering the question according to its description, call `" +
      std::string(TRANSFER_TOOL) +
      "` function to transfer the question to that agent. When transferring, do not generate any text other than "
      "the function call.";
  return text;
}

}  // namespace

BaseAgent::BaseAgent(std::string name_, std::string description_, std::vector<std::shared_ptr<BaseAgent>> sub_agents_)
    : name(checked_name(std::move(name_))), description(std::move(description_)), sub_agents(std::move(sub_agents_)) {
  for (const auto& agent : sub_agents) {
    if (!agent) throw host::ValueError("Agent '" + name + "' was given a null sub-agent");
    agent->parent_ = this;
  }
}

std::shared_ptr<BaseAgent> BaseAgent::find_agent(std::string_view agent_name) {
  if (name == agent_name) return shared_from_this();
  for (const auto& agent : sub_agents) {
    if (auto found = agent->find_agent(agent_name)) return found;
  }
  return nullptr;
}

LlmAgent::LlmAgent(LlmAgentOptions options)
    : BaseAgent(std::move(options.name), std::move(options.description), std::move(options.sub_agents)),
      instruction(std::move(options.instruction)),
      model(std::move(options.model)),
      tools(std::move(options.tools)),
      generate_content_config(options.generate_content_config) {
  for (const auto& tool : tools) {
    if (!tool) throw host::ValueError("Agent '" + name + "' was given a null tool");
  }
  if (const auto* llm = std::get_if<BaseLlmPtr>(&model); llm && !*llm) {
    throw host::ValueError("Agent '" + name + "' was given a null model");
  }
}

std::string LlmAgent::model_name() const {
  if (const auto* text = std::get_if<std::string>(&model)) return *text;
  return std::get<BaseLlmPtr>(model)->model;
}

BaseLlmPtr LlmAgent::canonical_model() {
  if (const auto* llm = std::get_if<BaseLlmPtr>(&model)) return *llm;
  const std::string& text = std::get<std::string>(model);
  if (text.empty()) {
    for (BaseAgent* ancestor = parent_agent(); ancestor != nullptr; ancestor = ancestor->parent_agent()) {
      if (auto* llm_ancestor = dynamic_cast<LlmAgent*>(ancestor)) return llm_ancestor->canonical_model();
    }
    throw host::ValueError("No model found for agent " + name + ".");
  }
  std::lock_guard guard(model_lock_);
  if (!resolved_) resolved_ = resolve_llm(text);
  return resolved_;
}

LlmRequest LlmAgent::build_request(const InvocationContext& context) const {
  LlmRequest request;
  request.system_instruction = instruction;
  if (!sub_agents.empty()) request.system_instruction += transfer_instruction(sub_agents);
  request.config = generate_content_config;
  for (const auto& tool : tools) {
    if (auto declaration = tool->_get_declaration()) request.tools.push_back(std::move(*declaration));
  }
  if (!sub_agents.empty()) request.tools.push_back(transfer_declaration(sub_agents));
  for (const auto& event : context.session->events()) {
    if (!event.content || !event.content->parts || event.content->parts->empty()) continue;
    if (event.author == "user" || event.author == name) {
      request.contents.push_back(*event.content);
    } else if (auto context_content = as_context(event)) {
      request.contents.push_back(std::move(*context_content));
    }
  }
  return request;
}

host::Task<genai::FunctionResponse> LlmAgent::call_tool(const genai::FunctionCall& call) {
  genai::FunctionResponse response;
  response.id = call.id;
  response.name = call.name;
  ToolPtr tool;
  for (const auto& candidate : tools) {
    if (candidate->name == call.name) {
      tool = candidate;
      break;
    }
  }
  if (!tool) {
    response.response = host::JsonObject{{"error", "Function " + call.name + " is not found in the tools_dict."}};
    co_return response;
  }
  host::JsonObject args = call.args.is_object() ? call.args.as_object() : host::JsonObject{};
  // A failing tool answers the model with its error, so that the model can recover or explain.
  std::optional<std::string> failure;
  host::Json result;
  try {
    result = co_await tool->run_async(std::move(args));
  } catch (...) {
    // A tool a user hands the agent may throw anything: the model gets its error either way.
    failure = host::current_error_message();
  }
  if (failure) {
    response.response = host::JsonObject{{"error", *failure}};
  } else if (result.is_object()) {
    response.response = std::move(result);
  } else {
    response.response = host::JsonObject{{"result", std::move(result)}};
  }
  co_return response;
}

host::AsyncGenerator<Event> LlmAgent::run_async(InvocationContextPtr context) {
  if (!context || !context->session || !context->session_service) {
    throw host::ValueError("Agent '" + name + "' needs an invocation context with a session");
  }
  auto self = std::static_pointer_cast<LlmAgent>(shared_from_this());
  return host::make_generator<Event>([self, context](host::Yield<Event> yield) -> host::Task<> {
    co_await self->turn(context, yield);
  });
}

host::Task<void> LlmAgent::turn(InvocationContextPtr context, host::Yield<Event> yield) {
  while (true) {
    context->increment_llm_call_count();
    LlmRequest request = build_request(*context);
    BaseLlmPtr llm = canonical_model();
    request.model = llm->model;
    LlmResponse response = co_await llm->generate_content_async(std::move(request));

    Event event = Event::make(name, response.content, context->invocation_id);
    event.usage_metadata = response.usage_metadata;
    const std::vector<genai::FunctionCall> calls = event.get_function_calls();
    std::set<std::string> long_running;
    for (const auto& call : calls) {
      for (const auto& tool : tools) {
        if (tool->name == call.name && tool->is_long_running && call.id) long_running.insert(*call.id);
      }
    }
    if (!long_running.empty()) event.long_running_tool_ids = long_running;
    context->session_service->append_event(context->session, event);
    co_await yield(event);
    if (calls.empty()) co_return;

    std::vector<genai::Part> responses;
    std::optional<std::string> transfer;
    for (const auto& call : calls) {
      if (call.name == TRANSFER_TOOL && !sub_agents.empty()) {
        transfer = call.args.is_object() ? host::get_string(call.args.as_object(), "agent_name") : std::string();
        genai::FunctionResponse answer{call.id, call.name, host::JsonObject{}};
        responses.push_back(genai::Part::from_function_response(std::move(answer)));
        continue;
      }
      genai::FunctionResponse answer = co_await call_tool(call);
      // A long-running tool that has nothing to say yet is answered later, from outside the run.
      const bool pending = call.id && long_running.contains(*call.id) && answer.response.is_object() &&
                           answer.response.as_object().contains("result") &&
                           answer.response.as_object().at("result").is_null();
      if (!pending) responses.push_back(genai::Part::from_function_response(std::move(answer)));
    }
    if (!responses.empty()) {
      Event answer_event = Event::make(name, genai::Content{"user", std::move(responses)}, context->invocation_id);
      answer_event.actions.transfer_to_agent = transfer;
      context->session_service->append_event(context->session, answer_event);
      co_await yield(answer_event);
    }
    if (transfer) {
      std::shared_ptr<BaseAgent> target;
      for (const auto& agent : sub_agents) {
        if (agent->name == *transfer) target = agent;
      }
      if (!target) throw host::ValueError("Agent " + *transfer + " not found in the agent tree.");
      co_await yield.from(target->run_async(context));
      co_return;
    }
    if (!long_running.empty()) co_return;
  }
}

}  // namespace google_adk
