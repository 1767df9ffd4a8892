// The memory package: BaseMemory, MemoryMethod and MemoryFactory. SimpleMemory and Mem0Memory
// have headers of their own.
#pragma once

#include "tavren_agents/memory/base.hpp"
#include "tavren_agents/memory/constants.hpp"
#include "tavren_agents/memory/factory.hpp"
