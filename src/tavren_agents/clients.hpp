// The clients package: the clients of outside services the agents drive. It holds one package,
// langflow (tavren_agents/clients/langflow.hpp). Including it runs nothing: the Langflow client
// reads its one setting from the environment at its first use.
#pragma once

#include "tavren_agents/clients/langflow.hpp"
