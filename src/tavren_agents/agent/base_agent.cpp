// Construction of an agent: configuration processing and the LM-invoker set-up.
#include "tavren_agents/agent/base_agent.hpp"

#include <fmt/format.h>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/agent/base_agent_internal.hpp"
#include "tavren_agents/mcp/client/base_mcp_client.hpp"
#include "tavren_agents/utils/logger_manager.hpp"
#include "platform/tavren_inference/lm_invoker_registry.hpp"

namespace tavren_agents::agent {

using langchain_core::ToolPtr;
using tavren_inference::ModelId;

host::Logger& base_agent_logger() {
  static host::Logger& instance = utils::LoggerManager::instance().get_logger("tavren_agents.agent.base_agent");
  return instance;
}

const tavren_core::RetryConfig& DEFAULT_RETRY_CONFIG() {
  static const tavren_core::RetryConfig config = [] {
    tavren_core::RetryConfig c;
    c.max_retries = 5;
    c.timeout = 240.0;
    return c;
  }();
  return config;
}

// These fields are left out of the dump in _update_config_with_tools; otherwise
// to_lm_invoker_config would copy them, credentials included, into the invoker's extra settings.
// Hyperparameters and retry settings are read from the record separately there.
const std::vector<std::string_view>& LM_EXCLUDE_FIELDS() {
  static const std::vector<std::string_view> fields = {"lm_name",    "lm_hyperparameters", "lm_provider",
                                                       "lm_base_url", "lm_api_key",         "lm_credentials",
                                                       "lm_retry_config"};
  return fields;
}

// Each prefix includes its slash, so cutting prefix.size() characters off an id leaves the bare
// model name.
const std::vector<std::pair<std::string_view, std::string_view>>& CUSTOM_PROVIDERS() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"openai-compatible/", tavren_inference::ModelProvider::OPENAI_COMPATIBLE},
      {"azure-openai/", tavren_inference::ModelProvider::AZURE_OPENAI},
  };
  return table;
}

// ---- AgentModel

tavren_inference::LMInvokerPtr AgentModel::lm_invoker() const {
  const auto* p = std::get_if<tavren_inference::LMInvokerPtr>(&value);
  return p ? *p : nullptr;
}

langchain_core::ChatModelPtr AgentModel::chat_model() const {
  const auto* p = std::get_if<langchain_core::ChatModelPtr>(&value);
  return p ? *p : nullptr;
}

// The slot holds one alternative at a time, so the order of the tests does not affect the result.
// A null pointer assigned straight into `value` falls through to "None".
std::string AgentModel::describe() const {
  if (const auto* t = text()) return *t;
  if (const auto* id = model_id()) return id->to_string();
  if (auto invoker = lm_invoker()) return std::string(invoker->class_name());
  if (auto chat = chat_model()) return std::string(chat->class_name());
  return "None";
}

// ---- LMInvokerConfigMap

bool LMInvokerConfigMap::has(std::string_view key) const {
  // Tools and retry settings live outside `values`, so their keys need their own tests. A tool
  // list that is present but empty still counts as set.
  if (key == "tools") return tools.has_value();
  if (key == "retry_config") return retry_config.has_value();
  return values.contains(key);
}

tavren_inference::LMInvokerConfig LMInvokerConfigMap::to_lm_invoker_config() const {
  tavren_inference::LMInvokerConfig out;
  out.retry_config = retry_config;
  if (tools) out.tools = *tools;
  for (const auto& [key, value] : values) {
    // Known keys go to typed fields and the rest to `extra`. The value is read by truthiness, so a
    // 0 turns analytics off just as false does.
    if (key == OUTPUT_ANALYTICS_KEY) {
      out.output_analytics = host::truthy(value);
    } else if (key == "default_hyperparameters" && value.is_object()) {
      out.default_hyperparameters = value.get_object();
    } else if (key != "default_hyperparameters" || !value.is_null()) {
      // A null default_hyperparameters is dropped, while one that is neither null nor a map is
      // passed on in `extra` under its own name. Other keys land here even when their value is
      // null.
      out.extra[key] = value;
    }
  }
  return out;
}

