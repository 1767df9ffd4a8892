/*
 * Checks which configuration a tool ends up with when several sources offer one, and how injection
 * behaves over the tool's life. Most tests inject the shared tenant schema into a tool, fetch the
 * component through tool_config_support and read the effective configuration from a run built for
 * the case. Each source carries a different tenant_id, so that value tells which source won. The
 * rest cover refused arguments, components that outlive their tool, and what the logs contain.
 */
#include "tavren_agents/tools/tool_config_injector.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::tools {
namespace {

// One schema object serves all tests, so separate injections and constructed instances agree on
// it. tenant_id and auth_key are required; region falls back to "eu", and so may be missing from
// the test data.
ConfigSchemaPtr tenant_schema() {
  static const auto schema = std::make_shared<const ConfigSchema>(
      "TenantConfig", std::vector<ConfigField>{{"tenant_id", "string"}, {"auth_key", "string"},
                                               {"region", "string", host::Json("eu")}});
  return schema;
}

langchain_core::RunnableConfig with_metadata(host::Json metadata) {
  return langchain_core::RunnableConfig(host::JsonObject{{"metadata", std::move(metadata)}});
}

// Records the injector's log messages while it lives, then detaches itself and restores the
// logger, which other tests share.
class CapturedLogs {
 public:
  CapturedLogs() : logger_(utils::LoggerManager::instance().get_logger("tavren_agents.tools.tool_config_injector")) {
    // Two of the messages checked below are debug messages, which a higher level would drop.
    logger_.set_level(host::LogLevel::DEBUG);
    logger_.add_handler(handler_);
  }
  ~CapturedLogs() {
    logger_.remove_handler(handler_);
    logger_.set_level(level_);
  }
  std::vector<std::string> messages() const { return handler_->messages(); }

