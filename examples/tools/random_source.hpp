// The process-wide pseudo-random source of the example tools. It starts from an unpredictable
// state and is never seeded with a fixed value, so answers differ between calls and runs. Every
// draw holds one lock, so concurrent tool calls (on worker threads, say) keep it consistent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavren_agents::examples::tools::random_source {

// Uniform over [low, high], both ends included.
std::int64_t randint(std::int64_t low, std::int64_t high);
// Uniform real between low and high.
double uniform(double low, double high);
// `count` distinct indices below `population`, in the order drawn (every ordered choice equally
// likely); host::ValueError "Sample larger than population or is negative" when count is negative
// or larger than the population.
std::vector<std::size_t> sample_indices(std::size_t population, std::int64_t count);

}  // namespace tavren_agents::examples::tools::random_source
