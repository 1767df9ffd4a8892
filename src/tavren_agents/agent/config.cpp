/*
 * Turns JSON into typed configuration records and back, with one validation pass per record. Each
 * from_json builds a FieldReader, pulls the fields through it into a default-constructed result,
 * gathers messages instead of stopping, and calls raise_if_errors() last, so a half-read record
 * never reaches the caller. The agent records share read_base_fields(), which also sorts unclaimed
 * keys into extra. Writing goes through put(), which applies the exclusions, and puts extra behind
 * the declared fields. clone() relies on the virtual clone_record() and checks its result.
 */
#include "tavren_agents/agent/config.hpp"

#include <fmt/format.h>

#include <typeinfo>

#include "host/errors.hpp"

namespace tavren_agents::agent {
namespace {

// Collects every problem of one record so that all of them are reported at once.
class FieldReader {
 public:
  // Keeps a pointer into value and a view of record, so both must outlive the reader. When value
  // is not an object, object_ stays null and every later lookup reports the key as missing; the
  // report then holds this one message and no follow-up errors about fields.
  FieldReader(const host::Json& value, std::string_view record) : record_(record) {
    object_ = value.if_object();
    if (!object_) errors_.push_back("input should be a valid dictionary");
  }

  const host::JsonObject* object() const { return object_; }
  std::vector<std::string>& errors() { return errors_; }

  // The value of a field that may be absent: null counts as absent.
  const host::Json* field(std::string_view key) const {
    const auto* v = given(key);
    return v && !v->is_null() ? v : nullptr;
  }

  // The value as given, null included: for fields that cannot be absent, null is a wrong type.
  const host::Json* given(std::string_view key) const { return object_ ? object_->if_contains(key) : nullptr; }

  // A wrong type and a missing key both return nullopt; they differ by the message recorded for
  // the wrong type. A caller that must tell them apart looks at field() afterwards, as
  // LangflowAgentConfig::from_json does.
  std::optional<std::string> optional_string(std::string_view key) {
    const auto* v = field(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
      error(key, "input should be a valid string");
      return std::nullopt;
    }
    return std::string(v->get_string());
  }

  // Returns a copy, so the caller can move it into the record without touching the input.
  std::optional<host::JsonObject> optional_object(std::string_view key) {
    const auto* v = field(key);
    if (!v) return std::nullopt;
    if (!v->is_object()) {
      error(key, "input should be a valid dictionary");
      return std::nullopt;
    }
    return v->get_object();
  }

  // A number when the key is given (null is refused); nullopt when it is missing.
  std::optional<double> number(std::string_view key) {
    const auto* v = given(key);
    if (!v) return std::nullopt;
    // Boost.JSON holds a number as one of three kinds, so each is tested: 5 arrives as int64 and
    // becomes 5.0. Integers beyond 2^53 may be rounded by the conversion. Strings and booleans are
    // refused, not converted.
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    error(key, "input should be a valid number");
    return std::nullopt;
  }

  // A boolean when the key is given (null is refused); nullopt when it is missing.
  std::optional<bool> boolean(std::string_view key) {
    const auto* v = given(key);
    if (!v) return std::nullopt;
    if (!v->is_bool()) {
      error(key, "input should be a valid boolean");
      return std::nullopt;
    }
    return v->get_bool();
  }

  void error(std::string_view key, std::string_view message) { errors_.push_back(fmt::format("{}: {}", key, message)); }

  // Must come after the last field was read, since what is recorded later would be lost. Two
  // messages for AgentConfig give "2 validation errors for AgentConfig" and then one line per
  // message, in the order of recording.
  void raise_if_errors() const {
    if (errors_.empty()) return;
    std::string text = fmt::format("{} validation error{} for {}", errors_.size(), errors_.size() == 1 ? "" : "s",
                                   record_);
    for (const auto& e : errors_) text += "\n" + e;
    throw host::ValidationError(text);
  }

