// The clients package: the clients of outside services the agents drive. It holds one package,
// langflow (tavren_agents/clients/langflow.hpp).
#pragma once

#include "tavren_agents/clients/langflow.hpp"
