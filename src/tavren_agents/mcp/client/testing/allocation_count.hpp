// For the MCP client core's tests: counts the heap allocations within a range of sizes that one
// thread makes while it counts, through the sanitizers' allocation hooks. Only a build with
// AddressSanitizer or ThreadSanitizer has them: elsewhere allocation_hooks_available() is false
// and a test that needs them skips.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVREN_TEST_ALLOCATION_HOOKS 1
// The sanitizers' runtime has it; the compiler's headers do not all declare it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace tavren_agents::mcp::client::testing {

// Allocations of min_size to max_size bytes, counted by the thread that installed it.
struct AllocationTally {
  std::size_t min_size = 0;
  std::size_t max_size = SIZE_MAX;
  std::size_t count = 0;
  std::size_t largest = 0;  // the size of the largest of them
};

// The calling thread's tally; null while it does not count.
inline thread_local AllocationTally* counting_tally = nullptr;

#ifdef TAVREN_TEST_ALLOCATION_HOOKS
inline void tally_allocation(const volatile void*, std::size_t size) {
  AllocationTally* tally = counting_tally;
  if (!tally || size < tally->min_size || size > tally->max_size) return;
  ++tally->count;
  if (size > tally->largest) tally->largest = size;
}
inline void ignore_free(const volatile void*) {}
#endif

// Installs the hooks once for the process; false when the build has none.
inline bool allocation_hooks_available() {
#ifdef TAVREN_TEST_ALLOCATION_HOOKS
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(tally_allocation, ignore_free) != 0;
  return installed;
#else
  return false;
#endif
}

// Counts the calling thread's allocations into `tally` while it lives.
class CountAllocations {
 public:
  explicit CountAllocations(AllocationTally& tally) noexcept { counting_tally = &tally; }
  ~CountAllocations() { counting_tally = nullptr; }
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;
};

}  // namespace tavren_agents::mcp::client::testing
