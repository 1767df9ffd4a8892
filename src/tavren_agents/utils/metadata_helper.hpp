// Event metadata in one include: the vocabulary, the step counter, the time tracker and the
// builders.
#pragma once

#include "tavren_agents/utils/metadata_builders.hpp"
#include "tavren_agents/utils/metadata_time_tracker.hpp"
#include "tavren_agents/utils/metadata_vocabulary.hpp"
#include "tavren_agents/utils/step_counter.hpp"