 private:
  std::string_view record_;
  const host::JsonObject* object_ = nullptr;
  std::vector<std::string> errors_;
};

// Exclusion is by exact key at the level of out; nested maps are not searched. Assignment replaces
// an entry already there under the same key, so a later put() wins over an earlier one.
void put(host::JsonObject& out, std::string_view key, const host::Json& value, const RecordDumpOptions& options) {
  if (options.exclude.count(std::string(key))) return;
  if (options.exclude_none && value.is_null()) return;
  out[key] = value;
}

// Maps an empty optional to JSON null rather than leaving the key out. That leaves the choice to
// put(), which drops the null under exclude_none and writes it otherwise.
template <class T>
host::Json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return host::Json(*value);
}

// Copies the keys that declared does not name. A field that a record reads but leaves out of
// declared would be stored twice, in its typed member and in extra, and extra would win on
// writing.
void collect_extra(const host::JsonObject& object, const std::set<std::string_view>& declared, host::JsonObject& extra) {
  for (const auto& [key, value] : object) {
    if (!declared.count(std::string_view(key))) extra[key] = value;
  }
}

// "tools" is listed although it is never written back: being declared keeps it out of extra, and
// so out of the map form.
const std::set<std::string_view> kBaseFields = {"tools", "default_hyperparameters"};

}  // namespace

// ---- HttpxClientOptions

HttpxClientOptions HttpxClientOptions::from_json(const host::Json& value) {
  FieldReader reader(value, "HttpxClientOptions");
  HttpxClientOptions result;
  // A missing key leaves the member initialiser in place, so an empty object gives timeout 360.0,
  // trust_env false and follow_redirects true.
  if (auto v = reader.number("timeout")) result.timeout = *v;
  if (auto v = reader.boolean("trust_env")) result.trust_env = *v;
  if (auto v = reader.boolean("follow_redirects")) result.follow_redirects = *v;
  if (reader.object()) collect_extra(*reader.object(), {"timeout", "trust_env", "follow_redirects"}, result.extra);
  reader.raise_if_errors();
  return result;
}

host::JsonObject HttpxClientOptions::to_json(const RecordDumpOptions& options) const {
  host::JsonObject out;
  put(out, "timeout", timeout, options);
  put(out, "trust_env", trust_env, options);
  put(out, "follow_redirects", follow_redirects, options);
  // Keys read by from_json cannot clash here, because the declared names were filtered out. An
  // entry added to extra by hand under a declared name would replace the typed value in the map.
  for (const auto& [key, value] : extra) put(out, key, value, options);
  return out;
}

// ---- A2AClientConfig

A2AClientConfig A2AClientConfig::from_json(const host::Json& value) {
  FieldReader reader(value, "A2AClientConfig");
  A2AClientConfig result;
  // Null counts as missing here, since the member is an optional; known_agents below is read with
  // given() because a plain map has no absent state.
  if (const auto* urls = reader.field("discovery_urls")) {
    if (!urls->is_array()) {
      reader.error("discovery_urls", "input should be a valid list");
    } else {
      std::vector<std::string> list;
      for (std::size_t i = 0; i < urls->get_array().size(); ++i) {
        const auto& item = urls->get_array()[i];
        if (!item.is_string()) {
          // The index becomes part of the key, so a number in second place is reported as
          // "discovery_urls.1". The loop goes on to find further bad items; the shortened list is
          // discarded when raise_if_errors() throws.
          reader.error(fmt::format("discovery_urls.{}", i), "input should be a valid string");
          continue;
        }
        list.emplace_back(item.get_string());
      }
      result.discovery_urls = std::move(list);
    }
  }
  if (const auto* known = reader.given("known_agents")) {
    if (!known->is_object()) {
      reader.error("known_agents", "input should be a valid dictionary");
    } else {
      for (const auto& [name, card] : known->get_object()) {
        // The try sits inside the loop so that one bad card is reported under its name and the
        // remaining cards are still read.
        try {
          result.known_agents.emplace(std::string(name), a2a::AgentCard::from_json(card));
        } catch (const host::ValueError& e) {
          reader.error(fmt::format("known_agents.{}", std::string_view(name)), e.what());
        }
      }
    }
  }
  // Three cases need telling apart, which field() would merge. A missing key keeps the default
  // HttpxClientOptions, an explicit null clears the member, and any other value is parsed.
  if (reader.object() && reader.object()->contains("httpx_client_options")) {
    const auto& options = reader.object()->at("httpx_client_options");
    if (options.is_null()) {
      result.httpx_client_options.reset();
    } else {
      try {
        result.httpx_client_options = HttpxClientOptions::from_json(options);
      } catch (const host::ValueError& e) {
        reader.error("httpx_client_options", e.what());
      }
    }
  }
  reader.raise_if_errors();
  return result;
}