// ---- construction

struct BaseAgent::Prepared {
  // Carries the processed values into the delegated constructor, because the AgentInterface base
  // needs the finished invoker and config before any BaseAgent member exists.
  BaseAgentOptions options;
  BaseAgentConfigPtr config;
  tavren_inference::LMInvokerPtr lm_invoker;
  AgentModel kept_model;
};

BaseAgent::Prepared BaseAgent::prepare(BaseAgentOptions&& options) {
  Prepared prepared{std::move(options), nullptr, nullptr, {}};
  // The config comes first because building the invoker reads credentials, base URL and retry
  // settings from the processed copy. From here on, only prepared.options may be read: `options`
  // has been moved from.
  prepared.config = _process_config(prepared.options.config, prepared.options.tools);
  auto [invoker, kept] = _process_model_parameter(prepared.options.name, prepared.options.model,
                                                  prepared.options.tools, prepared.config);
  prepared.lm_invoker = std::move(invoker);
  prepared.kept_model = std::move(kept);
  // The contract's constructor receives the invoker resolved above: a keyword of that name would
  // be a second value for it.
  if (prepared.options.kwargs.contains("lm_invoker"))
    throw host::TypeError("AgentInterface() got multiple values for keyword argument 'lm_invoker'");
  return prepared;
}

BaseAgent::BaseAgent(BaseAgentOptions options) : BaseAgent(prepare(std::move(options))) {}

// The base and the members each move a different part of `prepared`, so the base taking its share
// first leaves model, tools and tool_configs intact.
BaseAgent::BaseAgent(Prepared&& prepared)
    : AgentInterface(std::move(prepared.options.name), std::move(prepared.options.instruction),
                     std::move(prepared.options.description), std::move(prepared.lm_invoker),
                     std::move(prepared.config), prepared.options.kwargs),
      model(std::move(prepared.kept_model)),
      tools(std::move(prepared.options.tools)),
      tool_configs(std::move(prepared.options.tool_configs)) {
  // Last: the rules follow the provider of the invoker or model set above.
  name_preprocessor = get_name_preprocessor();
}

// Runs while the mcp_client member still exists; members are destroyed only after this body
// returns.
BaseAgent::~BaseAgent() { close_mcp_client_at_end(); }

// The constructor's tools fill gaps in the configuration and do not replace tools it already has.
// What counts as a gap depends on the input: a record with no tools or an empty list takes them,
// but a map takes them only if it has no "tools" key at all.
BaseAgentConfigPtr BaseAgent::_process_config(const AgentConfigInput& config, const std::vector<ToolPtr>& tools) {
  if (std::holds_alternative<std::monostate>(config.value)) {
    if (tools.empty()) return nullptr;
    auto record = std::make_shared<AgentConfig>();
    record->tools = tools;
    return record;
  }
  if (const auto* record = std::get_if<BaseAgentConfigPtr>(&config.value)) {
    // The agent works on its own copy: a record shared by several agents never carries one
    // agent's tools into another.
    auto own = (*record)->clone();
    if (!tools.empty() && (!own->tools || own->tools->empty())) own->tools = tools;
    return own;
  }
  const auto& json = std::get<host::Json>(config.value);
  // JSON null is treated as no configuration. The recursion ends at once, since a default
  // AgentConfigInput takes the first branch.
  if (json.is_null()) return _process_config(AgentConfigInput{}, tools);
  if (!json.is_object()) {
    throw host::TypeError("Config must be BaseAgentConfig, dict, or None, got " + json_type_repr(json));
  }
  host::JsonObject copy = json.get_object();
  // A "tools" key, even one holding null, keeps the constructor's tools out of the record.
  const bool map_names_tools = copy.contains("tools");
  // Works on the copy, so the caller's map keeps its key. If both keys are present neither is
  // touched here, and a non-empty lm_hyperparameters in the record wins later, in
  // _update_config_with_tools.
  if (copy.contains("lm_hyperparameters") && !copy.contains("default_hyperparameters")) {
    // The value must be copied out before the erase, which would leave a reference from at()
    // dangling.
    host::Json moved = copy.at("lm_hyperparameters");
    copy.erase("lm_hyperparameters");
    copy["default_hyperparameters"] = std::move(moved);
  }
  auto record = std::make_shared<AgentConfig>(AgentConfig::from_json(copy));
  if (!tools.empty() && !map_names_tools) record->tools = tools;
  return record;
}

