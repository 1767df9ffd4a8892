/*
 * Drives the manager through storing, replacing, evicting, sweeping, reading and clearing, first
 * with the in-memory provider and then with providers that fail on demand. After each scenario the
 * tests compare the records left, the byte total and, where it matters, the provider's own
 * contents, because these have to agree. Captured log lines are compared word for word, so
 * rewording a message in the manager breaks tests here. Many stores use the default data of the
 * params helper, which counts as one byte, so the expected totals can be read off the number of
 * outputs.
 */
#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_manager.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "host/testing/thrown_kinds.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_test_support.hpp"

namespace tavren_agents::utils::langgraph::tool_output_management {
namespace {

using testing::FlakyProvider;
using testing::LogCapture;
using testing::params;
using testing::stored_data;

// Lists the records as "thread:call", grouped by thread in the order the threads were added, not
// in overall store order: storing a:1, b:2, a:3 yields a:1, a:3, b:2. The ids are joined plainly,
// so these are labels and not storage keys.
std::vector<std::string> stored_ids(const ToolOutputManager& manager) {
  std::vector<std::string> ids;
  for (const auto& [thread_id, thread_outputs] : manager.outputs().entries())
    for (const auto& [call_id, record] : thread_outputs.entries()) ids.push_back(thread_id + ":" + call_id);
  return ids;
}

TEST(ToolOutputStore, ReplacingACallIdKeepsOneRecordAtTheEnd) {
  LogCapture logs;
  ToolOutputManager manager({});
  manager.store_output(params("c1", "t", host::Json("first data")));
  manager.store_output(params("c2", "t"));
  manager.store_output(params("c1", "t", host::Json("xy")));
  EXPECT_EQ(stored_ids(manager), (std::vector<std::string>{"t:c2", "t:c1"}));
  // One byte for c2 and two for "xy". Had the ten bytes of "first data" not been subtracted, the
  // total would be 13.
  EXPECT_EQ(manager.total_size_bytes(), 1 + 2);
  EXPECT_EQ(stored_data(manager, "c1", "t"), host::Json("xy"));
  EXPECT_EQ(logs.at(host::LogLevel::WARNING),
            (std::vector<std::string>{"Overwriting existing tool output for call_id: c1 in thread: t"}));

  // The same call id in another thread is a separate output and must not disturb the first.
  manager.store_output(params("c1", "u", host::Json("other")));
  EXPECT_EQ(stored_data(manager, "c1", "t"), host::Json("xy"));
  EXPECT_EQ(stored_data(manager, "c1", "u"), host::Json("other"));
}

TEST(ToolOutputStore, BoundEvictsTheOldestAcrossThreads) {
  struct Case {
    std::int64_t bound;
    std::vector<std::pair<std::string, std::string>> stores;  // thread, call id
    std::vector<std::string> remaining;
  };
  // In the second case the fourth store finds three outputs and evicts a:1, the oldest, although
  // the new one belongs to thread b. Bounds of 0 and -1 both end with just the newest output,
  // because the new record is added after the eviction.
  const std::vector<Case> cases = {
      {3, {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {"a:1", "a:3", "b:2"}},
      {3, {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"b", "4"}}, {"a:3", "b:2", "b:4"}},
      {0, {{"a", "1"}, {"a", "2"}, {"b", "3"}}, {"b:3"}},
      {-1, {{"a", "1"}, {"a", "2"}}, {"a:2"}},
      // The evicted output was its thread's only record: the thread comes back for the new one.
      {1, {{"a", "1"}, {"a", "2"}}, {"a:2"}},
  };
  for (const auto& c : cases) {
    ToolOutputConfig config;
    config.max_stored_outputs = c.bound;
    ToolOutputManager manager(config);
    for (const auto& [thread_id, call_id] : c.stores) manager.store_output(params(call_id, thread_id));
    auto ids = stored_ids(manager);
    EXPECT_EQ(ids, c.remaining) << "bound " << c.bound;
    // Each output here counts one byte, so the total equals the number of records left; an
    // eviction that forgot to subtract would show.
    EXPECT_EQ(manager.total_size_bytes(), static_cast<std::int64_t>(c.remaining.size()));
    // The cast holds because the config names no provider, which makes the manager create an
    // in-memory one.
    auto& provider = static_cast<storage::providers::InMemoryStorageProvider&>(manager.storage_provider());
    EXPECT_EQ(provider.count(), c.remaining.size()) << "evicted data leaves the provider";
  }
}

TEST(ToolOutputStore, SweepRunsEveryIntervalAndRemovesExpiredOutputs) {
  ToolOutputConfig config;
  config.max_age_minutes = 0;
  config.cleanup_interval = 3;
  ToolOutputManager manager(config);
  manager.store_output(params("1", "t"));
  manager.store_output(params("2", "t"));
  // Lets the clock move on, so that the first two outputs are certainly older than the allowed age
  // of zero when the sweep comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Outputs past their age stay listed until a sweep runs; age alone removes nothing.
  EXPECT_EQ(stored_ids(manager).size(), 2u);
  manager.store_output(params("3", "t"));  // the third store sweeps
  auto remaining = stored_ids(manager);
  // The third output is swept in the same call that stores it. Whether it is already older than
  // zero depends on the clock's resolution, so either none or one may be left.
  EXPECT_LE(remaining.size(), 1u);
  EXPECT_EQ(manager.total_size_bytes(), static_cast<std::int64_t>(remaining.size()));

  // The age limit is still zero, so only the switched-off sweep keeps all five outputs. The first
  // manager holds its own copy of the config and is not affected.
  config.cleanup_interval = 0;
  ToolOutputManager never_swept(config);
  for (int i = 0; i < 5; ++i) never_swept.store_output(params(std::to_string(i), "t"));
  EXPECT_EQ(stored_ids(never_swept).size(), 5u);
}

// An age bound past the clock's range ("never expire") keeps every output through the sweep.
TEST(ToolOutputStore, SweepKeepsOutputsYoungerThanAVeryLargeAge) {
  // INT32_MAX minutes is roughly 4,083 years, while a 64-bit count of nanoseconds spans about 292.
  // An age check that converted the limit to such ticks would overflow and could expire fresh
  // outputs. The 60 is the ordinary case for comparison.
  for (const std::int64_t max_age : {std::int64_t{60}, std::int64_t{INT32_MAX}, std::int64_t{INT64_MAX}}) {
    ToolOutputConfig config;
    config.max_age_minutes = max_age;
    config.cleanup_interval = 2;
    ToolOutputManager manager(config);
    manager.store_output(params("1", "a"));
    manager.store_output(params("2", "b"));  // the second store sweeps
    EXPECT_EQ(stored_ids(manager), (std::vector<std::string>{"a:1", "b:2"})) << "max_age_minutes " << max_age;
  }
}

TEST(ToolOutputStore, FailedWriteLeavesTheStoreAsItWas) {
  LogCapture logs;
  auto provider = std::make_shared<FlakyProvider>();
  ToolOutputConfig config;
  // Two outputs fill the store, so the failing writes below cover both paths: c1 would replace a
  // record, and "new" would evict "old".
  config.max_stored_outputs = 2;
  config.storage_provider = provider;
  ToolOutputManager manager(config);
  manager.store_output(params("old", "t", host::Json("kept")));
  manager.store_output(params("c1", "t", host::Json("before")));
  provider->fail_store = true;
  EXPECT_THROW(manager.store_output(params("c1", "t", host::Json("after"))), storage::providers::StorageError);
  EXPECT_THROW(manager.store_output(params("new", "t")), storage::providers::StorageError);
  provider->fail_store = false;

  EXPECT_EQ(stored_ids(manager), (std::vector<std::string>{"t:old", "t:c1"}));
  EXPECT_EQ(stored_data(manager, "c1", "t"), host::Json("before"));
  // The two failed stores are not counted, so they do not bring the next sweep closer either.
  EXPECT_EQ(manager.call_count(), 2);
  // Four bytes for "kept" and six for "before".
  EXPECT_EQ(manager.total_size_bytes(), 4 + 6);
  // No delete may reach the provider: the eviction comes after the write, which failed.
  EXPECT_EQ(provider->deletes, 0);
  auto errors = logs.at(host::LogLevel::ERROR);
  // Each failed store logs twice, once where the write failed and once in store_output, so two
  // failures make four lines.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "Storage error for c1 in thread t: disk full");
  EXPECT_EQ(errors[1], "Failed to store tool output for c1 in thread t: disk full");
}

TEST(ToolOutputStore, FailedDeleteDuringEvictionIsOnlyAWarning) {
  LogCapture logs;
  auto provider = std::make_shared<FlakyProvider>();
  ToolOutputConfig config;
  config.max_stored_outputs = 1;
  config.storage_provider = provider;
  ToolOutputManager manager(config);
  manager.store_output(params("c1", "t"));
  // Set after c1 is stored, so the eviction triggered by c2 is the first call to meet it.
  provider->fail_delete = true;
  manager.store_output(params("c2", "t"));
  // The evicted record goes even though its data could not be deleted, and the new output is still
  // recorded.
  EXPECT_EQ(stored_ids(manager), (std::vector<std::string>{"t:c2"}));
  EXPECT_EQ(logs.at(host::LogLevel::WARNING), (std::vector<std::string>{"Failed to delete c1 from thread t storage: locked"}));
}

// A provider a user hands the manager may throw anything: an int is handled as an ordinary error is.
TEST(ToolOutputStore, ProviderThrowingAnythingIsHandledAsAnOrdinaryError) {
  // Behaves like the in-memory provider until raise is set. From then on reads, deletes and clears
  // fail, while writes need fail_store as well; that lets c2 be written while the deletion of c1
  // fails.
  struct RaisingProvider : storage::providers::InMemoryStorageProvider {
    std::function<void()> raise;
    bool fail_store = false;
    void store(const std::string& key, storage::providers::SharedJson data) override {
      // raise has to be set before fail_store, since calling an empty std::function throws an
      // error of its own.
      if (fail_store) raise();
      InMemoryStorageProvider::store(key, std::move(data));
    }
    storage::providers::StoredValue retrieve(const std::string& key) override {
      if (raise) raise();
      return InMemoryStorageProvider::retrieve(key);
    }
    void delete_(const std::string& key) override {
      if (raise) raise();
      InMemoryStorageProvider::delete_(key);
    }
    void clear() override {
      if (raise) raise();
      InMemoryStorageProvider::clear();
    }
  };
  // The same scenario runs once with an ordinary error and once with a thrown int; each case
  // brings the text expected in the log.
  const auto cases = host::testing::an_error_and_an_int([] { throw host::RuntimeError("boom"); }, "boom");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto provider = std::make_shared<RaisingProvider>();
    ToolOutputConfig config;
    config.max_stored_outputs = 1;
    config.storage_provider = provider;
    ToolOutputManager manager(config);
    manager.store_output(params("c1", "t"));
    provider->raise = c.raise;
    EXPECT_NO_THROW(manager.store_output(params("c2", "t")));  // evicting c1 fails to delete it
    EXPECT_EQ(stored_ids(manager), (std::vector<std::string>{"t:c2"}));
    // The read fails with something other than a missing key, so the caller gets nothing but the
    // record stays, as the next line checks.
    EXPECT_EQ(manager.get_output("c2", "t"), std::nullopt);
    EXPECT_TRUE(manager.has_outputs("t"));
    provider->fail_store = true;
    // Accepts whatever is thrown, since one of the cases throws an int. The write failure has to
    // reach the caller, unlike the failures of delete, read and clear.
    EXPECT_ANY_THROW(manager.store_output(params("c3", "t")));
    EXPECT_NO_THROW(manager.clear_all());
    // The records are dropped although the provider refused to clear.
    EXPECT_FALSE(manager.has_outputs());
    // A single warning, from the eviction of c1. The failed clear does not fall back to deleting
    // key by key, which would have added another.
    EXPECT_EQ(logs.at(host::LogLevel::WARNING),
              (std::vector<std::string>{"Failed to delete c1 from thread t storage: " + c.text}));
    EXPECT_EQ(logs.at(host::LogLevel::ERROR),
              (std::vector<std::string>{"Unexpected error retrieving c2 from thread t: " + c.text,
                                        "Unexpected error storing output for c3 in thread t: " + c.text,
                                        "Failed to store tool output for c3 in thread t: " + c.text,
                                        "Failed to clear storage: " + c.text}));
  }
}

TEST(ToolOutputStore, SizeEstimate) {
  // Five characters, but the accented one takes two bytes in UTF-8.
  EXPECT_EQ(ToolOutputManager::_calculate_size(host::Json("h\xc3\xa9llo")), 6);
  EXPECT_EQ(ToolOutputManager::_calculate_size(host::JsonObject{{"a", 1}}), 8);
  EXPECT_EQ(ToolOutputManager::_calculate_size(host::JsonArray{1, 2}), 6);
  EXPECT_EQ(ToolOutputManager::_calculate_size(host::JsonObject{{"k", "\xc3\xa9"}}), 15);
  EXPECT_EQ(ToolOutputManager::_calculate_size(host::JsonObject{}), 2);
  // Scalars are sized by their text plus a fixed overhead, so 7 and 8 come out equal and nine
  // digits come out larger than one.
  const auto small = ToolOutputManager::_calculate_size(host::Json(7));
  EXPECT_EQ(small, ToolOutputManager::_calculate_size(host::Json(8)));
  EXPECT_LT(small, ToolOutputManager::_calculate_size(host::Json(123456789)));
}

TEST(ToolOutputStore, KeysOfIdsWithColonsDoNotCollide) {
  ToolOutputManager manager({});
  manager.store_output(params("b:c", "a", host::Json("one")));
  manager.store_output(params("c", "a:b", host::Json("two")));
  // Joined without escaping, both pairs would read a:b:c; the second store would overwrite the
  // first, and the read of "one" below would return "two".
  EXPECT_NE(manager._get_storage_key("a", "b:c"), manager._get_storage_key("a:b", "c"));
  EXPECT_EQ(stored_data(manager, "b:c", "a"), host::Json("one"));
  EXPECT_EQ(stored_data(manager, "c", "a:b"), host::Json("two"));
}

TEST(ToolOutputRetrieval, LookupsAndMissingData) {
  LogCapture logs;
  auto provider = std::make_shared<FlakyProvider>();
  ToolOutputConfig config;
  config.storage_provider = provider;
  ToolOutputManager manager(config);
  manager.store_output(params("c1", "t1", host::JsonArray{1, 2}));

  // The three lookups fail for different reasons: wrong thread, unknown call id, no thread id.
  // None of them gets as far as the provider.
  EXPECT_EQ(manager.get_output("c1", "t2"), std::nullopt);
  EXPECT_EQ(manager.get_output("nope", "t1"), std::nullopt);
  EXPECT_EQ(manager.get_output("c1", std::nullopt), std::nullopt);
  auto first = manager.get_output("c1", "t1");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->data, host::Json(host::JsonArray{1, 2}));
  // Reading must not leave the data attached to the record the manager keeps.
  EXPECT_TRUE(manager.outputs().find("t1")->find("c1")->is_metadata_only());