 private:
  host::Logger& logger_;
  // Members are initialised in the order of declaration, before the constructor body runs. So this
  // reads the level through a bound logger_ and before it is changed to DEBUG; it must stay below
  // logger_.
  int level_ = logger_.level();
  std::shared_ptr<host::CapturingHandler> handler_ = std::make_shared<host::CapturingHandler>();
};

TEST(ToolConfigInjection, PrecedenceOfTheConfigurationSources) {
  langchain_core::BaseTool tool("crm", "d");
  inject_config_methods_into_tool(tool, tenant_schema());
  auto support = tool_config_support(tool);
  ASSERT_TRUE(support);
  const host::JsonObject nested_entry{{"tenant_id", "nested"}, {"auth_key", "k"}};
  const host::JsonObject flat{{"tenant_id", "flat"}, {"auth_key", "k"}, {"region", "us"}};

  struct Case {
    const char* what;
    bool with_default;
    // Empty means a run configuration with no data at all, as opposed to one whose metadata is
    // unusable.
    std::optional<host::Json> metadata;
    std::optional<std::string> tenant;  // of the effective configuration
  };
  // Carries the fields at both levels, so the nested entry has to win over valid flat ones and not
  // merely fill a gap.
  host::JsonObject both = flat;
  both[TOOL_CONFIGS_KEY] = host::JsonObject{{"crm", nested_entry}};
  host::JsonObject bad_nested_good_flat = flat;
  // The nested entry fails validation, with a number for a string field and no auth_key, while the
  // flat fields beside it are complete.
  bad_nested_good_flat[TOOL_CONFIGS_KEY] = host::JsonObject{{"crm", host::JsonObject{{"tenant_id", 5}}}};
  // The entry under "CRM" must not serve the tool "crm", as names are matched exactly. It is also
  // no schema field, so the flattened search finds nothing and the default applies.
  const std::vector<Case> cases = {
      {"nothing", false, std::nullopt, std::nullopt},
      {"default only", true, std::nullopt, "default"},
      {"flat over default", true, host::Json(flat), "flat"},
      {"nested over flat", true, host::Json(both), "nested"},
      {"failed nested leaves flat", true, host::Json(bad_nested_good_flat), "flat"},
      {"other tool's entry", true, host::Json(host::JsonObject{{TOOL_CONFIGS_KEY, host::JsonObject{{"CRM", nested_entry}}}}),
       "default"},
      {"metadata not a map", false, host::Json(host::JsonArray{1}), std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases share one component, so the default is set or cleared every time; otherwise it
    // would leak from one case into the next.
    support->set_tool_config(c.with_default ? host::Json(host::JsonObject{{"tenant_id", "default"}, {"auth_key", "k"}})
                                            : host::Json(nullptr));
    auto run = c.metadata ? with_metadata(*c.metadata) : langchain_core::RunnableConfig{};
    auto effective = support->get_tool_config(&run);
    if (!c.tenant) {
      EXPECT_EQ(effective, nullptr) << c.what;
      continue;
    }
    ASSERT_TRUE(effective) << c.what;
    EXPECT_EQ(effective->at("tenant_id"), host::Json(*c.tenant)) << c.what;
    if (c.with_default) {
      // A configuration taken from the run applies to that call and does not overwrite the stored
      // default.
      EXPECT_EQ(support->get_default_config()->at("tenant_id"), "default") << c.what;
    }
  }
  // The nested entry has no region, so "eu" shows that schema defaults are filled in for run
  // configurations too.
  auto run = with_metadata(host::JsonObject{{TOOL_CONFIGS_KEY, host::JsonObject{{"crm", nested_entry}}}});
  EXPECT_EQ(support->get_tool_config(&run)->at("region"), "eu");
}

// A run may carry the configuration as an instance instead of a map: one of the tool's schema
// (or a derived one) is the nested entry, taken unchanged; one of another schema is not.
TEST(ToolConfigInjection, NestedInstanceFromTheRunsLiveObjects) {
  langchain_core::BaseTool tool("crm", "d");
  inject_config_methods_into_tool(tool, tenant_schema());
  auto support = tool_config_support(tool);
  support->set_tool_config(host::Json(host::JsonObject{{"tenant_id", "default"}, {"auth_key", "k"}}));
  // The third argument names the parent schema, which is what makes instances of the derived one
  // acceptable to the tool.
  auto derived = std::make_shared<const ConfigSchema>("EuTenantConfig", tenant_schema()->fields(), tenant_schema());
  auto instance = derived->construct({{"tenant_id", "instance"}, {"auth_key", "k"}});
  // Same fields but no parent: the fields alone do not make it an instance of the tool's schema.
  auto stranger = std::make_shared<const ConfigSchema>("OtherConfig", tenant_schema()->fields())
                      ->construct({{"tenant_id", "stranger"}, {"auth_key", "k"}});
  const host::JsonObject flat{{"tenant_id", "flat"}, {"auth_key", "k"}};

  struct Case {
    const char* what;
    ToolConfigInstances instances;
    host::JsonObject metadata;
    std::string tenant;
  };
  // With flat metadata present, a rejected instance gives way to "flat"; without it, to "default".
  // A null instance counts as no entry.
  const std::vector<Case> cases = {
      {"instance without metadata", {{"crm", instance}}, {}, "instance"},
      {"instance over flat", {{"crm", instance}}, flat, "instance"},
      {"other tool's instance", {{"mail", instance}}, flat, "flat"},
      {"instance of another schema", {{"crm", stranger}}, {}, "default"},
      {"null instance", {{"crm", nullptr}}, flat, "flat"},
  };
  for (const auto& c : cases) {
    langchain_core::RunnableConfig run;
    // Metadata is set only when the case has some, so the first case runs with live objects and
    // otherwise empty data.
    if (!c.metadata.empty()) run.data["metadata"] = c.metadata;
    run.objects.set(TOOL_CONFIGS_KEY, c.instances);
    auto effective = support->get_tool_config(&run);
    ASSERT_TRUE(effective) << c.what;
    EXPECT_EQ(effective->at("tenant_id"), host::Json(c.tenant)) << c.what;
    if (c.tenant == "instance") {
      // Pointer equality: the very instance comes back, neither copied nor rebuilt as the base
      // schema.
      EXPECT_EQ(effective, instance) << c.what;
    }
  }
}

TEST(ToolConfigInjection, SettingTheDefault) {
  langchain_core::BaseTool tool("crm", "d");
  EXPECT_EQ(tool_config_support(tool), nullptr);
  inject_config_methods_into_tool(tool, tenant_schema());
  auto support = tool_config_support(tool);
  EXPECT_FALSE(support->has_tool_config());

  auto instance = tenant_schema()->construct({{"tenant_id", "t"}, {"auth_key", "k"}});
  support->set_tool_config(instance);
  // The default is the caller's own instance, not a copy of it.
  EXPECT_EQ(support->get_default_config(), instance);

  // Even a configuration with no fields is refused, because its schema is unrelated.
  auto other = std::make_shared<const ConfigSchema>("OtherConfig", std::vector<ConfigField>{});
  try {
    support->set_tool_config(other->construct({}));
    // Reached only if the call above did not throw, which would otherwise let the test pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const host::ValueError& error) {
    EXPECT_EQ(error.message(), "Config must be an instance of TenantConfig or dict, got OtherConfig");
  }
  EXPECT_THROW(support->set_tool_config(host::Json("text")), host::ValueError);
  // A map of the right kind that lacks auth_key fails validation, a different error from the wrong
  // kind of value above.
  EXPECT_THROW(support->set_tool_config(host::Json(host::JsonObject{{"tenant_id", "t"}})), host::ValidationError);
  // Three refused calls, through both overloads, have left the earlier default untouched.
  EXPECT_EQ(support->get_default_config(), instance);

  inject_config_methods_into_tool(tool, tenant_schema());
  // Looked up afresh, because support still points to the replaced component, which keeps its
  // default.
  EXPECT_FALSE(tool_config_support(tool)->has_tool_config());

  // No schema is refused and leaves the tool's injection as it was.
  try {
    inject_config_methods_into_tool(tool, nullptr);
    ADD_FAILURE();
  } catch (const host::ValueError& error) {
    EXPECT_EQ(error.message(), "Tool 'crm': a configuration schema is required to inject configuration methods");
  }
  // No default is set at this point, so a non-null result has to come from the run, read with the
  // schema that survived the refused injection.
  const auto config = with_metadata(host::JsonObject{{"tenant_id", "t"}, {"auth_key", "k"}});
  EXPECT_NE(tool_config_support(tool)->get_tool_config(&config), nullptr);
  langchain_core::BaseTool fresh("fresh", "d");
  EXPECT_THROW(inject_config_methods_into_tool(fresh, nullptr), host::ValueError);
  // The refusal comes before the tool is changed, so a fresh tool is not left half injected.
  EXPECT_EQ(tool_config_support(fresh), nullptr);
}

TEST(ToolConfigInjection, AComponentKeptPastItsToolRefusesInsteadOfReadingIt) {
  auto tool = std::make_unique<langchain_core::BaseTool>("crm", "d");
  inject_config_methods_into_tool(*tool, tenant_schema());
  // Holding both pointers keeps the components alive beyond the tool, whose extensions would
  // otherwise be their owner.
  auto replaced = tool_config_support(*tool);
  inject_config_methods_into_tool(*tool, tenant_schema());
  auto support = tool_config_support(*tool);
  const auto config = with_metadata(host::JsonObject{{"tenant_id", "t"}, {"auth_key", "k"}});
  EXPECT_NE(replaced->get_tool_config(&config), nullptr);  // a replaced one still serves its live tool
  // Destroying the tool releases its extensions and with them the lifetime token, which expires
  // for both components at once.
  tool.reset();
  EXPECT_THROW(support->get_tool_config(&config), host::RuntimeError);
  // Refused even without a run configuration, when just the default would be wanted, because the
  // lifetime check comes first.
  EXPECT_THROW(replaced->get_tool_config(), host::RuntimeError);
}

// Called on a tool that was never injected, the extractors name the missing attribute.
TEST(ToolConfigInjection, ExtractorsRefuseAToolWithoutASchema) {
  langchain_core::BaseTool tool("plain", "d");
  const host::JsonObject metadata{{"tenant_id", "t"}};
  // Both extractors look up the schema before reading the metadata, so they fail alike although
  // the metadata here holds a usable field name.
  const std::function<void()> calls[] = {[&] { _extract_nested_config(tool, metadata); },
                                         [&] { _extract_flattened_config(tool, metadata); }};
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const host::AttributeError& error) {
      EXPECT_STREQ(error.what(), "'BaseTool' object has no attribute '_config_schema'");
    }
  }
  // The runtime extractor returns null instead of throwing, as it stops before asking for the
  // schema.
  EXPECT_EQ(_extract_runtime_config(tool, nullptr), nullptr);
}

