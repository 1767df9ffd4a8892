// Agent construction: the contract's attributes and not-implemented messages, configuration
// processing, the LM invoker's settings, provider detection and credential precedence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>

#include "host/errors.hpp"
#include "host/warnings.hpp"
#include "net/testing/async_test.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "platform/tavren_inference/scripted_chat_model.hpp"
#include "tavren_agents/agent/base_agent_test_support.hpp"
#include "tavren_agents/agent/google_adk_agent.hpp"
#include "tavren_agents/agent/langflow_agent.hpp"
#include "tavren_agents/agent/langgraph_react_agent.hpp"

namespace tavren_agents::agent {
namespace {

using testing::LogCapture;
using testing::make_agent;
using testing::RecordingInvokerFactory;

// Leaves every operation to the contract's base bodies.
class BareAgent : public BaseAgent {
 public:
  using BaseAgent::BaseAgent;
  std::string_view class_name() const override { return "BareAgent"; }
  host::Json run(std::string q, host::JsonObject kw) override { return AgentInterface::run(q, kw); }
  host::Task<host::Json> arun(std::string q, host::JsonObject kw) override { return AgentInterface::arun(q, kw); }
  host::AsyncGenerator<host::Json> arun_stream(std::string q, host::JsonObject kw) override {
    return AgentInterface::arun_stream(q, kw);
  }
  void register_a2a_agents(std::vector<a2a::AgentCard> cards) override {
    AgentInterface::register_a2a_agents(std::move(cards));
  }
};

class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

langchain_core::ToolPtr tool_named(std::string name) {
  return langchain_core::tool(std::move(name), "a tool", host::JsonObject{{"type", "object"}},
                              [](host::JsonObject) { return host::Json("ok"); });
}

using testing::message_of;

TEST(AgentContract, DescriptionAndExtraKeywords) {
  auto none = make_agent({.description = std::nullopt, .kwargs = {{"unused", 1}}});
  EXPECT_EQ(none->description, "Test things.");
  EXPECT_EQ(make_agent({.description = ""})->description, "Test things.");
  EXPECT_EQ(make_agent({.description = "Mine"})->description, "Mine");
  EXPECT_EQ(none->lm_invoker, nullptr);
  EXPECT_EQ(none->config, nullptr);
  EXPECT_TRUE(none->mcp_config().empty());
}

TEST(AgentContract, NotImplementedMessagesNameTheDerivedClass) {
  BaseAgentOptions options;
  options.name = "bare";
  options.instruction = "i";
  auto agent = std::make_shared<BareAgent>(std::move(options));
  EXPECT_EQ(message_of([&] { agent->run("q", {}); }), "'BareAgent' has not implemented the 'run' method.");
  EXPECT_EQ(message_of([&] { agent->register_a2a_agents({}); }),
            "'BareAgent' has not implemented the 'register_a2a_agents' method.");
  EXPECT_EQ(message_of([&] { agent->AgentInterface::add_mcp_server(host::JsonObject{}); }),
            "'BareAgent' has not implemented the 'add_mcp_server' method.");
  host::run_blocking([&]() -> host::Task<> {
    host::JsonObject no_kwargs;
    std::string query = "q";
    CO_EXPECT_THROW(co_await agent->arun(query, no_kwargs), host::NotImplementedError);
    auto stream = agent->arun_stream(query, no_kwargs);
    CO_EXPECT_THROW(co_await stream.next(), host::NotImplementedError);
    auto a2a_stream = agent->arun_a2a_stream(query, no_kwargs);
    try {
      co_await a2a_stream.next();
      ADD_FAILURE() << "no error";
    } catch (const host::NotImplementedError& e) {
      EXPECT_STREQ(e.what(), "'BareAgent' has not implemented the 'arun_a2a_stream' method.");
    }
  }());
}

TEST(BaseAgentConstruction, NoModelToolsOrConfiguration) {
  LogCapture log;
  auto agent = make_agent();
  EXPECT_EQ(agent->lm_invoker, nullptr);
  EXPECT_TRUE(agent->model.empty());
  EXPECT_EQ(agent->config, nullptr);
  EXPECT_TRUE(agent->tools.empty());
  EXPECT_TRUE(agent->tool_configs.empty());
  EXPECT_EQ(agent->mcp_client, nullptr);
  EXPECT_FALSE(agent->_mcp_tools_initialized);
  EXPECT_EQ(agent->model_provider(), "unknown");
  EXPECT_EQ(agent->name_preprocessor.preprocessor->class_name(), "GoogleNamePreprocessor");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG Agent 'tester': No model provided"});
}

// The base agent hands its own LM invoker to the contract: a caller's keyword of that name is a
// second value for it, whatever the agent's kind.
TEST(BaseAgentConstruction, AnLmInvokerKeywordCollidesInEveryAgentKind) {
  const host::JsonObject kwargs{{"lm_invoker", "mine"}};
  const std::vector<std::pair<std::string, std::function<void()>>> kinds{
      {"base", [&] { (void)make_agent({.kwargs = kwargs}); }},
      {"react",
       [&] {
         LangGraphReactAgentOptions options;
         options.name = "react";
         options.kwargs = kwargs;
         (void)BaseLangGraphAgent::create<LangGraphReactAgent>(std::move(options));
       }},
      {"google_adk",
       [&] {
         GoogleADKAgentOptions options;
         options.name = "adk";
         options.model = "scripted-adk";
         options.kwargs = kwargs;
         (void)std::make_shared<GoogleADKAgent>(std::move(options));
       }},
      {"langflow",
       [&] {
         LangflowAgentOptions options;
         options.name = "flow";
         options.flow_id = "f";
         options.api_key = "k";
         options.kwargs = kwargs;
         (void)std::make_shared<LangflowAgent>(std::move(options));
       }},
  };
  for (const auto& [kind, construct] : kinds) {
    SCOPED_TRACE(kind);
    std::string message;
    try {
      construct();
    } catch (const host::TypeError& e) {
      message = e.what();
    }
    EXPECT_NE(message.find("multiple values for keyword argument 'lm_invoker'"), std::string::npos) << message;
  }
}

TEST(BaseAgentConstruction, ConfigurationProcessing) {
  auto calc = tool_named("calc");
  // Tools without a configuration: a new AgentConfig that holds only them.
  auto with_tools = make_agent({.tools = {calc}});
  ASSERT_NE(std::dynamic_pointer_cast<AgentConfig>(with_tools->config), nullptr);
  EXPECT_EQ(with_tools->config->tools, std::vector<langchain_core::ToolPtr>{calc});
  EXPECT_EQ(with_tools->config->to_json({.exclude_none = true}), host::JsonObject{});

  // A map: lm_hyperparameters moves to default_hyperparameters unless both are there.
  host::JsonObject map{{"lm_hyperparameters", {{"temperature", 0.1}}}};
  auto from_map = make_agent({.config = map});
  EXPECT_EQ(from_map->config->default_hyperparameters, (host::JsonObject{{"temperature", 0.1}}));
  EXPECT_TRUE(map.contains("lm_hyperparameters"));
  host::JsonObject both{{"lm_hyperparameters", {{"a", 1}}}, {"default_hyperparameters", {{"b", 2}}}};
  auto from_both = std::dynamic_pointer_cast<AgentConfig>(make_agent({.config = both})->config);
  EXPECT_EQ(from_both->lm_hyperparameters, (host::JsonObject{{"a", 1}}));
  EXPECT_EQ(from_both->default_hyperparameters, (host::JsonObject{{"b", 2}}));
  // Constructor tools go into a map only when it has no "tools" key at all.
  EXPECT_EQ(make_agent({.tools = {calc}, .config = host::JsonObject{}})->config->tools,
            std::vector<langchain_core::ToolPtr>{calc});
  EXPECT_FALSE(make_agent({.tools = {calc}, .config = host::JsonObject{{"tools", nullptr}}})->config->tools);

  // A shared record is never changed: each agent gets its own copy with its own tools.
  auto shared = std::make_shared<AgentConfig>();
  auto first = make_agent({.tools = {calc}, .config = shared});
  auto second = make_agent({.config = shared});
  EXPECT_FALSE(shared->tools);
  EXPECT_EQ(first->config->tools, std::vector<langchain_core::ToolPtr>{calc});
  EXPECT_FALSE(second->config->tools);
  EXPECT_NE(first->config, second->config);

  // A record with its own tools keeps them; the agent uses the constructor's.
  auto own_tool = tool_named("own");
  auto record = std::make_shared<AgentConfig>();
  record->tools = std::vector<langchain_core::ToolPtr>{own_tool};
  auto keeps = make_agent({.tools = {calc}, .config = record});
  EXPECT_EQ(keeps->config->tools, std::vector<langchain_core::ToolPtr>{own_tool});
  EXPECT_EQ(keeps->tools, std::vector<langchain_core::ToolPtr>{calc});

  EXPECT_EQ(message_of([] { make_agent({.config = host::Json(host::JsonArray{})}); }),
            "Config must be BaseAgentConfig, dict, or None, got <class 'list'>");
  EXPECT_THROW(make_agent({.config = host::JsonObject{{"lm_name", 1}}}), host::ValidationError);
}

// The agent keeps its own copy of a record: a record class of the user's that does not say how
// it is copied is refused, rather than copied as its base without its class and its fields.
TEST(BaseAgentConstruction, ARecordOfAnotherClassIsCopiedAsItsClassOrRefused) {
  struct UncopiedConfig : AgentConfig {
    int level = 3;
  };
  struct TenantConfig : AgentConfig {
    std::string tenant = "t1";

   protected:
    std::shared_ptr<BaseAgentConfig> clone_record() const override { return std::make_shared<TenantConfig>(*this); }
  };
  std::string refused;
  try {
    auto agent = make_agent({.config = std::make_shared<UncopiedConfig>()});
    refused = std::dynamic_pointer_cast<UncopiedConfig>(agent->config) ? "kept its class" : "cut down to its base";
  } catch (const host::TypeError& error) {
    refused = error.what();
  }
  EXPECT_EQ(refused,
            "A configuration record of a class derived from AgentConfig must override clone_record(): its copy would "
            "lose its class and its fields");

  auto calc = tool_named("calc");
  auto given = std::make_shared<TenantConfig>();
  given->tenant = "acme";
  auto agent = make_agent({.tools = {calc}, .config = given});
  auto kept = std::dynamic_pointer_cast<TenantConfig>(agent->config);
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept, given);
  EXPECT_EQ(kept->tenant, "acme");
  EXPECT_EQ(kept->tools, std::vector<langchain_core::ToolPtr>{calc});
  EXPECT_FALSE(given->tools);
}

TEST(BaseAgentConstruction, ModelIdBuildsTheInvokerWithItsSettings) {
  ScopedEnvVar key("OPENAI_API_KEY", "sk-env");
  RecordingInvokerFactory openai("openai");
  LogCapture log;
  auto agent = make_agent({.model = "openai/gpt-4o"});
  ASSERT_EQ(openai.calls.size(), 1u);
  const auto& call = openai.calls[0];
  EXPECT_EQ(call.model_id.to_string(), "openai/gpt-4o");
  EXPECT_EQ(call.credentials, host::Json("sk-env"));
  EXPECT_EQ(call.config.retry_config, DEFAULT_RETRY_CONFIG());
  EXPECT_EQ(call.config.retry_config->max_retries, 5);
  EXPECT_EQ(call.config.retry_config->timeout, 240.0);
  EXPECT_TRUE(call.config.output_analytics);
  EXPECT_TRUE(call.config.tools.empty());
  EXPECT_FALSE(call.config.default_hyperparameters);
  EXPECT_TRUE(call.config.extra.empty());
  EXPECT_NE(agent->lm_invoker, nullptr);
  EXPECT_TRUE(agent->model.empty());
  EXPECT_EQ(agent->model_provider(), "openai");
  EXPECT_EQ(agent->name_preprocessor.preprocessor->class_name(), "OpenAINamePreprocessor");
  EXPECT_EQ(log.lines().at(0), "INFO Agent 'tester': Building LM Invoker from model identifier: openai/gpt-4o");
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("sk-env"), std::string::npos);

