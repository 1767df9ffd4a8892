/*
 * Exercises the value records of the tool output store: how a reference string is parsed, when a
 * record expires, how its preview is cut, and how the reference error renders as text. Each test
 * builds its own records and shares no fixture, so the order of the tests does not matter.
 * Previews are first taken from data held in the record, then through a provider that counts its
 * reads, which also shows when the provider is left alone.
 */
#include "tavren_agents/utils/langgraph/tool_output_management/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "host/pyformat.hpp"
#include "host/testing/thrown_kinds.hpp"
#include "host/unicode.hpp"
#include "tavren_agents/storage/providers/memory.hpp"

namespace tavren_agents::utils::langgraph::tool_output_management {
namespace {

TEST(ToolOutputReference, SyntaxAcceptsOnlyWholeReferencesWithShortCallIds) {
  const std::string fifty(50, 'a');
  struct Case {
    std::string value;
    std::optional<std::string> call_id;
  };
  // The rows sit on both sides of each rule: 50 characters after the prefix pass and 51 fail, and
  // the prefix must open the value in exactly this case. The two bytes of the accented letter both
  // fall outside the allowed ASCII ranges.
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

  // The braces fill the members in declaration order and stop at `tool_args`, so `data` stays
  // null. Reordering the fields of ToolOutput would change what these values mean.
  ToolOutput record{"c1", "search", std::chrono::system_clock::now(), 8, host::JsonObject{{"q", "x"}}};
  EXPECT_TRUE(record.is_metadata_only());
  auto full = record.with_data(std::make_shared<host::Json>(3));
  EXPECT_FALSE(full.is_metadata_only());
  EXPECT_EQ(full.call_id, "c1");
  EXPECT_EQ(full.tool_args, record.tool_args);
  EXPECT_TRUE(record.is_metadata_only());
  // Metadata-only means a null pointer, not a JSON null: a pointer to a null JSON value would
  // count as data.
  EXPECT_TRUE(record.with_data(nullptr).is_metadata_only());
}

TEST(ToolOutputRecords, ExpiryIsStrictlyLongerThanTheLimit) {
  // The same instant serves as the timestamp and as the base of each `now`, so the outcome does
  // not depend on how fast the test runs.
  const auto stamp = std::chrono::system_clock::now();
  ToolOutput record{"c1", "t", stamp, 0, {}};
  const auto limit = std::chrono::minutes(5);
  EXPECT_FALSE(record.is_expired(limit, stamp + limit));
  EXPECT_TRUE(record.is_expired(limit, stamp + limit + std::chrono::system_clock::duration(1)));
  // Here `now` lies an hour before the timestamp. The age is minus 60 minutes, which is not above
  // 5, so a clock set back does not expire the record.
  EXPECT_FALSE(record.is_expired(limit, stamp - std::chrono::hours(1)));
}

TEST(ToolOutputRecords, DataPreviewCutsInCharacters) {
  ToolOutput record{"c1", "t", std::chrono::system_clock::now(), 0, {}};
  record.data = std::make_shared<host::Json>(std::string(150, 'x'));
  EXPECT_EQ(record.get_data_preview(150), std::string(150, 'x'));
  // This text has 151 characters in 152 bytes. The cut drops the last character whole, and the
  // dots come on top of the limit, giving 153 characters.
  record.data = std::make_shared<host::Json>(std::string(150, 'x') + "\xc3\xa9");
  EXPECT_EQ(record.get_data_preview(150), std::string(150, 'x') + "...");
  // Only a top-level string is shown bare; any other value takes its Python-style text form, hence
  // the single quotes.
  record.data = std::make_shared<host::Json>(host::JsonObject{{"status", "ok"}, {"count", 3}});
  EXPECT_EQ(record.get_data_preview(), "{'status': 'ok', 'count': 3}");
  record.data.reset();
  EXPECT_EQ(record.get_data_preview(), std::nullopt);
}

// A preview is the value's whole text form cut, whatever the value and wherever the cut falls:
// inside an escape, a multi-byte character, a nested container, a number.
TEST(ToolOutputRecords, DataPreviewIsTheWholeTextFormCut) {
  host::JsonArray long_list;
  for (int i = 0; i < 100; ++i) long_list.push_back(i % 2 ? host::Json("caf\xc3\xa9") : host::Json(i));
  // No row is a bare string: its preview carries no quotes while `py_repr` would add them, so the
  // expectation below would not hold for it.
  const std::vector<host::Json> values = {
      host::parse_json(R"x({"a": [1, 2.5, null, true, {"b": "c"}], "d": {}, "e": []})x"),
      host::parse_json(R"x(["caf\u00e9", "\u65e5\u672c", "\ud83d\ude00", {"\u043a\u043b\u044e\u0447": "\u00ff"}])x"),
      host::parse_json(R"x(["tab\tnl\ncr\r", "bell\u0007", "zero\u200bwidth", "\ue000", "\udbff\udfff", "back\\slash"])x"),
      host::parse_json(R"x(["it's", "say \"hi\"", "both ' and \"", {"it's": "k"}])x"),
      host::parse_json(R"x([0, -12, 18446744073709551615, -9223372036854775808, 1e16, 1e-05, 0.1, -0.0, 1.5e300])x"),
      host::JsonArray{std::nan(""), std::numeric_limits<double>::infinity(), host::Json("bad \xff byte")},
      host::Json(42),
      host::Json(nullptr),
      host::Json(false),
      host::Json(2.0),
      long_list,
  };
  for (const host::Json& value : values) {
    const std::string whole = host::py_repr(value);
    const std::size_t length = host::utf8_length(whole);
    // Every cut is tried, plus one limit past the end. For 42 the limits 0, 1, 2 and 3 give "...",
    // "4...", "42" and "42".
    for (std::size_t max_length = 0; max_length <= length + 1; ++max_length) {
      const std::string_view prefix = host::utf8_prefix(whole, max_length);
      const std::string expected = prefix.size() == whole.size() ? whole : std::string(prefix) + "...";
      ToolOutput record{"c1", "t", std::chrono::system_clock::now(), 0, {}};
      record.data = std::make_shared<host::Json>(value);
      ASSERT_EQ(record.get_data_preview(max_length), expected) << whole << " cut at " << max_length;
    }
  }
}

// Without data in the record the preview is read from the provider; a provider a user brings may
// throw anything, and any failure of that read gives no preview.
TEST(ToolOutputRecords, DataPreviewReadFromTheProvider) {
  struct Provider : storage::providers::InMemoryStorageProvider {
    std::function<void()> raise;
    int reads = 0;
    storage::providers::StoredValue retrieve(const std::string& key) override {
      // Counted before the throw, so failed reads show up in the total too.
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
  // Another thread id makes another key, under which nothing was stored; the provider is asked and
  // its failure becomes an absent preview.
  EXPECT_EQ(record.get_data_preview(150, &provider, std::string("other")), std::nullopt);
  // An int does not derive from std::exception, so only a catch-all handler in the preview turns
  // it into an absent result.
  for (const auto& c : host::testing::an_error_and_an_int([] { throw storage::providers::StorageError("offline"); },
                                                          "offline")) {
    SCOPED_TRACE(c.name);
    provider.raise = c.raise;
    EXPECT_EQ(record.get_data_preview(150, &provider, std::string("t")), std::nullopt);
  }
  // One read found the data, one used the other thread's key and two threw. The calls lacking a
  // thread id or a provider returned before reading.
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
  // Empty strings and an empty details object are left out just like absent ones, so no label
  // appears without a value.
  EXPECT_EQ(ToolReferenceError("bad", "", "", host::JsonObject{}).to_string(), "bad");
  EXPECT_EQ(ToolReferenceError("bad", std::nullopt, std::nullopt, host::JsonObject{{"k", 1}}).to_string(),
            "bad | Details: {'k': 1}");
  EXPECT_STREQ(ToolReferenceError("bad").what(), "bad");
}

}  // namespace
}  // namespace tavren_agents::utils::langgraph::tool_output_management
