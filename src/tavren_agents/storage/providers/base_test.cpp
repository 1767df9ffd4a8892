#include "tavren_agents/storage/providers/base.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "tavren_agents/storage/providers/memory.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_manager.hpp"

namespace tavren_agents::storage::providers {
namespace {

// A provider as an application writes one: it keeps a copy of each value, as a store of its own
// (a database, a cache in another process) would, and hands out a plain value at each read.
class CopyingProvider : public BaseStorageProvider {
 public:
  using BaseStorageProvider::store;
  void store(const std::string& key, SharedJson data) override { values_[key] = value_to_store(data); }
  StoredValue retrieve(const std::string& key) override {
    const auto found = values_.find(key);
    if (found == values_.end()) throw host::KeyError("Key '" + key + "' not found");
    return found->second;
  }
  bool exists(const std::string& key) override { return values_.count(key) > 0; }
  void delete_(const std::string& key) override { values_.erase(key); }
  std::vector<std::string> list_keys(const std::string& prefix = "") override {
    std::vector<std::string> keys;
    for (const auto& [key, value] : values_)
      if (key.starts_with(prefix)) keys.push_back(key);
    return keys;
  }
  void clear() override { values_.clear(); }
  std::string_view class_name() const override { return "CopyingProvider"; }

 private:
  std::map<std::string, host::Json> values_;
};

static_assert(!std::is_abstract_v<CopyingProvider>);

// Code written against plain values keeps working: a plain value is stored as a shared value of
// its own, which the caller does not hold, through the base type and through the provider's own.
TEST(StorageProviderContract, PlainValuesGoInAsValuesOfTheirOwn) {
  CopyingProvider provider;
  BaseStorageProvider& base = provider;
  host::Json value = host::JsonObject{{"status", "ok"}};
  base.store("a", value);
  provider.store("b", "text");
  provider.store("c", host::JsonArray{1, 2});
  value.as_object()["status"] = "changed";
  EXPECT_EQ(host::Json(base.retrieve("a")), host::Json(host::JsonObject{{"status", "ok"}}));
  EXPECT_EQ(host::Json(provider.retrieve("b")), "text");
  const host::Json list = provider.retrieve("c");
  EXPECT_EQ(list, host::Json(host::JsonArray{1, 2}));
  EXPECT_EQ(base.list_keys(), (std::vector<std::string>{"a", "b", "c"}));
  const host::Json& bound = base.retrieve("b");
  provider.delete_("b");
  EXPECT_EQ(bound, "text");
}

// `{}` and `nullptr` store JSON's null, as they make a host::Json null; 0 is the number, and a
// braced list is the value it makes of a host::Json. The same through the base type.
TEST(StorageProviderContract, PlainFormsOfNullAndOfBracedValues) {
  InMemoryStorageProvider memory;
  CopyingProvider copying;
  BaseStorageProvider* const providers[] = {&memory, &copying};
  for (BaseStorageProvider* provider : providers) {
    SCOPED_TRACE(provider->class_name());
    provider->store("braces", {});
    provider->store("nullptr", nullptr);
    provider->store("zero", 0);
    provider->store("false", false);
    provider->store("list", {1, 2});
    provider->store("object", {{"a", 1}});
    const host::Json braces = provider->retrieve("braces");
    const host::Json null = provider->retrieve("nullptr");
    EXPECT_TRUE(braces.is_null());
    EXPECT_TRUE(null.is_null());
    EXPECT_EQ(host::Json(provider->retrieve("zero")), 0);
    EXPECT_EQ(host::Json(provider->retrieve("false")), false);
    EXPECT_EQ(host::Json(provider->retrieve("list")), (host::Json(host::JsonArray{1, 2})));
    EXPECT_EQ(host::Json(provider->retrieve("object")), (host::Json(host::JsonObject{{"a", 1}})));
    EXPECT_TRUE(provider->exists("braces"));
  }
  memory.store("direct", {});
  memory.store("direct", nullptr);
  EXPECT_TRUE(host::Json(memory.retrieve("direct")).is_null());
}

// Reaching into what retrieve has just returned, by `*`, `->` or shared(): the temporary dies
// with its statement, and with it a value that a provider decoding at each read handed out, so a
// reference taken through it would read freed memory. Refused on every rvalue; kept on a name.
template <class T>
concept Dereferenceable = requires {
  *std::declval<T>();
};
template <class T>
concept HasArrow = requires {
  std::declval<T>().operator->();
};
template <class T>
concept HasShared = requires {
  std::declval<T>().shared();
};

// Every form a user reads a stored value with, then reaches into: each reads right once the key
// is overwritten and deleted, on the in-memory provider and on one that hands out a value of its
// own at each read.
TEST(StorageProviderContract, ReadFormsOfAUserOnEveryProvider) {
  static_assert(!Dereferenceable<StoredValue> && !Dereferenceable<const StoredValue>);
  static_assert(!HasArrow<StoredValue> && !HasArrow<const StoredValue>);
  static_assert(!HasShared<StoredValue> && !HasShared<const StoredValue>);
  static_assert(Dereferenceable<StoredValue&> && Dereferenceable<const StoredValue&>);
  static_assert(HasArrow<StoredValue&> && HasArrow<const StoredValue&>);
  static_assert(HasShared<StoredValue&> && HasShared<const StoredValue&>);

  InMemoryStorageProvider memory;
  CopyingProvider copying;
  BaseStorageProvider* const providers[] = {&memory, &copying};
  const host::Json rows = host::JsonArray{1, 2, 3};
  const host::Json value = host::JsonObject{{"rows", rows}, {"note", std::string(1000, 'x')}};
  for (BaseStorageProvider* p : providers) {
    SCOPED_TRACE(p->class_name());
    p->store("k", value);
    host::Json copied = p->retrieve("k");
    const host::Json& bound = p->retrieve("k");
    auto kept = p->retrieve("k");
    SharedJson shared = p->retrieve("k");
    const host::Json& rows_of_copied = copied.at("rows");
    const host::Json& rows_of_bound = bound.at("rows");
    const host::Json& rows_of_kept = kept->at("rows");
    const host::Json& rows_of_shared = (*shared).at("rows");
    p->store("k", host::JsonArray{std::string(1000, 'y')});
    p->delete_("k");

    for (const host::Json* read : {&rows_of_copied, &rows_of_bound, &rows_of_kept, &rows_of_shared})
      EXPECT_EQ(*read, rows);
    host::JsonArray looped;
    for (const auto& row : kept->at("rows").as_array()) looped.push_back(row);
    for (const auto& row : (*kept).at("rows").as_array()) looped.push_back(row);
    EXPECT_EQ(looped, (host::JsonArray{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(bound, value);
    EXPECT_EQ(*kept.shared(), value);
  }
}

// Storing what retrieve returned: the in-memory provider, which keeps each value as handed over,
// then holds one value under both keys, so a change through one key shows under the other; a
// provider that keeps copies holds two values. Either way each key outlives the other.
TEST(StorageProviderContract, StoringWhatRetrieveReturned) {
  InMemoryStorageProvider memory;
  CopyingProvider copying;
  const struct {
    BaseStorageProvider* provider;
    int seen_under_k2;
  } cases[] = {{&memory, 2}, {&copying, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider->class_name());
    c.provider->store("k1", {{"n", 1}});
    c.provider->store("k2", c.provider->retrieve("k1"));
    auto under_k1 = c.provider->retrieve("k1");
    under_k1->as_object()["n"] = 2;
    c.provider->delete_("k1");
    EXPECT_EQ(host::Json(c.provider->retrieve("k2")),
              (host::Json(host::JsonObject{{"n", c.seen_under_k2}})));
  }
}

// The tool-output store runs on a provider that copies as it does on the in-memory one; only the
// sharing of the data differs.
TEST(StorageProviderContract, ToolOutputStoreOnAProviderThatCopies) {
  namespace tom = utils::langgraph::tool_output_management;
  auto provider = std::make_shared<CopyingProvider>();
  tom::ToolOutputConfig config;
  config.storage_provider = provider;
  tom::ToolOutputManager manager(config);
  manager.store_output(tom::StoreOutputParams{"c1", "search", host::JsonObject{{"rows", host::JsonArray{1}}}, {}, "t"});

  auto first = manager.get_output("c1", "t");
  ASSERT_TRUE(first);
  first->data->as_object()["rows"].as_array().push_back(2);
  const auto second = manager.get_output("c1", "t");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->data, host::Json(host::JsonObject{{"rows", host::JsonArray{1}}}));
  EXPECT_NE(manager.generate_summary("t").find("\"data_preview\": \"{'rows': [1]}\""), std::string::npos);
  EXPECT_EQ(manager.get_storage_stats()["storage_provider_type"], "CopyingProvider");
  manager.clear_all();
  EXPECT_TRUE(provider->list_keys().empty());
}

// Reaching into what get_output has just returned, by `*`, `->` or value(): the record it holds
// shares its data with nobody when the provider hands out a value of its own at each read, so a
// reference taken through the temporary would read freed memory once the statement ends.
template <class T>
concept HasValue = requires {
  std::declval<T>().value();
};

// Every form a user reads a stored tool output with, then reaches into: each reads right once the
// output is stored anew under its call id and then cleared, on the in-memory provider and on one
// that hands out a value of its own at each read.
TEST(StorageProviderContract, ToolOutputReadFormsOfAUserOnEveryProvider) {
  namespace tom = utils::langgraph::tool_output_management;
  using Found = decltype(std::declval<tom::ToolOutputManager&>().get_output("", std::nullopt));
  static_assert(!Dereferenceable<Found> && !Dereferenceable<const Found>);
  static_assert(!HasArrow<Found> && !HasArrow<const Found>);
  static_assert(!HasValue<Found> && !HasValue<const Found>);
  static_assert(Dereferenceable<Found&> && Dereferenceable<const Found&>);
  static_assert(HasArrow<Found&> && HasArrow<const Found&>);
  static_assert(HasValue<Found&> && HasValue<const Found&>);

  const host::Json rows = host::JsonArray{1, 2, 3};
  const host::Json value = host::JsonObject{{"rows", rows}, {"note", std::string(1000, 'x')}};
  const std::shared_ptr<BaseStorageProvider> providers[] = {std::make_shared<InMemoryStorageProvider>(),
                                                            std::make_shared<CopyingProvider>()};
  for (const auto& provider : providers) {
    SCOPED_TRACE(provider->class_name());
    tom::ToolOutputConfig config;
    config.storage_provider = provider;
    tom::ToolOutputManager m(config);
    m.store_output(tom::StoreOutputParams{"q1", "query", value, {}, "t"});

    EXPECT_TRUE(m.get_output("q1", "t"));
    EXPECT_TRUE(m.get_output("q1", "t").has_value());
    EXPECT_EQ(m.get_output("q2", "t"), std::nullopt);
    EXPECT_FALSE(m.get_output("q1", "other"));
    auto out = m.get_output("q1", "t");
    const auto const_out = m.get_output("q1", "t");
    std::optional<tom::ToolOutput> as_optional = m.get_output("q1", "t");
    ASSERT_TRUE(out && const_out && as_optional);
    const tom::ToolOutput& record = *out;
    const host::Json& rows_by_arrow = out->data->at("rows");
    const host::Json& rows_by_star = (*const_out->data).at("rows");
    const host::Json& rows_by_value = out.value().data->at("rows");
    const host::Json& rows_of_optional = as_optional->data->at("rows");
    m.store_output(tom::StoreOutputParams{"q1", "query", host::JsonArray{std::string(1000, 'y')}, {}, "t"});
    m.clear_all();

    for (const host::Json* read : {&rows_by_arrow, &rows_by_star, &rows_by_value, &rows_of_optional})
      EXPECT_EQ(*read, rows);
    host::JsonArray looped;
    for (const auto& row : out->data->at("rows").as_array()) looped.push_back(row);
    for (const auto& row : const_out.value().data->at("rows").as_array()) looped.push_back(row);
    EXPECT_EQ(looped, (host::JsonArray{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(record.tool_name, "query");
    EXPECT_EQ(*record.data, value);
  }
}

}  // namespace
}  // namespace tavren_agents::storage::providers