  // Record settings: lm_hyperparameters win, extra fields pass, retry settings from a map.
  auto calc = tool_named("calc");
  AgentConfig config;
  config.default_hyperparameters = host::JsonObject{{"t", 1}};
  config.lm_hyperparameters = host::JsonObject{{"t", 2}};
  config.lm_retry_config = RetrySetting(host::JsonObject{{"max_retries", 1}});
  config.extra["output_analytics"] = false;
  config.extra["seed"] = 7;
  make_agent({.model = "openai/gpt-4o", .tools = {calc}, .config = config});
  const auto& tuned = openai.calls.at(1).config;
  EXPECT_EQ(tuned.default_hyperparameters, (host::JsonObject{{"t", 2}}));
  EXPECT_EQ(tuned.retry_config->max_retries, 1);
  EXPECT_FALSE(tuned.output_analytics);
  EXPECT_EQ(tuned.extra, (host::JsonObject{{"seed", 7}}));
  EXPECT_EQ(tuned.tools, std::vector<langchain_core::ToolPtr>{calc});
}

TEST(BaseAgentConstruction, GivenInvokerOrChatModel) {
  LogCapture log;
  auto invoker = std::make_shared<tavren_inference::ScriptedLMInvoker>();
  auto with_invoker = make_agent({.model = invoker});
  EXPECT_EQ(with_invoker->lm_invoker, invoker);
  EXPECT_TRUE(with_invoker->model.empty());
  auto chat = std::make_shared<tavren_inference::ScriptedChatModel>();
  auto with_chat = make_agent({.model = chat});
  EXPECT_EQ(with_chat->lm_invoker, nullptr);
  EXPECT_EQ(with_chat->model.chat_model(), chat);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "DEBUG Agent 'tester': Using provided LM Invoker: ScriptedLMInvoker",
                             "DEBUG Agent 'tester': Using provided LangChain model: " +
                                 std::string(chat->class_name()),
                         }));
}

