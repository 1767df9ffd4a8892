#include "platform/duvo_core/telemetry/init_telemetry.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "platform/duvo_core/telemetry/sentry_client.hpp"
#include "platform/duvo_core/telemetry/sentry_dsn.hpp"
#include "platform/duvo_core/telemetry/tracing.hpp"

namespace duvo_core::telemetry {

namespace {

// Reports the records of ERROR and above as events of the current client.
class ErrorReportingHandler : public host::Handler {
 public:
  ErrorReportingHandler() : host::Handler(host::LogLevel::ERROR) {}

 protected:
  void emit(host::LogRecord& record) override {
    // The transport's own complaints must not turn into more envelopes.
    if (record.name.rfind("duvo_core.telemetry", 0) == 0) return;
    std::shared_ptr<SentryClient> client = current_client();
    if (!client) return;
    host::JsonObject event{{"level", record.levelno >= host::LogLevel::CRITICAL ? "fatal" : "error"},
                           {"logger", record.name},
                           {"logentry", host::JsonObject{{"message", record.msg}}},
                           {"timestamp", record.created}};
    if (record.exc_info) event["exception"] = exception_interface(record.exc_info);
    client->capture_event(std::move(event));
  }
};

std::mutex handler_lock;
std::shared_ptr<ErrorReportingHandler> installed_handler;

}  // namespace

void init_telemetry(const TelemetryConfig& config) {
  if (!config.sentry_config) throw host::ValueError("TelemetryConfig needs a sentry_config");
  const SentryConfig& sentry = *config.sentry_config;
  SentryDsn dsn = SentryDsn::parse(sentry.dsn);
  SentryClientOptions options;
  options.environment = sentry.environment;
  options.release = sentry.release;
  options.send_default_pii = sentry.send_default_pii;
  options.traces_sampler = sentry.traces_sampler;
  auto client = std::make_shared<SentryClient>(std::move(dsn), std::move(options));

  if (sentry.open_telemetry_config && sentry.open_telemetry_config->fastapi_config)
    instrument_routes(*sentry.open_telemetry_config->fastapi_config->app, sentry.send_default_pii);

  std::shared_ptr<SentryClient> previous = set_current_client(std::move(client));
  {
    std::lock_guard guard(handler_lock);
    if (!installed_handler) installed_handler = std::make_shared<ErrorReportingHandler>();
    // Put back where the root no longer holds it: a set-up made during the program's static
    // initialisation loses its handler when the logger manager takes the root over, before main.
    const std::vector<std::shared_ptr<host::Handler>> on_root = host::root_logger().handlers();
    if (std::find(on_root.begin(), on_root.end(), installed_handler) == on_root.end())
      host::root_logger().add_handler(installed_handler);
  }
  if (previous) previous->flush(2.0);
  host::get_logger("duvo_core.telemetry").info("Telemetry started for environment: " + sentry.environment);
}

void shutdown_telemetry(double timeout_seconds) {
  {
    std::lock_guard guard(handler_lock);
    if (installed_handler) host::root_logger().remove_handler(installed_handler);
    installed_handler.reset();
  }
  if (std::shared_ptr<SentryClient> client = set_current_client(nullptr)) client->flush(timeout_seconds);
}

}  // namespace duvo_core::telemetry
