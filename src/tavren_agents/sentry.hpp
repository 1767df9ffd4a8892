// The sentry package: setup_telemetry only (namespace tavren_agents::sentry). The module
// "tavren_agents/sentry/sentry.hpp" has the rest.
#pragma once

#include <vector>

namespace net {
struct Route;
}

namespace tavren_agents::sentry {

// Switches on error and trace reporting for the application `app` (its routes, before they are
// served) when SENTRY_DSN is set, and has the agent classes' public operations traced.
void setup_telemetry(std::vector<net::Route>& app);

}  // namespace tavren_agents::sentry