TEST(BaseAgentConstruction, CustomProviderPrefixes) {
  RecordingInvokerFactory compatible("openai-compatible");
  RecordingInvokerFactory azure("azure-openai");
  LogCapture log;
  const std::string model = "openai-compatible/my-model";
  EXPECT_EQ(message_of([&] { make_agent({.model = model}); }),
            "Failed to build LM Invoker from model '" + model + "': AgentConfig is required for model '" + model + "'");
  EXPECT_EQ(message_of([&] { make_agent({.model = model, .config = BaseAgentConfig{}}); }),
            "Failed to build LM Invoker from model '" + model + "': AgentConfig is required for model '" + model + "'");
  EXPECT_EQ(log.count("ERROR Agent 'tester': Failed to build LM Invoker from openai-compatible/my-model"), 2u);

  AgentConfig no_url;
  EXPECT_TRUE(message_of([&] { make_agent({.model = "azure-openai/deploy", .config = no_url}); })
                  .ends_with("lm_base_url in AgentConfig is required for model 'azure-openai/deploy'"));

  AgentConfig with_url;
  with_url.lm_base_url = "https://r.openai.azure.com";
  with_url.lm_credentials = host::Json("sk-record");
  make_agent({.model = "azure-openai/deploy", .config = with_url});
  ASSERT_EQ(azure.calls.size(), 1u);
  EXPECT_EQ(azure.calls[0].model_id.provider(), "azure-openai");
  EXPECT_EQ(azure.calls[0].model_id.name(), "deploy");
  EXPECT_EQ(azure.calls[0].model_id.path(), std::optional<std::string>("https://r.openai.azure.com"));
  EXPECT_EQ(azure.calls[0].credentials, host::Json("sk-record"));

  // Another letter case is no custom prefix: the text goes on unchanged (and fails to parse).
  EXPECT_NE(message_of([] { make_agent({.model = "OpenAI-Compatible/x"}); }).find("Failed to build LM Invoker"),
            std::string::npos);
}

