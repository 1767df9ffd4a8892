#include "platform/mcp/stdio_client.hpp"

#include <cstdlib>

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "platform/mcp/pipe_io.hpp"
#include "platform/mcp/process.hpp"


namespace mcp {

namespace {

host::Logger& stdio_client_logger() {
  static host::Logger& l = host::get_logger("mcp.stdio_client");
  return l;
}

class StdioClient final : public ClientTransport {
 public:
  explicit StdioClient(StdioServerParameters p) : params_(std::move(p)) {}
  ~StdioClient() override {
    if (process_) process_->kill_now();
  }

  host::Task<TransportStreams> enter() override {
    ProcessOptions options;
    options.command = params_.command;
    options.args = params_.args;
    options.cwd = params_.cwd;
    EnvironmentList env = default_environment();
    if (params_.env) {
      for (const auto& [name, value] : *params_.env) {
        bool replaced = false;
        for (auto& entry : env)
          if (entry.first == name) entry.second = value, replaced = true;
        if (!replaced) env.emplace_back(name, value);
      }
    }
    options.env = std::move(env);
    process_ = Process::spawn(host::current_executor(), options);
    auto read = std::make_shared<JsonLineReadStream>(process_->stdout_reader(), lost_marker());
    auto write = std::make_shared<JsonLineWriteStream>(process_->stdin_writer());
    co_return TransportStreams{std::move(read), std::move(write)};
  }

  host::Task<void> exit() override {
    if (!process_) co_return;
    int status = co_await process_->terminate(params_.shutdown_grace);
    stdio_client_logger().debug("Server process {} ended with status {}", process_->pid(), status);
  }

 private:
  StdioServerParameters params_;
  std::unique_ptr<Process> process_;
};

}  // namespace

EnvironmentList default_environment() {
  EnvironmentList out;
  for (const char* name : {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"}) {
    const char* value = std::getenv(name);
    // Shell functions exported into the environment are not passed on.
    if (value && std::string_view(value).substr(0, 2) != "()") out.emplace_back(name, value);
  }
  return out;
}

std::unique_ptr<ClientTransport> stdio_client(StdioServerParameters parameters) {
  return std::make_unique<StdioClient>(std::move(parameters));
}

}  // namespace mcp
