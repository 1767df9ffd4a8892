// Error and trace reporting for a web application that serves agents, and tracing of the agent
// classes' public operations. Off unless SENTRY_DSN is set:
//
//   std::vector<net::Route> app = agent->to_a2a(card).routes;
//   tavren_agents::sentry::setup_telemetry(app);    // before the routes go to the server
//   server.add_routes(app);
//
// Settings come from the environment (after a ".env" file is loaded), read once on first use.
//
// Threads: set up before serving (it changes the routes in place); the client, the traced names
// and the spans it starts are then safe on every io thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/duvo_core/telemetry/functions_instrumentor.hpp"
#include "tavren_agents/sentry/class_members.hpp"

namespace host {
class Logger;
}
namespace net {
struct Route;
}

namespace tavren_agents::sentry {

struct TelemetrySettings {
  std::optional<std::string> SENTRY_DSN;
  std::string SENTRY_ENVIRONMENT = "development";
  std::optional<std::string> SENTRY_PROJECT;
  std::string VERSION_NUMBER = "0.0.0";
  std::string BUILD_NUMBER = "0";
  bool USE_OPENTELEMETRY = true;

  // The variables as they are now; a default applies only to a variable that is not set.
  static TelemetrySettings from_environment();
  // "<project>@<version>+<build>", with "None" for an absent project.
  std::string release() const;
};

// Loads the nearest ".env" with the plain loader (variables already set keep their values) and
// reads the settings.
TelemetrySettings load_settings();
// The settings, read by load_settings() on the first call and fixed from then on: a C++ library
// has no load step of its own, so its first use stands for it.
const TelemetrySettings& settings();

host::Logger& logger();

// BaseAgent, LangGraphAgent, LangChainAgent, GoogleADKAgent.
const std::vector<const ClassInfo*>& CLASSES_TO_INSTRUMENT();

// Every run repeats the whole set-up.
void setup_telemetry(std::vector<net::Route>& app);
void setup_telemetry(std::vector<net::Route>& app, const TelemetrySettings& settings);

// A failure of either set-up is logged, never raised.
void setup_sentry_with_open_telemetry(std::vector<net::Route>& app, const TelemetrySettings& settings);
void setup_sentry_only(const TelemetrySettings& settings);

// Every trace is sent, whatever the sampling context.
template <class... Args>
double traces_sampler(const Args&...) {
  return 1.0;
}

// What instrument_duvo_functions hands the instrumentor: the operations of each class of
// CLASSES_TO_INSTRUMENT in turn, repeated for each class that has them.
std::vector<duvo_core::telemetry::FunctionRef> methods_to_instrument();
void instrument_duvo_functions();

}  // namespace tavren_agents::sentry
