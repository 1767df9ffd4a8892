#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/pyformat.hpp"
#include "host/unicode.hpp"
#include "tavren_agents/mcp/client/testing/allocation_count.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_manager.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_test_support.hpp"

namespace tavren_agents::utils::langgraph::tool_output_management {
namespace {

using testing::LogCapture;
using testing::params;

TEST(ToolOutputSummary, LayoutOfEntries) {
  ToolOutputManager manager({});
  auto first = params("c1", "t", host::Json(std::string(150, 'a')));
  first.description = "caf\xc3\xa9";
  first.agent_name = "";
  manager.store_output(first);
  auto second = params("c2", "t", host::Json(std::string(151, 'b')));
  second.agent_name = "scout";
  second.description = "";
  manager.store_output(second);
  manager.store_output(params("c3", "t", host::Json("")));

  const std::string expected =
      "[\n"
      "  {\n"
      "    \"reference\": \"$tool_output.c3\",\n"
      "    \"tool\": \"tool\"\n"
      "  },\n"
      "  {\n"
      "    \"reference\": \"$tool_output.c2\",\n"
      "    \"tool\": \"tool\",\n"
      "    \"agent\": \"scout\",\n"
      "    \"data_preview\": \"" + std::string(150, 'b') + "...\"\n"
      "  },\n"
      "  {\n"
      "    \"reference\": \"$tool_output.c1\",\n"
      "    \"tool\": \"tool\",\n"
      "    \"description\": \"caf\\u00e9\",\n"
      "    \"data_preview\": \"" + std::string(150, 'a') + "\"\n"
      "  }\n"
      "]";
  EXPECT_EQ(manager.generate_summary("t"), expected);
  EXPECT_EQ(manager.generate_summary("unknown"), "[]");
}

TEST(ToolOutputSummary, EntryCountIsARangeEnd) {
  ToolOutputManager manager({});
  for (int i = 0; i < 12; ++i) manager.store_output(params("c" + std::to_string(i), "t", host::Json(i)));
  auto references = [&](std::int64_t max_entries) {
    std::vector<std::string> found;
    const host::Json summary = host::parse_json(manager.generate_summary("t", max_entries));
    for (const auto& entry : summary.as_array())
      found.push_back(std::string(entry.at("reference").as_string()).substr(13));
    return found;
  };
  auto ten = references(10);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.front(), "c11");
  EXPECT_EQ(ten.back(), "c2");
  EXPECT_TRUE(references(0).empty());
  auto all_but_two = references(-2);
  ASSERT_EQ(all_but_two.size(), 10u);
  EXPECT_EQ(all_but_two.back(), "c2");
  EXPECT_EQ(references(100).size(), 12u);
}

TEST(ToolOutputSummary, PreviewsOfMapsNullAndVanishedData) {
  ToolOutputManager manager({});
  manager.store_output(params("map", "t", host::JsonObject{{"status", "ok"}, {"count", 3}}));
  manager.store_output(params("none", "t", host::Json(nullptr)));
  manager.store_output(params("gone", "t", host::Json("x")));
  manager.storage_provider().delete_(manager._get_storage_key("t", "gone"));
  const host::Json summary = host::parse_json(manager.generate_summary("t"));
  const auto& entries = summary.as_array();
  ASSERT_EQ(entries.size(), 3u);
  // Data the provider no longer holds is offered without a preview: a reference to it would fail.
  EXPECT_EQ(entries[0].at("reference"), "$tool_output.gone");
  EXPECT_FALSE(entries[0].as_object().contains("data_preview"));
  EXPECT_EQ(entries[1].at("data_preview"), "None");
  EXPECT_EQ(entries[2].at("data_preview"), "{'status': 'ok', 'count': 3}");
}

// Each listed entry's preview is read from the provider, once, under the manager's lock; the
// entries left out are not read, and an entry whose read fails has no preview.
TEST(ToolOutputSummary, EachListedPreviewIsOneProviderReadUnderTheLock) {
  struct CountingProvider : storage::providers::InMemoryStorageProvider {
    ToolOutputManager* manager = nullptr;
    std::vector<std::string> reads;
    int reads_without_lock = 0;
    std::string failing_key;
    storage::providers::StoredValue retrieve(const std::string& key) override {
      reads.push_back(key);
      // Another thread cannot take the lock while the summary holds it.
      if (testing::lock_free_for_others(*manager)) ++reads_without_lock;
      if (key == failing_key) throw storage::providers::StorageError("offline");
      return InMemoryStorageProvider::retrieve(key);
    }
  };
  auto provider = std::make_shared<CountingProvider>();
  ToolOutputConfig config;
  config.storage_provider = provider;
  ToolOutputManager manager(config);
  provider->manager = &manager;
  for (int i = 0; i < 12; ++i) manager.store_output(params("c" + std::to_string(i), "t", host::Json(i)));
  provider->failing_key = manager._get_storage_key("t", "c11");

  LogCapture logs;
  const host::Json summary = host::parse_json(manager.generate_summary("t"));
  ASSERT_EQ(summary.as_array().size(), 10u);
  EXPECT_FALSE(summary.at(0).as_object().contains("data_preview"));
  EXPECT_EQ(summary.at(1).at("data_preview"), "10");
  EXPECT_EQ(summary.at(9).at("data_preview"), "2");
  std::vector<std::string> expected;
  for (int i = 11; i >= 2; --i) expected.push_back(manager._get_storage_key("t", "c" + std::to_string(i)));
  EXPECT_EQ(provider->reads, expected);
  EXPECT_EQ(provider->reads_without_lock, 0);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(manager.has_outputs("t")) << "a failed preview read drops nothing";

  provider->reads.clear();
  EXPECT_EQ(manager.generate_summary("t", 0), "[]");
  EXPECT_TRUE(provider->reads.empty());
}

// The summary previews each listed output at every model call, under the manager's lock: a large
// value's preview writes its text form only as far as the cut, not the whole value first.
TEST(ToolOutputSummary, PreviewOfALargeValueWritesOnlyItsCut) {
  if (!mcp::client::testing::allocation_hooks_available()) GTEST_SKIP() << "needs the sanitizers' allocation hooks";
  host::JsonArray numbers;
  for (int i = 0; i < 100000; ++i) numbers.push_back(i);
  const std::vector<host::Json> values = {
      numbers,
      host::JsonObject{{"text", std::string(1'000'000, 'x')}},
      host::JsonArray{std::string(1'000'000, '\'') + "\xc3\xa9\n"},
  };
  ToolOutputManager manager({});
  for (std::size_t i = 0; i < values.size(); ++i)
    manager.store_output(params("c" + std::to_string(i), "t", values[i]));

  mcp::client::testing::AllocationTally tally;
  tally.min_size = 64 * 1024;
  std::string summary;
  {
    mcp::client::testing::CountAllocations counting(tally);
    summary = manager.generate_summary("t");
  }
  EXPECT_EQ(tally.count, 0u) << "the largest allocation took " << tally.largest << " bytes";

  const host::Json entries = host::parse_json(summary);
  ASSERT_EQ(entries.as_array().size(), values.size());
  for (const auto& entry : entries.as_array()) {
    const std::size_t i = std::stoul(std::string(entry.at("reference").as_string()).substr(14));
    const std::string whole = host::py_repr(values.at(i));
    EXPECT_EQ(entry.at("data_preview").as_string(), std::string(host::utf8_prefix(whole, DATA_PREVIEW_TRUNCATION_LENGTH)) + "...");
  }
}

TEST(ToolOutputSummary, ArgumentPreviewsCutAtEveryDepth) {
  const std::string long_text(101, 'x');
  const std::string cut = std::string(97, 'x') + "...";
  EXPECT_EQ(ToolOutputManager::_truncate_value(host::Json(long_text)), host::Json(cut));
  EXPECT_EQ(ToolOutputManager::_truncate_value(host::Json(std::string(100, 'x'))), host::Json(std::string(100, 'x')));
  EXPECT_EQ(ToolOutputManager::_truncate_value(host::JsonArray{1, 2, 3, 4, 5, 6, 7}),
            host::Json(host::JsonArray{1, 2, 3, 4, 5, "... and 2 more items"}));
  host::JsonObject five{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}};
  EXPECT_EQ(ToolOutputManager::_truncate_value(five), host::Json(five));
  host::JsonObject six = five;
  six["f"] = host::JsonArray{long_text};
  host::JsonObject six_cut = five;
  six_cut["..."] = "and 1 more keys";
  EXPECT_EQ(ToolOutputManager::_truncate_value(six), host::Json(six_cut));
  EXPECT_EQ(ToolOutputManager::_truncate_value(host::Json(42)), host::Json(42));
  EXPECT_EQ(ToolOutputManager::_truncate_value(host::Json(nullptr)), host::Json(nullptr));

  EXPECT_TRUE(ToolOutputManager::_format_tool_args(nullptr).empty());
  host::JsonObject args{{"a", host::JsonArray{long_text}}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}, {"g", 7}};
  auto preview = ToolOutputManager::_format_tool_args(&args);
  EXPECT_EQ(preview.size(), 6u);
  EXPECT_EQ(preview["a"], host::Json(host::JsonArray{cut}));
  EXPECT_EQ(preview["..."], "and 2 more args");
}

}  // namespace
}  // namespace tavren_agents::utils::langgraph::tool_output_management