TEST(BaseAgentConstruction, CustomPrefixTakesTheRecordsCredentialAsItIs) {
  ScopedEnvVar key("OPENAI_COMPATIBLE_API_KEY", "sk-env");
  RecordingInvokerFactory compatible("openai-compatible");
  AgentConfig config;
  config.lm_base_url = "https://llm.example/v1";
  // Even an empty or blank text is the record's credential; only none asks the environment.
  const std::vector<std::pair<std::optional<host::Json>, host::Json>> cases = {
      {host::Json(""), host::Json("")},
      {host::Json("   "), host::Json("   ")},
      {std::nullopt, host::Json("sk-env")},
  };
  for (const auto& [given, expected] : cases) {
    config.lm_credentials = given;
    make_agent({.model = "openai-compatible/m", .config = config});
    ASSERT_FALSE(compatible.calls.empty());
    EXPECT_EQ(compatible.calls.back().credentials, expected) << (given ? host::to_json_text(*given) : "none");
  }
}

TEST(BaseAgentProvider, DetectionFromModelTextAndClassName) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"gemini-1.5", "google"},  {"GOOGLE/x", "google"},   {"Gemini", "google"},  {"openai/gpt-4o", "openai"},
      {"OpenAI/gpt-4o", "OpenAI"}, {"vertex/m", "vertex"}, {"gpt-4o", "gpt-4o"},
  };
  for (const auto& [text, provider] : texts) EXPECT_EQ(BaseAgent::_detect_provider_from_string(text), provider) << text;
  const std::vector<std::pair<std::string, std::string>> classes = {
      {"ChatOpenAI", "openai"},         {"ChatVertexAI", "google"},     {"GoogleOpenAIBridge", "openai"},
      {"ChatAnthropic", "anthropic"},   {"ScriptedChatModel", "unknown"},
  };
  for (const auto& [cls, provider] : classes) EXPECT_EQ(BaseAgent::_detect_provider_from_class(cls), provider) << cls;

  // A model text assigned after construction changes what the property says, not the rules.
  auto agent = make_agent();
  agent->model = "openai/gpt-4o";
  EXPECT_EQ(agent->model_provider(), "openai");
  EXPECT_EQ(agent->name_preprocessor.preprocessor->class_name(), "GoogleNamePreprocessor");
  EXPECT_EQ(agent->get_name_preprocessor().preprocessor->class_name(), "OpenAINamePreprocessor");
}