// At most one half of the result is set: an invoker, given or built, comes back with an empty
// model, and a chat model comes back with a null invoker.
std::pair<tavren_inference::LMInvokerPtr, AgentModel> BaseAgent::_process_model_parameter(
    std::string_view agent_name, const AgentModel& model, const std::vector<ToolPtr>& tools,
    const BaseAgentConfigPtr& config) {
  auto& log = base_agent_logger();
  if (auto invoker = model.lm_invoker()) {
    log.debug("Agent '{}': Using provided LM Invoker: {}", agent_name, invoker->class_name());
    return {invoker, AgentModel{}};
  }
  if (model.text() || model.model_id()) {
    const std::string printed = model.describe();
    log.info("Agent '{}': Building LM Invoker from model identifier: {}", agent_name, printed);
    // Any standard exception from the set-up or the build, such as the ValueError for a missing
    // lm_base_url, leaves as one RuntimeError that carries the original as its cause. Callers
    // therefore do not see the inner type directly.
    try {
      ModelIdInput id = model.text() ? ModelIdInput(*model.text()) : ModelIdInput(*model.model_id());
      LMInvokerParams params = _setup_lm_invoker_param(id, tools, config);
      tavren_inference::LMInvokerConfig invoker_config = params.config.to_lm_invoker_config();
      tavren_inference::LMInvokerPtr invoker;
      // The set-up may have turned a text id into a ModelId, so the form is tested on its result
      // and not on the caller's input.
      if (const auto* text = std::get_if<std::string>(&params.model_id)) {
        invoker = tavren_inference::build_lm_invoker(*text, params.credentials, std::move(invoker_config));
      } else {
        invoker = tavren_inference::build_lm_invoker(std::get<ModelId>(params.model_id), params.credentials,
                                                     std::move(invoker_config));
      }
      return {invoker, AgentModel{}};
    } catch (const std::exception& e) {
      log.error("Agent '{}': Failed to build LM Invoker from {}: {}", agent_name, printed, e.what());
      throw host::RuntimeError(fmt::format("Failed to build LM Invoker from model '{}': {}", printed, e.what()),
                               std::current_exception());
    }
  }
  // A chat model is kept as given: tools, credentials and retry settings from the config are not
  // applied to it here.
  if (auto chat = model.chat_model()) {
    log.debug("Agent '{}': Using provided LangChain model: {}", agent_name, chat->class_name());
    return {nullptr, model};
  }
  log.debug("Agent '{}': No model provided", agent_name);
  return {nullptr, AgentModel{}};
}