  EXPECT_TRUE(manager.has_outputs("t1"));
  EXPECT_FALSE(manager.has_outputs("t2"));
  EXPECT_TRUE(manager.has_outputs());
  EXPECT_TRUE(manager.has_outputs(""));

  provider->fail_retrieve = true;
  EXPECT_EQ(manager.get_output("c1", "t1"), std::nullopt);
  EXPECT_TRUE(manager.has_outputs("t1")) << "a failing read keeps the record";
  provider->fail_retrieve = false;

  // Calls the base class directly to take the data away behind the manager's back, leaving a
  // record with nothing under its key.
  provider->InMemoryStorageProvider::delete_(manager._get_storage_key("t1", "c1"));
  // This read finds the key missing and drops the record. As it was the thread's last one, the
  // thread, the count and the byte total go with it.
  EXPECT_EQ(manager.get_output("c1", "t1"), std::nullopt);
  EXPECT_FALSE(manager.has_outputs("t1"));
  EXPECT_EQ(manager.get_storage_stats()["total_outputs"], 0);
  EXPECT_EQ(manager.total_size_bytes(), 0);
  EXPECT_EQ(logs.at(host::LogLevel::ERROR),
            (std::vector<std::string>{"Storage error retrieving c1 from thread t1: offline"}));
  EXPECT_EQ(logs.at(host::LogLevel::WARNING),
            (std::vector<std::string>{"Data missing for c1 in thread t1, cleaning up metadata"}));
  auto debug = logs.at(host::LogLevel::DEBUG);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Call ID c1 not found in thread None"), debug.end());
}