host::JsonObject A2AClientConfig::to_json(const RecordDumpOptions& options) const {
  host::JsonObject out;
  // Starts as null so that an unset list is written as null and an empty one as []; reading them
  // back restores the same difference.
  host::Json urls = nullptr;
  if (discovery_urls) {
    host::JsonArray list;
    for (const auto& url : *discovery_urls) list.emplace_back(url);
    urls = std::move(list);
  }
  put(out, "discovery_urls", urls, options);
  host::JsonObject known;
  // Written as an object even when there are no agents, because from_json refuses null for this
  // field.
  for (const auto& [name, card] : known_agents) known[name] = card.to_json();
  put(out, "known_agents", known, options);
  // The nested record is dumped with default options: exclude and exclude_none of the outer call
  // act on this key as a whole and do not reach the fields inside.
  put(out, "httpx_client_options", httpx_client_options ? host::Json(httpx_client_options->to_json()) : host::Json(),
      options);
  return out;
}

// ---- BaseAgentConfig

const host::Json* BaseAgentConfig::extra_field(std::string_view name) const { return extra.if_contains(name); }

// Adds to the caller's error list and does not throw, so base problems and those of the derived
// class end up in one report. own_fields has to name each field the derived from_json reads
// itself.
void BaseAgentConfig::read_base_fields(const host::JsonObject& object, const std::set<std::string_view>& own_fields,
                                       std::vector<std::string>& errors) {
  if (const auto* t = object.if_contains("tools"); t && !t->is_null()) {
    if (!t->is_array()) {
      errors.push_back("tools: input should be a valid list");
    } else if (t->get_array().empty()) {
      // Creates a present but empty list, which differs from nullopt: "tools": [] says there are
      // no tools, while a missing key or null leaves the question open.
      tools.emplace();
    } else {
      // JSON holds no tool objects: a tool is code, so a listed entry cannot become one.
      errors.push_back("tools: tools are objects and cannot be read from JSON; pass them as tools");
    }
  }
  if (const auto* h = object.if_contains("default_hyperparameters"); h && !h->is_null()) {
    if (h->is_object()) {
      default_hyperparameters = h->get_object();
    } else {
      errors.push_back("default_hyperparameters: input should be a valid dictionary");
    }
  }
  // The union is built on a copy, as kBaseFields is shared by all records.
  std::set<std::string_view> declared = kBaseFields;
  declared.insert(own_fields.begin(), own_fields.end());
  collect_extra(object, declared, extra);
}

void BaseAgentConfig::write_base_fields(host::JsonObject& out, const RecordDumpOptions& options) const {
  put(out, "default_hyperparameters", optional_json(default_hyperparameters), options);
}

void BaseAgentConfig::write_extra_fields(host::JsonObject& out, const RecordDumpOptions& options) const {
  for (const auto& [key, value] : extra) put(out, key, value, options);
}

std::shared_ptr<BaseAgentConfig> BaseAgentConfig::clone() const {
  // The null test has to precede typeid, which throws std::bad_typeid for a dereferenced null
  // pointer. Both operands are polymorphic, so typeid compares runtime classes: a class derived
  // from AgentConfig without its own override gets an AgentConfig back, the types differ, and the
  // error names AgentConfig.
  std::shared_ptr<BaseAgentConfig> copy = clone_record();
  // Comparing the classes is the one way to see that a derived class left clone_record() to its
  // base: class_name() may be inherited as well.
  if (copy == nullptr || typeid(*copy) != typeid(*this))
    throw host::TypeError(fmt::format(
        "A configuration record of a class derived from {} must override clone_record(): its copy would lose its "
        "class and its fields",
        copy ? copy->class_name() : class_name()));
  return copy;
}

host::JsonObject BaseAgentConfig::to_json(const RecordDumpOptions& options) const {
  host::JsonObject out;
  write_base_fields(out, options);
  write_extra_fields(out, options);
  return out;
}

BaseAgentConfig BaseAgentConfig::from_json(const host::Json& value) {
  FieldReader reader(value, "BaseAgentConfig");
  BaseAgentConfig result;
  if (reader.object()) result.read_base_fields(*reader.object(), {}, reader.errors());
  reader.raise_if_errors();
  return result;
}

// ---- AgentConfig