// Resolves the id, then the credentials, then the settings. Ids without a custom prefix pass
// through unchanged.
LMInvokerParams BaseAgent::_setup_lm_invoker_param(const ModelIdInput& model, const std::vector<ToolPtr>& tools,
                                                   const BaseAgentConfigPtr& config) {
  LMInvokerParams params{model, nullptr, {}};
  bool credentials_resolved = false;
  if (const auto* text = std::get_if<std::string>(&model)) {
    for (const auto& [prefix, provider] : CUSTOM_PROVIDERS()) {
      if (!text->starts_with(prefix)) continue;
      // The cast also gives null for a null config, so a custom-prefix id without an AgentConfig
      // fails here, before the environment is asked for credentials.
      auto agent_config = std::dynamic_pointer_cast<AgentConfig>(config);
      if (!agent_config) throw host::ValueError("AgentConfig is required for model '" + *text + "'");
      try {
        // The full text is tried first, and lm_base_url is needed only if that parse is refused.
        // In that case "azure-openai/my-model" loses its 13-character prefix and becomes the model
        // "my-model" at the record's URL.
        params.model_id = ModelId::from_string(*text);
      } catch (const host::ValueError&) {
        const auto& base_url = agent_config->lm_base_url;
        if (!base_url || base_url->empty()) {
          throw host::ValueError("lm_base_url in AgentConfig is required for model '" + *text + "'",
                                 std::current_exception());
        }
        params.model_id = ModelId(provider, text->substr(prefix.size()), *base_url);
      }
      // What the record gives is used as it is, even an empty text; only none asks the environment.
      params.credentials = _extract_credentials_from_config(config).second;
      credentials_resolved = !params.credentials.is_null();
      break;
    }
  }
  // Reached by ids without a custom prefix, and by custom ones whose record gave no credentials.
  // It takes params.model_id, so the lookup sees the resolved ModelId and not the original text.
  if (!credentials_resolved) params.credentials = _get_credentials(params.model_id, config);
  params.config = _finalize_lm_invoker_config(tools, config);
  return params;
}

LMInvokerConfigMap BaseAgent::_finalize_lm_invoker_config(const std::vector<ToolPtr>& tools,
                                                          const BaseAgentConfigPtr& config) {
  LMInvokerConfigMap map = _update_config_with_tools(tools, config);
  // Analytics default to on, but an explicit false in the record is kept because only a missing
  // key is filled in.
  if (!map.values.contains(OUTPUT_ANALYTICS_KEY)) map.values[OUTPUT_ANALYTICS_KEY] = true;
  return map;
}

LMInvokerConfigMap BaseAgent::_update_config_with_tools(const std::vector<ToolPtr>& tools,
                                                        const BaseAgentConfigPtr& config) {
  LMInvokerConfigMap map;
  // Without a record the invoker still gets the default retry settings, and a tool list only when
  // there are tools to put in it.
  if (!config) {
    if (!tools.empty()) map.tools = tools;
    map.retry_config = _extract_retry_config(nullptr);
    return map;
  }
  RecordDumpOptions dump;
  // Unset fields are skipped, so they do not reach the invoker as null extras.
  dump.exclude_none = true;
  for (auto field : LM_EXCLUDE_FIELDS()) dump.exclude.emplace(field);
  map.values = config->to_json(dump);
  if (config->tools) map.tools = *config->tools;
  if (auto agent_config = std::dynamic_pointer_cast<AgentConfig>(config)) {
    // Overwrites any default_hyperparameters from the dump. An empty map leaves the dumped value
    // alone.
    if (agent_config->lm_hyperparameters && !agent_config->lm_hyperparameters->empty()) {
      map.values["default_hyperparameters"] = *agent_config->lm_hyperparameters;
    }
  }
  map.retry_config = _extract_retry_config(config);
  // Comes after the record's tools so that the constructor's win: with [a] in the record and [b]
  // from the constructor, the invoker gets [b].
  if (!tools.empty()) map.tools = tools;
  return map;
}

std::optional<tavren_core::RetryConfig> BaseAgent::_extract_retry_config(const BaseAgentConfigPtr& config,
                                                                         bool use_default) {
  if (auto agent_config = std::dynamic_pointer_cast<AgentConfig>(config); agent_config && agent_config->lm_retry_config) {
    // An empty map counts as unset and falls through to the default, whereas a RetryConfig object
    // is used as it is, whatever it holds.
    if (const auto* map = std::get_if<host::JsonObject>(&*agent_config->lm_retry_config)) {
      if (!map->empty()) return tavren_core::RetryConfig::from_json(*map);
    } else {
      return std::get<tavren_core::RetryConfig>(*agent_config->lm_retry_config);
    }
  }
  if (use_default) return DEFAULT_RETRY_CONFIG();
  return std::nullopt;
}

}  // namespace tavren_agents::agent
