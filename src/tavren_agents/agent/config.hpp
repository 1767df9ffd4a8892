// The configuration records of agents, of the client side of A2A and of HTTP clients.
//
// Records are plain structs: defaults as member initialisers, `from_json` that reports every bad
// field at once as host::ValidationError, `to_json` with the usual exclusions, and `extra` for
// the undeclared fields that a record keeps. Live objects (tools, retry settings given as an
// object) sit in typed members beside the JSON data; `to_json` leaves tools out, since they are
// not data.
//
// The agent records form a small hierarchy (BaseAgentConfig -> AgentConfig, LangflowAgentConfig):
// agents hold them by std::shared_ptr<BaseAgentConfig> and tell them apart with class_name() or a
// dynamic_pointer_cast. clone() gives an independent copy of the record (the tool objects are
// shared, the list is not), of the record's own class: a class derived from one of these records
// overrides clone_record() (`return std::make_shared<MyConfig>(*this);`), and clone() refuses a
// record whose class does not, instead of copying it as its base without its own fields.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/json.hpp"
#include "platform/a2a/agent_card.hpp"
#include "platform/langchain_core/base_tool.hpp"
#include "platform/tavren_core/retry_config.hpp"

namespace tavren_agents::agent {

// How model credentials are given; each member is its text.
struct CredentialType {
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view FILE = "file";
  static constexpr std::string_view DICT = "dict";
};

// The two graph stream modes of the A2A stream; each member is its text.
struct StreamMode {
  static constexpr std::string_view VALUES = "values";
  static constexpr std::string_view CUSTOM = "custom";
};

// Options of to_json for every record.
struct RecordDumpOptions {
  bool exclude_none = false;
  std::set<std::string> exclude;
};

// The settings of an HTTP client. Undeclared fields are kept in `extra`.
struct HttpxClientOptions {
  double timeout = 360.0;
  bool trust_env = false;
  bool follow_redirects = true;
  host::JsonObject extra;

  static HttpxClientOptions from_json(const host::Json& value);
  host::JsonObject to_json(const RecordDumpOptions& options = {}) const;
};

// The client side of A2A: where to discover agents and with which HTTP settings. Undeclared
// fields are dropped.
struct A2AClientConfig {
  std::optional<std::vector<std::string>> discovery_urls;
  std::map<std::string, ::a2a::AgentCard> known_agents;
  // nullopt: discovery creates its HTTP client without settings.
  std::optional<HttpxClientOptions> httpx_client_options = HttpxClientOptions{};

  static A2AClientConfig from_json(const host::Json& value);
  host::JsonObject to_json(const RecordDumpOptions& options = {}) const;
};

// The configuration of any agent. Undeclared fields are kept in `extra`.
class BaseAgentConfig {
 public:
  BaseAgentConfig() = default;
  BaseAgentConfig(const BaseAgentConfig&) = default;
  BaseAgentConfig& operator=(const BaseAgentConfig&) = default;
  virtual ~BaseAgentConfig() = default;

  virtual std::string_view class_name() const { return "BaseAgentConfig"; }
  // A copy of the record's own class; host::TypeError for a class that does not override
  // clone_record().
  std::shared_ptr<BaseAgentConfig> clone() const;

  // The record's data in field order, then the extra fields. Tools are objects, not data: they
  // never appear here (read `tools`).
  virtual host::JsonObject to_json(const RecordDumpOptions& options = {}) const;

  // A "tools" key holding an empty list gives an empty `tools`; a non-empty list (JSON holds no
  // tool objects: they come through `tools`) or anything else but null is rejected.
  static BaseAgentConfig from_json(const host::Json& value);

  // An extra field by name, or null when the record has none of that name.
  const host::Json* extra_field(std::string_view name) const;

  std::optional<std::vector<langchain_core::ToolPtr>> tools;
  std::optional<host::JsonObject> default_hyperparameters;
  host::JsonObject extra;

 protected:
  // A copy of the record: each class of record overrides it.
  virtual std::shared_ptr<BaseAgentConfig> clone_record() const { return std::make_shared<BaseAgentConfig>(*this); }

  // Reads the two base fields and collects the other keys into `extra` (or into `errors`).
  void read_base_fields(const host::JsonObject& object, const std::set<std::string_view>& own_fields,
                        std::vector<std::string>& errors);
  void write_base_fields(host::JsonObject& out, const RecordDumpOptions& options) const;
  void write_extra_fields(host::JsonObject& out, const RecordDumpOptions& options) const;
};

// Retry settings as a record field: the core library's record, or a map of its keywords that the
// base agent turns into one.
using RetrySetting = std::variant<tavren_core::RetryConfig, host::JsonObject>;

// The configuration of an agent with a language model.
class AgentConfig : public BaseAgentConfig {
 public:
  AgentConfig() = default;
  AgentConfig(const AgentConfig&) = default;
  AgentConfig& operator=(const AgentConfig&) = default;

  std::string_view class_name() const override { return "AgentConfig"; }
  host::JsonObject to_json(const RecordDumpOptions& options = {}) const override;
  static AgentConfig from_json(const host::Json& value);

  std::optional<std::string> lm_name;
  std::optional<host::JsonObject> lm_hyperparameters;
  std::optional<std::string> lm_provider;
  std::optional<std::string> lm_base_url;
  // Deprecated in favour of lm_credentials.
  std::optional<std::string> lm_api_key;
  // A text (an API key or a credentials file path) or a map of credential fields.
  std::optional<host::Json> lm_credentials;
  std::optional<RetrySetting> lm_retry_config;

 protected:
  std::shared_ptr<BaseAgentConfig> clone_record() const override { return std::make_shared<AgentConfig>(*this); }
};

// The configuration of an agent that runs a Langflow flow.
class LangflowAgentConfig : public BaseAgentConfig {
 public:
  explicit LangflowAgentConfig(std::string flow_id) : flow_id(std::move(flow_id)) {}
  LangflowAgentConfig(const LangflowAgentConfig&) = default;
  LangflowAgentConfig& operator=(const LangflowAgentConfig&) = default;

  std::string_view class_name() const override { return "LangflowAgentConfig"; }
  // Holds the real "api_key": keep the map out of log lines.
  host::JsonObject to_json(const RecordDumpOptions& options = {}) const override;
  // "flow_id" is required.
  static LangflowAgentConfig from_json(const host::Json& value);

  std::string flow_id;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;

 protected:
  std::shared_ptr<BaseAgentConfig> clone_record() const override {
    return std::make_shared<LangflowAgentConfig>(*this);
  }
};

using BaseAgentConfigPtr = std::shared_ptr<BaseAgentConfig>;

}  // namespace tavren_agents::agent