// With the in-memory provider the data a read hands out is the stored value itself: a change the
// caller makes to it shows in later reads and in the summary's preview.
TEST(ToolOutputRetrieval, ReadsShareTheStoredValue) {
  ToolOutputManager manager({});
  manager.store_output(params("c1", "t", host::JsonObject{{"rows", host::JsonArray{1}}}));
  auto first = manager.get_output("c1", "t");
  ASSERT_TRUE(first);
  // Changes the value through the first result, without storing it again.
  first->data->as_object()["rows"].as_array().push_back(2);
  const auto second = manager.get_output("c1", "t");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->data, host::Json(host::JsonObject{{"rows", host::JsonArray{1, 2}}}));
  // Compares the handles themselves, where the line above compared contents: equal copies would
  // pass that check but not this one.
  EXPECT_EQ(second->data, first->data) << "two reads, two records, one value";
  EXPECT_TRUE(manager.outputs().find("t")->find("c1")->is_metadata_only());
  EXPECT_NE(manager.generate_summary("t").find("\"data_preview\": \"{'rows': [1, 2]}\""), std::string::npos);
}

TEST(ToolOutputRetrieval, ClearAllAndStatistics) {
  LogCapture logs;
  ToolOutputManager memory({});
  EXPECT_EQ(host::Json(memory.get_storage_stats()),
            host::Json(host::JsonObject{{"total_outputs", 0},
                                        {"total_size_bytes", 0},
                                        {"external_storage_count", 0},
                                        {"memory_storage_count", 0},
                                        {"storage_provider_type", "InMemoryStorageProvider"}}));

  // Not derived from the in-memory provider, so all three outputs are reported as external and
  // none as memory.
  auto external = std::make_shared<testing::ExternalProvider>();
  ToolOutputConfig config;
  config.storage_provider = external;
  ToolOutputManager manager(config);
  manager.store_output(params("1", "a"));
  manager.store_output(params("2", "a"));
  manager.store_output(params("3", "b"));
  auto stats = manager.get_storage_stats();
  EXPECT_EQ(stats["total_outputs"], 3);
  EXPECT_EQ(stats["external_storage_count"], 3);
  EXPECT_EQ(stats["memory_storage_count"], 0);
  EXPECT_EQ(stats["storage_provider_type"], "ExternalProvider");

  manager.clear_all();  // clear() is refused: key by key
  // The count is taken from the provider's inner storage, which shows that the deletes really
  // arrived there.
  EXPECT_EQ(external->inner.count(), 0u);
  EXPECT_FALSE(manager.has_outputs());
  EXPECT_EQ(manager.total_size_bytes(), 0);

  // Throws a storage error, not the one that means clearing is unsupported, so the manager logs it
  // and does not try key by key.
  struct ClearFails : FlakyProvider {
    void clear() override { throw storage::providers::StorageError("no"); }
  };
  auto refusing = std::make_shared<ClearFails>();
  config.storage_provider = refusing;
  ToolOutputManager refused(config);
  refused.store_output(params("1", "a"));
  refused.clear_all();
  EXPECT_FALSE(refused.has_outputs());
  EXPECT_EQ(logs.at(host::LogLevel::ERROR), (std::vector<std::string>{"Failed to clear storage: no"}));
  // Two clears ran, one of them against the refusing provider, and both end with the info line.
  EXPECT_EQ(logs.at(host::LogLevel::INFO).size(), 2u);
}

}  // namespace
}  // namespace tavren_agents::utils::langgraph::tool_output_management
