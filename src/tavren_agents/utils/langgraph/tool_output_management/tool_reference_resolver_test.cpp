/*
 * Runs a ToolReferenceResolver against a real ToolOutputManager that already holds a few outputs,
 * and checks what a reference turns into and when it fails. The fixture files its outputs under
 * two threads and builds the resolver from the manager's own config. The tests pass argument maps
 * through resolve_references, then look at the returned map, at the text of the
 * ToolReferenceError, or at what the manager still holds. The last test builds its own manager,
 * because it needs a stored value whose allocations it can watch.
 */
#include "tavren_agents/utils/langgraph/tool_output_management/tool_reference_resolver.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <new>

#include <boost/json/memory_resource.hpp>
#include <boost/json/storage_ptr.hpp>

#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_manager.hpp"
#include "tavren_agents/utils/langgraph/tool_output_management/tool_output_test_support.hpp"

namespace tavren_agents::utils::langgraph::tool_output_management {
namespace {

using testing::params;

class ResolverTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so `manager` has to stay above
  // `resolver`, which copies its config from it.
  ResolverTest() : manager({}), resolver(manager.config) {
    manager.store_output(params("rows", "t", host::JsonArray{host::JsonObject{{"id", 1}}}));
    manager.store_output(params(std::string(50, 'l'), "t", host::Json("fifty")));
    // Stored although its id is one character too long to be referenced: the error expected for it
    // below then comes from the length of the id, not from a missing output.
    manager.store_output(params(std::string(51, 'l'), "t", host::Json("fifty-one")));
    // Exists only in thread "t2", so asking for it from "t" shows that a lookup stays within its
    // thread.
    manager.store_output(params("other", "t2", host::Json("elsewhere")));
  }
  ToolOutputManager manager;
  ToolReferenceResolver resolver;
};

TEST_F(ResolverTest, ReplacesReferencesAtAnyDepthOfMapsAndLists) {
  // The prefix counts only at the very start of a value and in lower case, so "plain" and "upper"
  // pass through. The last entry has a reference as its key and another as its value: the key
  // stays as it is, while the value, with an id of exactly 50 characters, becomes "fifty".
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
  // The first four references fail on their format, before any lookup matters: empty id, blank in
  // the id, trailing line break, 51 characters. The other three are well formed but find nothing.
  // A missing thread and an empty one give the same text, without the "in thread" part, and
  // neither falls back to the "rows" stored under "t".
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
      // The valid "ok" comes first, so the error has to name the reference that failed and not
      // simply the first one in the map.
      resolver.resolve_references({{"ok", "$tool_output.rows"}, {"x", c.reference}}, manager, c.thread_id);
      // Without this, a call that returns normally would skip the catch block and the case would
      // pass unchecked.
      ADD_FAILURE() << "no error for " << c.reference;
    } catch (const ToolReferenceError& error) {
      EXPECT_EQ(error.to_string(), c.text);
      EXPECT_EQ(error.reference(), c.reference);
    }
  }
}

TEST_F(ResolverTest, VanishedDataIsNotFoundAndLeavesTheStore) {
  // Removes the data behind the manager's back: its record of "rows" remains, but the storage key
  // leads nowhere.
  manager.storage_provider().delete_(manager._get_storage_key("t", "rows"));
  EXPECT_THROW(resolver.resolve_references({{"x", "$tool_output.rows"}}, manager, "t"), ToolReferenceError);
  // The failed lookup also drops the stale record. The thread's own entry must still be there, as
  // its pointer is followed here.
  EXPECT_EQ(manager.outputs().find("t")->find("rows"), nullptr);
}

// The stored data is shared with whoever keeps it, and an application that changes it does so
// under the manager's lock: the copy a reference puts into the tool's arguments is made under that
// lock too. The stored value allocates from a resource of its own, which a copy of it uses, and
// which notes each allocation that another thread could take the lock during.
TEST(ToolReferenceResolution, CopiesTheStoredDataUnderTheManagersLock) {
  struct WatchedResource : boost::json::memory_resource {
    // Null while the test sets up and checks its data, so that only allocations made during the
    // resolve call are counted.
    ToolOutputManager* manager = nullptr;
    int allocations = 0;
    int allocations_unlocked = 0;
    void* do_allocate(std::size_t size, std::size_t alignment) override {
      if (manager != nullptr) {
        ++allocations;
        if (testing::lock_free_for_others(*manager)) ++allocations_unlocked;
      }
      // Aligned new has to be matched by the aligned delete below, called with the same alignment.
      return ::operator new(size, std::align_val_t(alignment));
    }
    void do_deallocate(void* p, std::size_t size, std::size_t alignment) override {
      ::operator delete(p, size, std::align_val_t(alignment));
    }
    bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }
  };
  // Declared before the manager, the rows and the resolved map, so it is destroyed after them. A
  // storage_ptr made from a plain pointer does not own its resource, and all of their memory goes
  // back through this object.
  WatchedResource resource;
  ToolOutputManager manager({});
  const boost::json::storage_ptr storage(&resource);
  host::JsonArray rows(storage);
  rows.push_back(1);
  rows.push_back(2);
  // Moving the array keeps its memory resource; the stored value therefore still allocates from
  // `resource`.
  manager.store_output(params("rows", "t", host::Json(std::move(rows))));
  const ToolReferenceResolver resolver(manager.config);

  resource.manager = &manager;
  const host::JsonObject resolved = resolver.resolve_references({{"x", "$tool_output.rows"}}, manager, "t");
  resource.manager = nullptr;
  EXPECT_EQ(resolved.at("x"), host::Json(host::JsonArray{1, 2}));
  // Keeps the next check from passing for nothing: zero unlocked allocations would also be the
  // result if the copy never touched this resource.
  EXPECT_GT(resource.allocations, 0) << "the copy was made";
  EXPECT_EQ(resource.allocations_unlocked, 0);
}

}  // namespace
}  // namespace tavren_agents::utils::langgraph::tool_output_management
