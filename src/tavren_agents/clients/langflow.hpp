// The Langflow client package: LangflowApiClient and LangflowEventType
// (namespace tavren_agents::clients::langflow).
#pragma once

#include "tavren_agents/clients/langflow/client.hpp"
#include "tavren_agents/clients/langflow/types.hpp"
