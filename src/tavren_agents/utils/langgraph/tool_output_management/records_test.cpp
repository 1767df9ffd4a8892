#include "tavren_agents/utils/langgraph/tool_output_management/records.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "host/testing/thrown_kinds.hpp"
#include "tavren_agents/storage/providers/memory.hpp"

namespace tavren_agents::utils::langgraph::tool_output_management {
namespace {

TEST(ToolOutputReference, SyntaxAcceptsOnlyWholeReferencesWithShortCallIds) {
  const std::string fifty(50, 'a');
  struct Case {
    std::string value;
    std::optional<std::string> call_id;
  };
  const std::vector<Case> cases = {
      {"$tool_output.x", "x"},
      {"$tool_output.call_A-9_z", "call_A-9_z"},
      {"$tool_output." + fifty, fifty},
      {"$tool_output." + fifty + "a", std::nullopt},
      {"$tool_output.", std::nullopt},
      {"$tool_output.a.b", std::nullopt},
      {"$tool_output.a b", std::nullopt},
      {"$tool_output.a ", std::nullopt},
      {"$tool_output.a\n", std::nullopt},
      {"$tool_output.\xc3\xa9", std::nullopt},
      {"see $tool_output.a", std::nullopt},
      {"$TOOL_OUTPUT.a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_reference(c.value), c.call_id) << c.value;
}

TEST(ToolOutputRecords, DefaultsAndWithData) {
  ToolOutputConfig config;
  EXPECT_EQ(config.max_stored_outputs, 100);
  EXPECT_EQ(config.max_age_minutes, 60);
  EXPECT_EQ(config.cleanup_interval, 20);
  EXPECT_EQ(config.storage_provider, nullptr);

  ToolOutput record{"c1", "search", std::chrono::system_clock::now(), 8, host::JsonObject{{"q", "x"}}};
  EXPECT_TRUE(record.is_metadata_only());
  auto full = record.with_data(std::make_shared<host::Json>(3));
  EXPECT_FALSE(full.is_metadata_only());
  EXPECT_EQ(full.call_id, "c1");
  EXPECT_EQ(full.tool_args, record.tool_args);
  EXPECT_TRUE(record.is_metadata_only());
  EXPECT_TRUE(record.with_data(nullptr).is_metadata_only());
}

TEST(ToolOutputRecords, ExpiryIsStrictlyLongerThanTheLimit) {
  const auto stamp = std::chrono::system_clock::now();
  ToolOutput record{"c1", "t", stamp, 0, {}};
  const auto limit = std::chrono::minutes(5);
  EXPECT_FALSE(record.is_expired(limit, stamp + limit));
  EXPECT_TRUE(record.is_expired(limit, stamp + limit + std::chrono::system_clock::duration(1)));
  EXPECT_FALSE(record.is_expired(limit, stamp - std::chrono::hours(1)));
}

TEST(ToolOutputRecords, DataPreviewCutsInCharacters) {
  ToolOutput record{"c1", "t", std::chrono::system_clock::now(), 0, {}};
  record.data = std::make_shared<host::Json>(std::string(150, 'x'));
  EXPECT_EQ(record.get_data_preview(150), std::string(150, 'x'));
  record.data = std::make_shared<host::Json>(std::string(150, 'x') + "\xc3\xa9");
  EXPECT_EQ(record.get_data_preview(150), std::string(150, 'x') + "...");
  record.data = std::make_shared<host::Json>(host::JsonObject{{"status", "ok"}, {"count", 3}});
  EXPECT_EQ(record.get_data_preview(), "{'status': 'ok', 'count': 3}");
  record.data.reset();
  EXPECT_EQ(record.get_data_preview(), std::nullopt);
}

// Without data in the record the preview is read from the provider; a provider a user brings may
// throw anything, and any failure of that read gives no preview.
TEST(ToolOutputRecords, DataPreviewReadFromTheProvider) {
  struct Provider : storage::providers::InMemoryStorageProvider {
    std::function<void()> raise;
    int reads = 0;
    storage::providers::SharedJson retrieve(const std::string& key) override {
      ++reads;
      if (raise) raise();
      return InMemoryStorageProvider::retrieve(key);
    }
  };
  Provider provider;
  provider.store(storage::providers::make_storage_key("t", "c1"), host::Json(std::string(151, 'y')));
  ToolOutput record{"c1", "t", std::chrono::system_clock::now(), 0, {}};
  EXPECT_EQ(record.get_data_preview(150, &provider, std::string("t")), std::string(150, 'y') + "...");
  EXPECT_EQ(record.get_data_preview(150, &provider, std::nullopt), std::nullopt);
  EXPECT_EQ(record.get_data_preview(150, nullptr, std::string("t")), std::nullopt);
  EXPECT_EQ(record.get_data_preview(150, &provider, std::string("other")), std::nullopt);
  for (const auto& c : host::testing::an_error_and_an_int([] { throw storage::providers::StorageError("offline"); },
                                                          "offline")) {
    SCOPED_TRACE(c.name);
    provider.raise = c.raise;
    EXPECT_EQ(record.get_data_preview(150, &provider, std::string("t")), std::nullopt);
  }
  EXPECT_EQ(provider.reads, 4);
  record.data = std::make_shared<host::Json>("held");
  EXPECT_EQ(record.get_data_preview(150, &provider, std::string("t")), "held");
  EXPECT_EQ(provider.reads, 4) << "data in the record is not read again";
}

TEST(ToolReferenceError, TextFormJoinsThePresentParts) {
  EXPECT_EQ(ToolReferenceError("bad").to_string(), "bad");
  EXPECT_TRUE(ToolReferenceError("bad").details().empty());
  EXPECT_EQ(ToolReferenceError("bad", "$tool_output.a", "a").to_string(),
            "bad | Reference: $tool_output.a | Call ID: a");
  EXPECT_EQ(ToolReferenceError("bad", "", "", host::JsonObject{}).to_string(), "bad");
  EXPECT_EQ(ToolReferenceError("bad", std::nullopt, std::nullopt, host::JsonObject{{"k", 1}}).to_string(),
            "bad | Details: {'k': 1}");
  EXPECT_STREQ(ToolReferenceError("bad").what(), "bad");
}

}  // namespace
}  // namespace tavren_agents::utils::langgraph::tool_output_management
