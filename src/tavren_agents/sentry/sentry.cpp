/*
 * Turns environment settings into a running error and trace reporter, then has the agent
 * operations traced. setup_telemetry is the entry point: it stops at a missing DSN, otherwise runs
 * one of two set-up paths and then the instrumentation. Both paths build their configuration with
 * sentry_config and hand it to start; they differ in the OpenTelemetry part, which also takes the
 * application's routes. Settings, logger and class list are function-local statics, built on first
 * use.
 */
#include "tavren_agents/sentry/sentry.hpp"

#include <cstdlib>
#include <filesystem>

#include "host/logging.hpp"
#include "host/unicode.hpp"
#include "net/http_server.hpp"
#include "platform/duvo_core/telemetry/init_telemetry.hpp"
#include "tavren_agents/utils/dotenv.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::sentry {

namespace telemetry = duvo_core::telemetry;

namespace {

// Keeps an unset variable (nullopt) apart from one set to an empty string, which the defaults in
// from_environment depend on.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

telemetry::SentryConfig sentry_config(const TelemetrySettings& settings) {
  telemetry::SentryConfig config;
  config.dsn = settings.SENTRY_DSN.value_or("");
  // traces_sampler is a template and has no single address to assign, so a lambda fixes its
  // argument type.
  config.traces_sampler = [](const host::JsonObject& context) { return traces_sampler(context); };
  config.environment = settings.SENTRY_ENVIRONMENT;
  config.release = settings.release();
  config.send_default_pii = true;
  return config;
}

// Lets exceptions from init_telemetry through; the two set-up functions catch and log them.
void start(telemetry::SentryConfig sentry) {
  telemetry::TelemetryConfig config;
  config.sentry_config = std::move(sentry);
  telemetry::init_telemetry(config);
}

}  // namespace

TelemetrySettings TelemetrySettings::from_environment() {
  TelemetrySettings s;
  s.SENTRY_DSN = env("SENTRY_DSN");
  if (auto v = env("SENTRY_ENVIRONMENT")) s.SENTRY_ENVIRONMENT = *v;
  s.SENTRY_PROJECT = env("SENTRY_PROJECT");
  if (auto v = env("VERSION_NUMBER")) s.VERSION_NUMBER = *v;
  if (auto v = env("BUILD_NUMBER")) s.BUILD_NUMBER = *v;
  // Only "true" in any letter case switches this on. Unset counts as "true", but "1", "yes", an
  // empty value or " true" with its space all switch it off.
  s.USE_OPENTELEMETRY = host::to_lower(env("USE_OPENTELEMETRY").value_or("true")) == "true";
  return s;
}

std::string TelemetrySettings::release() const {
  // "None" stands in for an unset project only: one set to an empty string gives "@2.1+77" for
  // version 2.1 and build 77.
  return SENTRY_PROJECT.value_or("None") + "@" + VERSION_NUMBER + "+" + BUILD_NUMBER;
}

TelemetrySettings load_settings() {
  // The plain ".env" loader with its defaults: the nearest file, and a variable already set in the
  // environment keeps its value over the file's. load_local_env stays the host application's.
  if (const auto loader = utils::dotenv_loader())
    loader->load_dotenv(loader->find_dotenv(std::filesystem::current_path()), false);
  return TelemetrySettings::from_environment();
}

const TelemetrySettings& settings() {
  // Changes to the environment after the first call go unseen here; code that needs fresh values
  // calls load_settings or passes its own TelemetrySettings.
  static const TelemetrySettings loaded = load_settings();
  return loaded;
}

host::Logger& logger() {
  static host::Logger& module_logger = utils::LoggerManager::instance().get_logger("tavren_agents.sentry.sentry");
  return module_logger;
}

const std::vector<const ClassInfo*>& CLASSES_TO_INSTRUMENT() {
  static const std::vector<const ClassInfo*> classes{&base_agent_class(), &langgraph_agent_class(),
                                                     &langchain_agent_class(), &google_adk_agent_class()};
  return classes;
}

void setup_telemetry(std::vector<net::Route>& app) { setup_telemetry(app, settings()); }

void setup_telemetry(std::vector<net::Route>& app, const TelemetrySettings& s) {
  // The logger manager takes the root logger over once, before main, or at its first use where a
  // program's own static initialisation comes first: here that use comes before the reporting
  // handler goes on the root, so that the take-over cannot drop it.
  logger();
  // An empty DSN is treated like an absent one. Returning here also skips the instrumentation, so
  // no operation is traced.
  if (!s.SENTRY_DSN || s.SENTRY_DSN->empty()) {
    logger().warning("Warning: SENTRY_DSN not set. Sentry will not be enabled.");
    return;
  }
  if (s.USE_OPENTELEMETRY)
    setup_sentry_with_open_telemetry(app, s);
  else
    setup_sentry_only(s);
  // Reached even when the set-up above failed, since both paths catch std::exception themselves.
  instrument_duvo_functions();
}

void setup_sentry_with_open_telemetry(std::vector<net::Route>& app, const TelemetrySettings& s) {
  try {
    telemetry::FastAPIConfig fastapi_config(app);
    telemetry::OpenTelemetryConfig open_telemetry_config;
    open_telemetry_config.use_langchain = true;
    open_telemetry_config.fastapi_config = fastapi_config;
    telemetry::SentryConfig sentry = sentry_config(s);
    sentry.open_telemetry_config = std::move(open_telemetry_config);
    start(std::move(sentry));
    // Logged only once start has returned, so this line and the error below exclude each other for
    // a failed start.
    logger().info("Telemetry initialized with OpenTelemetry for environment: " + s.SENTRY_ENVIRONMENT);
  } catch (const std::exception& e) {
    logger().error(std::string("Failed to initialize telemetry with OpenTelemetry: ") + e.what());
  }
}

void setup_sentry_only(const TelemetrySettings& s) {
  try {
    start(sentry_config(s));
    logger().info("Telemetry initialized with Sentry only for environment: " + s.SENTRY_ENVIRONMENT);
  } catch (const std::exception& e) {
    logger().error(std::string("Failed to initialize telemetry with Sentry only: ") + e.what());
  }
}

std::vector<telemetry::FunctionRef> methods_to_instrument() {
  // Duplicates are kept: "BaseAgent.to_a2a" is inherited by all four classes and so appears four
  // times. The order is that of the class list, then by member name within each class.
  std::vector<telemetry::FunctionRef> methods;
  for (const ClassInfo* cls : CLASSES_TO_INSTRUMENT())
    for (std::string& name : get_all_methods(*cls)) methods.push_back(telemetry::FunctionRef{std::move(name)});
  return methods;
}

void instrument_duvo_functions() { telemetry::DuvoFunctionsInstrumentor().instrument(methods_to_instrument()); }

}  // namespace tavren_agents::sentry
