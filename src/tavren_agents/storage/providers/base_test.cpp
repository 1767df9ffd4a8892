#include "tavren_agents/storage/providers/base.hpp"

#include <gtest/gtest.h>

#include <map>
#include <type_traits>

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
  EXPECT_EQ(*base.retrieve("a"), host::Json(host::JsonObject{{"status", "ok"}}));
  EXPECT_EQ(*provider.retrieve("b"), "text");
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
    EXPECT_EQ(*provider->retrieve("zero"), 0);
    EXPECT_EQ(*provider->retrieve("false"), false);
    EXPECT_EQ(*provider->retrieve("list"), (host::Json(host::JsonArray{1, 2})));
    EXPECT_EQ(*provider->retrieve("object"), (host::Json(host::JsonObject{{"a", 1}})));
    EXPECT_TRUE(provider->exists("braces"));
  }
  memory.store("direct", {});
  memory.store("direct", nullptr);
  EXPECT_TRUE(memory.retrieve("direct")->is_null());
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
  EXPECT_EQ(*manager.get_output("c1", "t")->data, host::Json(host::JsonObject{{"rows", host::JsonArray{1}}}));
  EXPECT_NE(manager.generate_summary("t").find("\"data_preview\": \"{'rows': [1]}\""), std::string::npos);
  EXPECT_EQ(manager.get_storage_stats()["storage_provider_type"], "CopyingProvider");
  manager.clear_all();
  EXPECT_TRUE(provider->list_keys().empty());
}

}  // namespace
}  // namespace tavren_agents::storage::providers
