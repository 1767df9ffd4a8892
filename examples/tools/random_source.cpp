/*
 * Draws numbers and index samples from one shared engine. Each drawing function fetches the same
 * Source and holds its mutex until the draw is complete, because drawing changes the engine's
 * state.
 */
#include "examples/tools/random_source.hpp"

#include <mutex>
#include <numeric>
#include <random>

#include "host/errors.hpp"

namespace tavren_agents::examples::tools::random_source {

namespace {

struct Source {
  std::mutex mutex;
  std::mt19937_64 engine{std::random_device{}()};
};

Source& source() {
  // Built on the first draw; the language runs this initialisation once even when threads race to
  // it.
  static Source instance;
  return instance;
}

}  // namespace

std::int64_t randint(std::int64_t low, std::int64_t high) {
  Source& s = source();
  std::lock_guard lock(s.mutex);
  // Needs low <= high, as the standard distribution requires.
  return std::uniform_int_distribution<std::int64_t>(low, high)(s.engine);
}

double uniform(double low, double high) {
  Source& s = source();
  std::lock_guard lock(s.mutex);
  return std::uniform_real_distribution<double>(low, high)(s.engine);
}

std::vector<std::size_t> sample_indices(std::size_t population, std::int64_t count) {
  if (count < 0 || static_cast<std::uint64_t>(count) > population)
    throw host::ValueError("Sample larger than population or is negative");
  std::vector<std::size_t> pool(population);
  std::iota(pool.begin(), pool.end(), std::size_t{0});
  Source& s = source();
  std::lock_guard lock(s.mutex);
  // A partial Fisher-Yates shuffle: the first `count` slots are the draw, in drawing order.
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    // With population 5 and count 2, slot 0 swaps with one of 0 to 4, then slot 1 with one of 1 to
    // 4, so an index already drawn cannot come up again.
    std::uniform_int_distribution<std::size_t> pick(i, population - 1);
    std::swap(pool[i], pool[pick(s.engine)]);
  }
  pool.resize(static_cast<std::size_t>(count));
  return pool;
}

}  // namespace tavren_agents::examples::tools::random_source
