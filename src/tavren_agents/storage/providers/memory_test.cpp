#include "tavren_agents/storage/providers/memory.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "tavren_agents/storage/testing/fixtures.hpp"

namespace tavren_agents::storage::providers {
namespace {

static_assert(std::is_abstract_v<BaseStorageProvider>);

TEST(StorageKey, EscapesOnlyTheSeparatorAndTheEscapeCharacter) {
  struct Case {
    const char* thread;
    const char* call;
    const char* key;
  } cases[] = {
      {"thread-1", "call_abc", "thread-1:call_abc"},
      {"", "", ":"},
      {"a:b", "c", "a%3Ab:c"},
      {"a", "b:c", "a:b%3Ac"},
      {"100%", "x", "100%25:x"},
      {"a%3Ab", "c", "a%253Ab:c"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_storage_key(c.thread, c.call), c.key) << c.thread << " " << c.call;
  // The ids that collided when joined plainly ("a:b" + "c" and "a" + "b:c") no longer do.
  EXPECT_NE(make_storage_key("a:b", "c"), make_storage_key("a", "b:c"));
}

TEST(InMemoryStorageProvider, KeepsFirstInsertionOrder) {
  InMemoryStorageProvider provider;
  EXPECT_EQ(provider.count(), 0u);
  EXPECT_EQ(provider.size_bytes(), 0u);
  EXPECT_TRUE(provider.list_keys().empty());

  provider.store("t1:a", 1);
  provider.store("t2:b", "two");
  provider.store("t1:c", host::JsonArray{3});
  provider.store("t1:a", "replaced");
  EXPECT_EQ(host::Json(provider.retrieve("t1:a")), "replaced");
  EXPECT_EQ(provider.count(), 3u);
  EXPECT_EQ(provider.list_keys(), (std::vector<std::string>{"t1:a", "t2:b", "t1:c"}));
  EXPECT_EQ(provider.list_keys("t1:"), (std::vector<std::string>{"t1:a", "t1:c"}));
  EXPECT_TRUE(provider.list_keys("T1:").empty());

  provider.delete_("t1:a");
  provider.store("t1:a", host::Json(nullptr));
  EXPECT_EQ(provider.list_keys(), (std::vector<std::string>{"t2:b", "t1:c", "t1:a"}));
  EXPECT_GT(provider.size_bytes(), 0u);

  provider.store("", "empty key");
  EXPECT_TRUE(provider.exists(""));
  provider.clear();
  EXPECT_EQ(provider.count(), 0u);
  EXPECT_FALSE(provider.exists("t2:b"));
  provider.clear();
}

// The provider holds the caller's value itself: what the caller changes after storing, a later
// read sees, and a read hands back that same value.
TEST(InMemoryStorageProvider, SharesEachStoredValueWithTheCaller) {
  InMemoryStorageProvider provider;
  auto value = std::make_shared<host::Json>(host::JsonObject{{"rows", host::JsonArray{1}}});
  provider.store("k", value);
  value->as_object()["rows"].as_array().push_back(2);
  const SharedJson read = provider.retrieve("k");
  EXPECT_EQ(read, value);
  EXPECT_EQ(*read, host::Json(host::JsonObject{{"rows", host::JsonArray{1, 2}}}));
  read->as_object()["seen"] = true;
  EXPECT_TRUE(host::Json(provider.retrieve("k")).as_object().contains("seen"));

  // Storing again replaces the value under the key; the earlier one stays the caller's.
  auto replacement = std::make_shared<host::Json>("new");
  provider.store("k", replacement);
  EXPECT_EQ(SharedJson(provider.retrieve("k")), replacement);
  EXPECT_EQ(value.use_count(), 2) << "held by `value` and `read` only";

  // A null pointer is no value: refused, and the map left as it was.
  try {
    provider.store("k", SharedJson{});
    ADD_FAILURE() << "a null value was stored";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.message(), "Failed to store data in memory: No value to store: the shared value is null");
  }
  EXPECT_EQ(SharedJson(provider.retrieve("k")), replacement);
  EXPECT_EQ(provider.count(), 1u);
  EXPECT_THROW(StoredValue(SharedJson{}), host::ValueError) << "nor is it one to read";
}

// The forms a user reads a stored value with. Each plain one is a copy of the caller's own, which
// stays sound once the key is overwritten or deleted; a kept one (`auto`, SharedJson) is the
// stored value itself, whose changes a later read sees and which outlives its key.
TEST(InMemoryStorageProvider, ReadFormsOfAUser) {
  InMemoryStorageProvider provider;
  const host::Json first = host::JsonObject{{"rows", host::JsonArray{1}}};
  provider.store("plain", first);
  host::Json copied = provider.retrieve("plain");
  const host::Json& bound = provider.retrieve("plain");
  provider.store("plain", host::JsonArray{std::string(1000, 'x')});
  provider.delete_("plain");
  const host::Json* const reads[] = {&copied, &bound};
  for (const host::Json* read : reads) {
    ASSERT_TRUE(read->is_object());
    EXPECT_EQ(*read, first);
  }

  provider.store("kept", first);
  auto kept = provider.retrieve("kept");
  SharedJson shared = provider.retrieve("kept");
  kept->as_object()["rows"].as_array().push_back(2);
  const host::Json changed = host::JsonObject{{"rows", host::JsonArray{1, 2}}};
  EXPECT_EQ(host::Json(provider.retrieve("kept")), changed);
  provider.delete_("kept");
  EXPECT_EQ(*kept, changed);
  EXPECT_EQ(shared.get(), &*kept);
}

TEST(InMemoryStorageProvider, MissingKeysAreKeyErrorsAndDeletingThemIsNot) {
  InMemoryStorageProvider provider;
  provider.store("k", 1);
  provider.delete_("k");
  provider.delete_("k");
  provider.delete_("never");
  try {
    provider.retrieve("k");
    FAIL();
  } catch (const host::KeyError& e) {
    EXPECT_EQ(e.message(), "Key 'k' not found in memory storage");
  }
}

TEST(InMemoryStorageProvider, SizeCountsEachValueButNotWhatItHolds) {
  InMemoryStorageProvider provider;
  provider.store("s", boost::json::string(1000, 'x'));
  const std::size_t with_text = provider.size_bytes();
  EXPECT_GE(with_text, 1000u);
  provider.store("list", host::JsonArray{boost::json::string(5000, 'y')});
  EXPECT_LT(provider.size_bytes() - with_text, 1000u);
}

TEST(InMemoryStorageProvider, DefaultPresignedUrlWarnsAndGivesNothing) {
  testing::LogCapture log("tavren_agents.storage.providers.base");
  InMemoryStorageProvider provider;
  EXPECT_EQ(provider.get_presigned_url("missing"), std::nullopt);
  EXPECT_EQ(provider.get_presigned_url("x", -5), std::nullopt);
  EXPECT_EQ(log.lines(), (std::vector<std::string>(
                             2, "WARNING This class get_presigned_url not implemented for this storage provider")));
}

}  // namespace
}  // namespace tavren_agents::storage::providers