namespace {
// Keep this set in step with the keys read in AgentConfig::from_json; a name missing here would
// also turn up in extra.
const std::set<std::string_view> kAgentConfigFields = {"lm_name",    "lm_hyperparameters", "lm_provider",
                                                       "lm_base_url", "lm_api_key",         "lm_credentials",
                                                       "lm_retry_config"};
}

AgentConfig AgentConfig::from_json(const host::Json& value) {
  FieldReader reader(value, "AgentConfig");
  AgentConfig result;
  // Base fields are read first, so their messages lead the report. Passing reader.errors() makes
  // both layers write to the same list.
  if (reader.object()) result.read_base_fields(*reader.object(), kAgentConfigFields, reader.errors());
  result.lm_name = reader.optional_string("lm_name");
  result.lm_hyperparameters = reader.optional_object("lm_hyperparameters");
  result.lm_provider = reader.optional_string("lm_provider");
  result.lm_base_url = reader.optional_string("lm_base_url");
  result.lm_api_key = reader.optional_string("lm_api_key");
  if (const auto* c = reader.field("lm_credentials")) {
    if (c->is_string() || c->is_object()) {
      // The value is stored as given; whether a text is a key or a path is not decided here.
      result.lm_credentials = *c;
    } else {
      reader.error("lm_credentials", "input should be a valid string or a valid dictionary");
    }
  }
  // JSON yields the map alternative, never a RetryConfig. The keywords inside are not checked at
  // this point, so a misspelt one passes validation here.
  if (auto retry = reader.optional_object("lm_retry_config")) result.lm_retry_config = RetrySetting(std::move(*retry));
  reader.raise_if_errors();
  return result;
}

host::JsonObject AgentConfig::to_json(const RecordDumpOptions& options) const {
  host::JsonObject out;
  write_base_fields(out, options);
  put(out, "lm_name", optional_json(lm_name), options);
  put(out, "lm_hyperparameters", optional_json(lm_hyperparameters), options);
  put(out, "lm_provider", optional_json(lm_provider), options);
  put(out, "lm_base_url", optional_json(lm_base_url), options);
  put(out, "lm_api_key", optional_json(lm_api_key), options);
  put(out, "lm_credentials", lm_credentials ? *lm_credentials : host::Json(), options);
  host::Json retry = nullptr;
  if (lm_retry_config) {
    // Both alternatives end up as a plain object. A record holding a RetryConfig therefore comes
    // back from its own map form with the map alternative instead.
    if (const auto* record = std::get_if<tavren_core::RetryConfig>(&*lm_retry_config)) {
      retry = record->to_json();
    } else {
      retry = std::get<host::JsonObject>(*lm_retry_config);
    }
  }
  put(out, "lm_retry_config", retry, options);
  write_extra_fields(out, options);
  return out;
}

// ---- LangflowAgentConfig

LangflowAgentConfig LangflowAgentConfig::from_json(const host::Json& value) {
  FieldReader reader(value, "LangflowAgentConfig");
  // There is no default constructor, so a placeholder id stands in. It cannot leave this function:
  // either flow_id is read below or an error is recorded and thrown.
  LangflowAgentConfig result("");
  if (reader.object()) result.read_base_fields(*reader.object(), {"flow_id", "base_url", "api_key"}, reader.errors());
  // Without this guard, input that is no object would also be reported as lacking flow_id.
  if (reader.object()) {
    if (auto flow_id = reader.optional_string("flow_id")) {
      result.flow_id = std::move(*flow_id);
    } else if (!reader.field("flow_id")) {
      reader.error("flow_id", "field required");
    }
  }
  result.base_url = reader.optional_string("base_url");
  result.api_key = reader.optional_string("api_key");
  reader.raise_if_errors();
  return result;
}

host::JsonObject LangflowAgentConfig::to_json(const RecordDumpOptions& options) const {
  host::JsonObject out;
  write_base_fields(out, options);
  // A string is never null, so exclude_none cannot drop flow_id; only naming it in exclude does.
  put(out, "flow_id", host::Json(flow_id), options);
  put(out, "base_url", optional_json(base_url), options);
  // The real key, as every other field: no log line prints this map.
  put(out, "api_key", optional_json(api_key), options);
  write_extra_fields(out, options);
  return out;
}

}  // namespace tavren_agents::agent