TEST(BaseAgentCredentials, TypeDetection) {
  const auto file = std::filesystem::temp_directory_path() / "agent_credentials_test.json";
  std::ofstream(file) << "{}";
  const std::vector<std::pair<host::Json, std::pair<std::string_view, host::Json>>> cases = {
      {host::Json(file.string()), {CredentialType::FILE, host::Json(file.string())}},
      {host::Json("/no/such/file"), {CredentialType::API_KEY, host::Json("/no/such/file")}},
      {host::JsonObject{{"k", "v"}}, {CredentialType::DICT, host::JsonObject{{"k", "v"}}}},
      {host::Json(12), {CredentialType::API_KEY, host::Json("12")}},
      {host::Json("  "), {CredentialType::API_KEY, host::Json("  ")}},
      {host::Json(""), {CredentialType::API_KEY, host::Json("")}},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(BaseAgent::_auto_detect_credential_type(input), expected) << host::to_json_text(input);
  }
  std::filesystem::remove(file);
}

TEST(BaseAgentCredentials, PrecedenceRecordKeywordEnvironment) {
  ScopedEnvVar openai("OPENAI_API_KEY", "sk-openai-env");
  ScopedEnvVar anthropic("ANTHROPIC_API_KEY", "sk-anthropic-env");
  struct Case {
    std::string model;
    std::optional<host::Json> lm_credentials;
    std::optional<std::string> lm_api_key;
    host::Json expected;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {"openai/gpt-4o", host::Json("sk-record"), "sk-key", "sk-record", 0},
      {"openai/gpt-4o", std::nullopt, "sk-key", "sk-key", 1},
      {"openai/gpt-4o", host::Json(""), "sk-key", "sk-openai-env", 0},
      {"openai/gpt-4o", host::Json("  "), std::nullopt, "  ", 0},
      {"openai/gpt-4o", std::nullopt, std::nullopt, "sk-openai-env", 0},
      {"anthropic/claude", std::nullopt, std::nullopt, "sk-anthropic-env", 0},
      {"anthropic/claude", host::JsonObject{{"k", 1}}, std::nullopt, host::JsonObject{{"k", 1}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto config = std::make_shared<AgentConfig>();
    config->lm_credentials = c.lm_credentials;
    config->lm_api_key = c.lm_api_key;
    host::WarningCapture warnings;
    EXPECT_EQ(BaseAgent::_get_credentials(c.model, config), c.expected);
    ASSERT_EQ(warnings.size(), c.warnings);
    if (c.warnings) {
      EXPECT_NE(warnings.texts()[0].find("The lm_api_key is deprecated as of version 0.5.0."), std::string::npos);
      // Attributed to the operation that asked for the credentials, not to its caller.
      const auto issued = warnings.messages()[0];
      EXPECT_NE(issued.function.find("_get_credentials"), std::string::npos) << issued.function;
      EXPECT_EQ(issued.filename, "src/tavren_agents/agent/base_agent_credentials.cpp");
    }
  }
  // A plain record holds the credential fields as extra fields.
  auto plain = std::make_shared<BaseAgentConfig>();
  plain->extra["lm_credentials"] = "sk-extra";
  EXPECT_EQ(BaseAgent::_get_credentials("openai/gpt-4o", plain), host::Json("sk-extra"));
  EXPECT_EQ(BaseAgent::_get_credentials("openai/gpt-4o", nullptr), host::Json("sk-openai-env"));
}

}  // namespace
}  // namespace tavren_agents::agent