TEST(ToolConfigInjection, FlattenedFormLogsWithoutValues) {
  CapturedLogs logs;
  langchain_core::BaseTool tool("crm", "d");
  inject_config_methods_into_tool(tool, tenant_schema());
  auto support = tool_config_support(tool);
  // One of two required fields: enough to count as an attempt at configuration, so a warning names
  // the absent one.
  auto missing = with_metadata(host::JsonObject{{"tenant_id", "secret-tenant"}});
  EXPECT_EQ(support->get_tool_config(&missing), nullptr);
  // No key matches a schema field, which leads to the debug message listing the keys found and the
  // fields expected.
  auto unrelated = with_metadata(host::JsonObject{{"user", "u"}});
  EXPECT_EQ(support->get_tool_config(&unrelated), nullptr);
  // auth_key is present but null, so it passes the check for missing fields and fails in
  // validation.
  auto invalid = with_metadata(host::JsonObject{{"tenant_id", "secret-tenant"}, {"auth_key", nullptr}});
  EXPECT_EQ(support->get_tool_config(&invalid), nullptr);
  auto messages = logs.messages();
  // One message per call, in call order. None comes from the nested search, since no run here has
  // a "tool_configs" section.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Missing required fields for flattened config in tool 'crm': {'auth_key'}");
  EXPECT_EQ(messages[1], "No valid config fields found in flattened metadata for tool 'crm'. Available metadata "
                         "keys: ['user'], Expected config fields: ['tenant_id', 'auth_key', 'region']");
  // The validation message may name the failing field but must not repeat "secret-tenant", the
  // value supplied beside it.
  EXPECT_EQ(messages[2].find("secret"), std::string::npos);
  EXPECT_NE(messages[2].find("auth_key"), std::string::npos);
}

}  // namespace
}  // namespace tavren_agents::tools
