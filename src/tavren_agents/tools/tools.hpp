// The tools package: what it hands applications is DUVO_AUTOMATED_TOOLS, the connector
// platform's generated tool sets. (The other tool modules are included by their own headers.)
#pragma once

#include "tavren_agents/tools/duvo_tools.hpp"
