// Hello World Model Switch CLI.
//
// A command-line chat with a LangChainAgent that can switch, at any moment, between ten model ids
// and shows how an agent configuration carries credentials of each kind: a map (AWS Bedrock), the
// path of a credential file (a Google service account), an API key text, whose kind the agent
// detects by itself, and the deprecated lm_api_key field, which still works. The conversation so
// far goes with every message, across switches too.
//
// Commands at "You: ": /help, /switch, /exit. Credentials come from the environment (and the
// nearest ".env" file, whose values do not replace variables already set): BEDROCK_ACCESS_KEY_ID,
// BEDROCK_SECRET_ACCESS_KEY, GOOGLE_VERTEX_AI_CREDENTIAL_PATH, DEEPINFRA_API_KEY, and the
// providers' own variables (OPENAI_API_KEY ...).
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "examples/run_frame/agents.hpp"
#include "examples/run_frame/command_chat.hpp"
#include "examples/run_frame/program.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/agent/langchain_agent.hpp"
#include "tavren_agents/utils/env_loader.hpp"

using namespace tavren_agents;
using namespace tavren_agents::examples::run_frame;

namespace {

// The endpoints of the OpenAI-compatible and Azure entries: operator settings.
constexpr std::string_view DEEPINFRA_BASE_URL = "https://api.deepinfra.com/v1/openai";
constexpr std::string_view SECOND_SERVER_BASE_URL = "https://llm.example.internal/v1/";
constexpr std::string_view AZURE_ENDPOINT = "https://example-resource.openai.azure.com";
constexpr std::string_view AZURE_DEPLOYMENT = "gpt-4o-mini-deployment";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text += part;
  return text;
}

std::vector<std::string> MODEL_IDS;
std::map<std::string, agent::AgentConfig> MODEL_CONFIGS;

agent::AgentConfig with_hyperparameters(host::JsonObject hyperparameters) {
  agent::AgentConfig config;
  config.lm_hyperparameters = std::move(hyperparameters);
  return config;
}

agent::AgentConfig deepinfra_config(const std::optional<std::string>& deepinfra_key) {
  agent::AgentConfig config;
  config.lm_base_url = std::string(DEEPINFRA_BASE_URL);
  config.lm_api_key = deepinfra_key;
  return config;
}

// Read once, after the ".env" file has been loaded.
void build_model_tables() {
  // Placeholders that carry no credentials stand in for unset variables.
  const std::string bedrock_access_key_id = env("BEDROCK_ACCESS_KEY_ID").value_or("your-bedrock-access-key-id");
  const std::string bedrock_secret_access_key =
      env("BEDROCK_SECRET_ACCESS_KEY").value_or("your-bedrock-secret-access-key");
  const std::string vertex_credential_path =
      env("GOOGLE_VERTEX_AI_CREDENTIAL_PATH").value_or("path/to/your/service-account.json");
  const std::optional<std::string> deepinfra_key = env("DEEPINFRA_API_KEY");

  const std::string bedrock = "bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0";
  const std::string deepinfra_qwen = cat({"openai-compatible/", DEEPINFRA_BASE_URL, ":Qwen/Qwen3-30B-A3B"});
  const std::string deepinfra_v3 = cat({"openai-compatible/", DEEPINFRA_BASE_URL, ":deepseek-ai/DeepSeek-V3"});
  const std::string deepinfra_r1 = cat({"openai-compatible/", DEEPINFRA_BASE_URL, ":deepseek-ai/DeepSeek-R1-0528"});
  const std::string second_server = cat({"openai-compatible/", SECOND_SERVER_BASE_URL, ":Qwen/Qwen3-32B-AWQ"});
  const std::string azure = cat({"azure-openai/", AZURE_ENDPOINT, ":", AZURE_DEPLOYMENT});
  MODEL_IDS = {"openai/gpt-4.1", "google/gemini-2.5-flash", bedrock, "google/gemini-2.5-pro", deepinfra_qwen,
               deepinfra_v3, deepinfra_r1, second_server, "openai-compatible/Qwen/Qwen3-30B-A3B", azure};

  MODEL_CONFIGS.emplace("openai/gpt-4.1", with_hyperparameters({{"temperature", 1.0}}));
  agent::AgentConfig bedrock_config = with_hyperparameters({{"temperature", 0.7}, {"maxTokens", 1000}});
  bedrock_config.lm_credentials =
      host::JsonObject{{"access_key_id", bedrock_access_key_id}, {"secret_access_key", bedrock_secret_access_key}};
  MODEL_CONFIGS.emplace(bedrock, std::move(bedrock_config));
  agent::AgentConfig vertex_config = with_hyperparameters({{"temperature", 0.7}});
  vertex_config.lm_credentials = host::Json(vertex_credential_path);
  MODEL_CONFIGS.emplace("google/gemini-2.5-pro", std::move(vertex_config));
  MODEL_CONFIGS.emplace(deepinfra_qwen, deepinfra_config(deepinfra_key));
  MODEL_CONFIGS.emplace(deepinfra_v3, deepinfra_config(deepinfra_key));
  MODEL_CONFIGS.emplace(deepinfra_r1, deepinfra_config(deepinfra_key));
  agent::AgentConfig second_config = with_hyperparameters({{"temperature", 1.0}});
  second_config.lm_base_url = std::string(SECOND_SERVER_BASE_URL);
  MODEL_CONFIGS.emplace(second_server, second_config);
  // Configured, though the chat never offers it.
  MODEL_CONFIGS.emplace("openai-compatible/Qwen/Qwen3-32B-AWQ", second_config);
  MODEL_CONFIGS.emplace("openai-compatible/Qwen/Qwen3-30B-A3B", deepinfra_config(deepinfra_key));
  agent::AgentConfig azure_config;
  azure_config.lm_base_url = std::string(AZURE_ENDPOINT);
  MODEL_CONFIGS.emplace(azure, std::move(azure_config));
}

