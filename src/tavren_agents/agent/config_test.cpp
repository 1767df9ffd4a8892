// The configuration records: defaults, the extra-field policies, validation that reports every
// bad field, and the map form.
#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "tavren_agents/agent/config.hpp"

namespace tavren_agents::agent {
namespace {

// Catches just ValidationError: another exception type escapes and fails the test by itself. When
// nothing is thrown, the marker text makes the comparison fail with a readable difference.
std::string validation_text(const std::function<void()>& build) {
  try {
    build();
  } catch (const host::ValidationError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(AgentConfigRecords, Defaults) {
  HttpxClientOptions http;
  EXPECT_EQ(http.timeout, 360.0);
  EXPECT_FALSE(http.trust_env);
  EXPECT_TRUE(http.follow_redirects);

  A2AClientConfig a, b;
  EXPECT_FALSE(a.discovery_urls);
  EXPECT_TRUE(a.known_agents.empty());
  ASSERT_TRUE(a.httpx_client_options);
  EXPECT_EQ(a.httpx_client_options->timeout, 360.0);
  // Changing one record must not show in another, so the defaults have to belong to each object.
  a.known_agents["x"] = a2a::AgentCard{};
  EXPECT_TRUE(b.known_agents.empty());

  // An empty object is valid input for AgentConfig, as none of its fields is required; each one
  // dumps as null and vanishes under exclude_none.
  AgentConfig agent = AgentConfig::from_json(host::JsonObject{});
  EXPECT_EQ(agent.to_json({.exclude_none = true}), host::JsonObject{});
  // Eight keys are default_hyperparameters and the seven lm_ fields, written as null since
  // exclude_none is off.
  EXPECT_EQ(agent.to_json().size(), 8u);  // tools are objects and stay out of the map form
  EXPECT_EQ(agent.class_name(), "AgentConfig");

  EXPECT_EQ(CredentialType::FILE, "file");
  EXPECT_EQ(StreamMode::CUSTOM, "custom");
}

TEST(AgentConfigRecords, ExtraFieldPolicies) {
  // Given as the integer 5, the timeout is stored and dumped as the double 5.0. The undeclared
  // "verify" passes through extra.
  HttpxClientOptions http = HttpxClientOptions::from_json(host::JsonObject{{"timeout", 5}, {"verify", false}});
  EXPECT_EQ(http.timeout, 5.0);
  EXPECT_EQ(http.to_json(),
            (host::JsonObject{{"timeout", 5.0}, {"trust_env", false}, {"follow_redirects", true}, {"verify", false}}));

  // This record has no extra member, so "odd" is neither an error nor kept.
  A2AClientConfig a2a_config = A2AClientConfig::from_json(host::JsonObject{{"discovery_urls", {"http://a"}}, {"odd", 1}});
  EXPECT_EQ(a2a_config.discovery_urls, std::vector<std::string>{"http://a"});
  EXPECT_FALSE(a2a_config.to_json().contains("odd"));
  // Explicit null switches the options off, whereas leaving the key out would give the default
  // ones.
  EXPECT_FALSE(A2AClientConfig::from_json(host::JsonObject{{"httpx_client_options", nullptr}}).httpx_client_options);

  AgentConfig agent = AgentConfig::from_json(host::JsonObject{{"lm_name", "m"}, {"output_analytics", false}});
  // The stored value is false, so the check is on the pointer: it tells presence, not content.
  ASSERT_NE(agent.extra_field("output_analytics"), nullptr);
  // exclude_none removes nulls alone; the false value has to survive.
  EXPECT_EQ(agent.to_json({.exclude_none = true}),
            (host::JsonObject{{"lm_name", "m"}, {"output_analytics", false}}));
  // Both exclusions apply together: lm_name goes by its name, the unset fields because they are
  // null.
  EXPECT_EQ(agent.to_json({.exclude_none = true, .exclude = {"lm_name"}}), (host::JsonObject{{"output_analytics", false}}));

  // A copy is independent of its original.
  auto copy = agent.clone();
  // Writing to the copy and looking at the original shows that extra was copied, not shared.
  copy->extra["more"] = 1;
  EXPECT_FALSE(agent.extra.contains("more"));
  EXPECT_EQ(copy->class_name(), "AgentConfig");
}

TEST(AgentConfigRecords, ValidationReportsEveryBadField) {
  // The messages follow the order in which from_json reads the fields, not that of the input:
  // lm_credentials is given second but reported last.
  EXPECT_EQ(validation_text([] {
              AgentConfig::from_json(host::JsonObject{{"lm_name", 3}, {"lm_credentials", 4}, {"lm_hyperparameters", "x"}});
            }),
            "3 validation errors for AgentConfig\n"
            "lm_name: input should be a valid string\n"
            "lm_hyperparameters: input should be a valid dictionary\n"
            "lm_credentials: input should be a valid string or a valid dictionary");
  EXPECT_EQ(validation_text([] { LangflowAgentConfig::from_json(host::JsonObject{{"base_url", "u"}}); }),
            "1 validation error for LangflowAgentConfig\nflow_id: field required");
  // Text such as "yes" is not converted to a boolean.
  EXPECT_EQ(validation_text([] { HttpxClientOptions::from_json(host::JsonObject{{"trust_env", "yes"}}); }),
            "1 validation error for HttpxClientOptions\ntrust_env: input should be a valid boolean");
  // Item 0 is valid and leaves no message; the index in the text is zero-based.
  EXPECT_EQ(validation_text([] { A2AClientConfig::from_json(host::JsonObject{{"discovery_urls", {"ok", 1}}}); }),
            "1 validation error for A2AClientConfig\ndiscovery_urls.1: input should be a valid string");
  // Null is no value of a field that cannot be absent.
  EXPECT_EQ(validation_text([] {
              HttpxClientOptions::from_json(
                  host::JsonObject{{"timeout", nullptr}, {"trust_env", nullptr}, {"follow_redirects", nullptr}});
            }),
            "3 validation errors for HttpxClientOptions\n"
            "timeout: input should be a valid number\n"
            "trust_env: input should be a valid boolean\n"
            "follow_redirects: input should be a valid boolean");
  // Unlike discovery_urls, this map has no absent state, so null is a type error.
  EXPECT_EQ(validation_text([] { A2AClientConfig::from_json(host::JsonObject{{"known_agents", nullptr}}); }),
            "1 validation error for A2AClientConfig\nknown_agents: input should be a valid dictionary");
  // A value that is no object gives a single message without a field prefix, and no field is
  // looked up after it.
  EXPECT_EQ(validation_text([] { BaseAgentConfig::from_json(host::JsonArray{}); }),
            "1 validation error for BaseAgentConfig\ninput should be a valid dictionary");
  // Looks for the prefix alone, so the wording of the two tools messages can change without
  // breaking these checks. The first input is a list with an entry, the second no list at all.
  EXPECT_NE(validation_text([] { AgentConfig::from_json(host::JsonObject{{"tools", {"calc"}}}); }).find("tools:"),
            std::string::npos);
  EXPECT_NE(validation_text([] { AgentConfig::from_json(host::JsonObject{{"tools", "calc"}}); }).find("tools:"),
            std::string::npos);
  // An empty list is a list of no tools.
  const AgentConfig no_tools = AgentConfig::from_json(host::JsonObject{{"tools", host::JsonArray{}}});
  // ASSERT stops the test here, because the next line dereferences the optional.
  ASSERT_TRUE(no_tools.tools);
  EXPECT_TRUE(no_tools.tools->empty());

  // This key is declared by A2AClientConfig but not by the Langflow record, so here it counts as
  // an extra field.
  LangflowAgentConfig flow = LangflowAgentConfig::from_json(host::JsonObject{{"flow_id", "f1"}, {"httpx_client_options", {}}});
  EXPECT_EQ(flow.flow_id, "f1");
  EXPECT_TRUE(flow.extra.contains("httpx_client_options"));
  // An unset key is still present in the full map, as null.
  EXPECT_TRUE(flow.to_json().at("api_key").is_null());
  flow.api_key = "lf-secret-key";
  EXPECT_EQ(flow.to_json().at("api_key"), host::Json("lf-secret-key"));
  // The map form reads back as the same record.
  EXPECT_EQ(LangflowAgentConfig::from_json(flow.to_json()).api_key, flow.api_key);
}

TEST(AgentConfigRecords, RetrySettingsInTheMapForm) {
  AgentConfig agent = AgentConfig::from_json(host::JsonObject{{"lm_retry_config", {{"max_retries", 1}}}});
  ASSERT_TRUE(agent.lm_retry_config);
  // Reading from JSON keeps the keywords as a map and builds no RetryConfig.
  EXPECT_TRUE(std::holds_alternative<host::JsonObject>(*agent.lm_retry_config));
  tavren_core::RetryConfig retry;
  retry.max_retries = 7;
  // Assigning the typed record switches the variant to its other alternative, which to_json must
  // also flatten to a map: max_retries 7 has to appear under the same key as before.
  agent.lm_retry_config = retry;
  EXPECT_EQ(agent.to_json().at("lm_retry_config").at("max_retries"), host::Json(7));
}

}  // namespace
}  // namespace tavren_agents::agent
