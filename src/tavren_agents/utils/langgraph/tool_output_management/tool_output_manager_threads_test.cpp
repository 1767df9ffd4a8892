// One manager used by several threads at once, as a served agent's tool calls use it.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_manager.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_test_support.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/tool_reference_resolver.hpp"

namespace tavren_agents::utils::langgraph::tool_output_management {
namespace {

// Every value stored here is a list of one number repeated: a read that saw a value being freed
// or half replaced would find it broken.
host::Json uniform(int n) {
  host::JsonArray items;
  for (int i = 0; i < 4096; ++i) items.push_back(n);
  return items;
}

bool is_uniform(const host::Json& value) {
  const auto* items = value.if_array();
  if (items == nullptr || items->size() != 4096) return false;
  for (const auto& item : *items)
    if (item != items->front()) return false;
  return true;
}

// Stores replace the value under one key while other threads read it (a lookup whose data is
// then written out, as a tool would, outside the manager's lock), resolve references to it and
// summarise the thread: each keeps the value it was handed, untouched, after a store has
// replaced it in the provider.
TEST(ToolOutputManagerConcurrency, ReadsKeepTheirValueWhileStoresReplaceIt) {
  ToolOutputManager manager({});
  manager.store_output(testing::params("c", "t", uniform(0)));
  const ToolReferenceResolver resolver(manager.config);
  constexpr int kRounds = 200;
  std::latch start(5);
  std::atomic<int> broken{0};
  std::vector<std::thread> threads;
  for (int writer = 0; writer < 2; ++writer) {
    threads.emplace_back([&, writer] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) manager.store_output(testing::params("c", "t", uniform(writer * kRounds + i)));
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      const auto output = manager.get_output("c", "t");
      if (!output || !is_uniform(host::parse_json(host::to_json_text(*output->data)))) ++broken;
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      const host::JsonObject resolved = resolver.resolve_references({{"x", "$tool_output.c"}}, manager, "t");
      if (!is_uniform(resolved.at("x"))) ++broken;
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      const host::Json summary = host::parse_json(manager.generate_summary("t"));
      if (!summary.at(0).as_object().contains("data_preview")) ++broken;
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(manager.outputs().find("t")->size(), 1u);
}

// A provider that the application writes too while the manager uses it: its thread stores new
// values under the manager's keys and changes a value it keeps, under the manager's lock, while
// other threads summarise the thread and resolve references to both outputs. Every read sees a
// whole value, never one being replaced.
TEST(ToolOutputManagerConcurrency, AnApplicationWritesTheProviderUnderTheManagersLock) {
  auto provider = std::make_shared<storage::providers::InMemoryStorageProvider>();
  ToolOutputConfig config;
  config.storage_provider = provider;
  ToolOutputManager manager(config);
  manager.store_output(testing::params("stored", "t", uniform(0)));
  manager.store_output(testing::params("changed", "t", uniform(0)));
  const std::string stored_key = manager._get_storage_key("t", "stored");
  const std::string changed_key = manager._get_storage_key("t", "changed");
  const ToolReferenceResolver resolver(manager.config);
  constexpr int kRounds = 200;
  std::latch start(3);
  std::atomic<int> broken{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 1; i <= kRounds; ++i) {
      std::lock_guard guard(manager.lock());
      provider->store(stored_key, uniform(i));
      storage::providers::SharedJson kept = provider->retrieve(changed_key);
      for (auto& item : kept->as_array()) item = i;
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      const host::JsonObject resolved =
          resolver.resolve_references({{"a", "$tool_output.stored"}, {"b", "$tool_output.changed"}}, manager, "t");
      if (!is_uniform(resolved.at("a")) || !is_uniform(resolved.at("b"))) ++broken;
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      const host::Json summary = host::parse_json(manager.generate_summary("t"));
      for (const auto& entry : summary.as_array())
        if (!entry.as_object().contains("data_preview")) ++broken;
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(broken.load(), 0);
  const storage::providers::SharedJson last = provider->retrieve(changed_key);
  EXPECT_EQ(*last, uniform(kRounds));
}

}  // namespace
}  // namespace tavren_agents::utils::langgraph::tool_output_management
