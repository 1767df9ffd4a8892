// This example shows how to use the LoggerManager to initialize a logger with PII logging enabled.
//
// One record full of sample personal data goes to the log output (standard error); the masking
// handler that every logger of the manager carries writes that data masked.
#include <string_view>

#include "host/logging.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace {

// Invented sample values of each kind the masking recognises.
constexpr std::string_view sensitive_info =
    "contoh nomor ktp 3171234567890123\n"
    "contoh email budi.santoso@example.com\n"
    "contoh nomor telepon +6281234567890 dan 081298765432.\n"
    "contoh npwp 01.234.567.8-901.234";

}  // namespace

int main() {
  host::Logger& logger =
      tavren_agents::utils::LoggerManager::instance().get_logger("tavren_agents.examples.hello_world_pii_logger");
  logger.set_level(host::LogLevel::DEBUG);
  logger.info("Logging sensitive information for processing: \n{}", sensitive_info);
  return 0;
}