using AgentPtr = std::shared_ptr<agent::LangChainAgent>;

// Makes an agent with the given model id.
AgentPtr make_agent(const std::string& model_id) {
  agent::LangGraphReactAgentOptions options;
  options.name = "HelloWorldAgent-" + model_id;
  options.instruction = "You are a helpful assistant.";
  options.model = model_id;
  if (auto found = MODEL_CONFIGS.find(model_id); found != MODEL_CONFIGS.end()) options.config = found->second;
  return agent::BaseLangGraphAgent::create<agent::LangChainAgent>(std::move(options));
}

// Prints available commands and their descriptions.
void print_help() {
  print_line(
      "\nAvailable commands:\n"
      "  /help    Show this help message\n"
      "  /switch  Switch to another model\n"
      "  /exit    Quit the chat\n"
      "Type anything else to chat with the assistant.\n");
}

// A decimal integer with an optional sign, nothing else. One beyond the range of long long is
// still a number, and no list reaches it: it answers the nearest end of that range.
long long parse_integer(const std::string& text) {
  const std::size_t sign = text.starts_with('+') || text.starts_with('-') ? 1 : 0;
  if (text.size() == sign || text.find_first_not_of("0123456789", sign) != std::string::npos)
    throw host::ValueError("invalid literal for int() with base 10: " + host::py_repr(host::Json(text)));
  try {
    return std::stoll(text, nullptr, 10);
  } catch (const std::out_of_range&) {
    return text.front() == '-' ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  }
}

// Handles model switching. Returns (new_model, new_agent).
std::pair<std::string, AgentPtr> handle_switch_model(const std::string& current_model) {
  print_line("Current model: " + current_model);
  print_line("Available models:");
  for (std::size_t i = 0; i < MODEL_IDS.size(); ++i) print_line("  [" + std::to_string(i + 1) + "] " + MODEL_IDS[i]);
  std::string new_model;
  try {
    const std::string choice = read_prompted_line("Select model number: ");
    const long long number = parse_integer(choice);
    if (number < 1 || number > static_cast<long long>(MODEL_IDS.size())) {
      print_line("Invalid selection. No switch performed.");
      return {current_model, make_agent(current_model)};
    }
    new_model = MODEL_IDS[static_cast<std::size_t>(number - 1)];
  } catch (const std::exception&) {
    print_line("Invalid input. No switch performed.");
    return {current_model, make_agent(current_model)};
  }
  print_line("Switched to model: " + new_model);
  return {new_model, make_agent(new_model)};
}

// Runs the Hello World Model Switch CLI.
void main_program() {
  print_line("Welcome to the Hello World Model Switch CLI!");
  print_line("🎯 Demonstrating Enhanced Credential Auto-Detection:");
  print_line("  • AWS Bedrock with dictionary credentials");
  print_line("  • Google Gemini with API key");
  print_line("  • Google Gemini with service account file");
  print_line("  • Legacy lm_api_key support still works!");
  print_line("");
  host::JsonArray ids;
  for (const auto& id : MODEL_IDS) ids.emplace_back(id);
  print_line("Available models: " + host::py_repr(ids));
  std::string current_model = MODEL_IDS.front();
  AgentPtr current_agent = make_agent(current_model);
  print_line("Loaded model: " + current_model);
  print_line("Type your message, or type /switch to change model, or /exit to quit or /help to show available commands.");
  host::JsonArray history = start_history();
  while (true) {
    const std::string text = read_prompted_line("You: ");
    const std::string command = command_word(text);
    if (command == "/help") {
      print_help();
      continue;
    }
    if (command == "/exit") {
      print_line("Goodbye!");
      break;
    }
    if (command == "/switch") {
      std::tie(current_model, current_agent) = handle_switch_model(current_model);
      continue;
    }
    if (text.empty()) continue;
    append_human_message(history, text);
    try {
      host::JsonObject kwargs{{"messages", earlier_messages(history)}};
      host::Json result = current_agent->run(text, std::move(kwargs));
      const std::string answer = answer_content(result);
      append_ai_message(history, answer);
      print_line("Agent (" + current_model + "): " + answer);
    } catch (const std::exception& e) {
      print_line(std::string("Error: ") + e.what());
    }
  }
}

}  // namespace

int main() {
  utils::load_local_env(false);
  build_model_tables();
  return run_blocking_main(main_program);
}
