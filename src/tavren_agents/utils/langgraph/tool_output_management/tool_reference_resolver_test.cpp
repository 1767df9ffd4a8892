#include "tavren_agents/utils/langgraph/tool_output_management/tool_reference_resolver.hpp"

#include <gtest/gtest.h>

#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_manager.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_test_support.hpp"

namespace tavren_agents::utils::langgraph::tool_output_management {
namespace {

using testing::params;

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() : manager({}), resolver(manager.config) {
    manager.store_output(params("rows", "t", host::JsonArray{host::JsonObject{{"id", 1}}}));
    manager.store_output(params(std::string(50, 'l'), "t", host::Json("fifty")));
    manager.store_output(params(std::string(51, 'l'), "t", host::Json("fifty-one")));
    manager.store_output(params("other", "t2", host::Json("elsewhere")));
  }
  ToolOutputManager manager;
  ToolReferenceResolver resolver;
};

TEST_F(ResolverTest, ReplacesReferencesAtAnyDepthOfMapsAndLists) {
  host::JsonObject args{{"plain", "see $tool_output.rows"},
                        {"upper", "$TOOL_OUTPUT.rows"},
                        {"n", 3},
                        {"direct", "$tool_output.rows"},
                        {"nested", host::JsonArray{host::JsonObject{{"inner", "$tool_output.rows"}}}},
                        {"$tool_output.rows", "$tool_output." + std::string(50, 'l')}};
  const host::JsonObject original = args;
  auto resolved = resolver.resolve_references(args, manager, "t");
  const host::Json rows = host::JsonArray{host::JsonObject{{"id", 1}}};
  EXPECT_EQ(resolved["plain"], "see $tool_output.rows");
  EXPECT_EQ(resolved["upper"], "$TOOL_OUTPUT.rows");
  EXPECT_EQ(resolved["n"], 3);
  EXPECT_EQ(resolved["direct"], rows);
  EXPECT_EQ(resolved["nested"].at(0).at("inner"), rows);
  EXPECT_EQ(resolved["$tool_output.rows"], "fifty");
  EXPECT_EQ(args, original);
  std::vector<std::string> keys;
  for (const auto& entry : resolved) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"plain", "upper", "n", "direct", "nested", "$tool_output.rows"}));
  EXPECT_TRUE(resolver.resolve_references({}, manager, "t").empty());
}

TEST_F(ResolverTest, ErrorsNameTheReferenceAndCallId) {
  const std::string bad_suffix = ". Expected: $tool_output.<call_id>";
  struct Case {
    std::string reference;
    std::optional<std::string> thread_id;
    std::string text;
  };
  const std::string long_ref = "$tool_output." + std::string(51, 'l');
  const std::vector<Case> cases = {
      {"$tool_output.", "t", "Invalid reference format: $tool_output." + bad_suffix + " | Reference: $tool_output."},
      {"$tool_output.a b", "t", "Invalid reference format: $tool_output.a b" + bad_suffix + " | Reference: $tool_output.a b"},
      {"$tool_output.rows\n", "t",
       "Invalid reference format: $tool_output.rows\n" + bad_suffix + " | Reference: $tool_output.rows\n"},
      {long_ref, "t", "Invalid reference format: " + long_ref + bad_suffix + " | Reference: " + long_ref},
      {"$tool_output.other", "t",
       "Tool output not found for call ID: other in thread t | Reference: $tool_output.other | Call ID: other"},
      {"$tool_output.rows", std::nullopt,
       "Tool output not found for call ID: rows | Reference: $tool_output.rows | Call ID: rows"},
      {"$tool_output.rows", "", "Tool output not found for call ID: rows | Reference: $tool_output.rows | Call ID: rows"},
  };
  for (const auto& c : cases) {
    try {
      resolver.resolve_references({{"ok", "$tool_output.rows"}, {"x", c.reference}}, manager, c.thread_id);
      ADD_FAILURE() << "no error for " << c.reference;
    } catch (const ToolReferenceError& error) {
      EXPECT_EQ(error.to_string(), c.text);
      EXPECT_EQ(error.reference(), c.reference);
    }
  }
}

TEST_F(ResolverTest, VanishedDataIsNotFoundAndLeavesTheStore) {
  manager.storage_provider().delete_(manager._get_storage_key("t", "rows"));
  EXPECT_THROW(resolver.resolve_references({{"x", "$tool_output.rows"}}, manager, "t"), ToolReferenceError);
  EXPECT_EQ(manager.outputs().find("t")->find("rows"), nullptr);
}

}  // namespace
}  // namespace tavren_agents::utils::langgraph::tool_output_management
