#include "platform/mcp/stdio_client.hpp"

#include <cstdlib>
#include <functional>
#include <utility>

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

// Seconds a server whose output has ended (or whose input is gone) gets to be seen exiting, and
// then for the last of its standard error to be read.
constexpr double EXIT_WAIT_SECONDS = 1.0;
constexpr double STDERR_WAIT_SECONDS = 0.5;

// How the server ended. The end of its standard error stands in the error's text, which each
// layer above quotes in its own, but not in its message, which is what a log record's trace shows
// of it: a trace holds every error of the chain, and would otherwise hold the tail once more.
class ServerEndedError final : public host::ConnectionError {
 public:
  ServerEndedError(std::string ending, const std::string& stderr_tail, std::exception_ptr cause)
      : host::ConnectionError(ending, std::move(cause)),
        text_(stderr_tail.empty() ? ending + " and wrote nothing on its standard error"
                                  : ending + "; the end of its standard error: " + stderr_tail) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// The server process as its streams see it: once it is gone, their failure says how it ended.
struct ServerProcess {
  std::shared_ptr<Process> process;
  std::string command;
  bool answered = false;  // a message has come from it
  std::optional<std::pair<std::string, std::string>> ending;  // how it ended, the end of its stderr

  // The error that tells how the server ended, when it has; nullptr while it still runs. The
  // command is named without its arguments, which can carry tokens.
  host::Task<std::exception_ptr> exit_error(std::exception_ptr cause) {
    if (!ending) {
      std::optional<int> status = co_await process->wait(EXIT_WAIT_SECONDS);
      if (!status) co_return nullptr;
      co_await process->wait_stderr_end(STDERR_WAIT_SECONDS);
      ending.emplace("the server command '" + command + "' exited " + (answered ? "" : "at once ") + "with status " +
                         std::to_string(*status),
                     process->stderr_tail());
    }
    co_return std::make_exception_ptr(ServerEndedError(ending->first, ending->second, std::move(cause)));
  }
};

// The server's output. Its end, once the server has exited, fails with how it ended: a server
// that cannot start then says why instead of leaving a bare closed connection.
class ServerReadStream final : public ReadStream {
 public:
  ServerReadStream(std::shared_ptr<ReadStream> lines, std::shared_ptr<ServerProcess> server)
      : lines_(std::move(lines)), server_(std::move(server)) {}

  host::Task<std::optional<host::JsonObject>> receive() override {
    std::optional<host::JsonObject> message;
    std::exception_ptr failure;
    try {
      message = co_await lines_->receive();
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (message) {
      server_->answered = true;
      co_return message;
    }
    if (!reported_) {
      reported_ = true;
      if (std::exception_ptr ended = co_await server_->exit_error(failure)) std::rethrow_exception(ended);
    }
    if (failure) std::rethrow_exception(failure);
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<ReadStream> lines_;
  std::shared_ptr<ServerProcess> server_;
  bool reported_ = false;
};

// The server's input: a write that fails because the server has exited says how it ended.
class ServerWriteStream final : public WriteStream {
 public:
  ServerWriteStream(std::shared_ptr<WriteStream> lines, std::shared_ptr<ServerProcess> server,
                    std::function<void()> lost)
      : lines_(std::move(lines)), server_(std::move(server)), lost_(std::move(lost)) {}

  host::Task<void> send(host::JsonObject message) override {
    std::exception_ptr failure;
    try {
      co_await lines_->send(std::move(message));
      co_return;
    } catch (const host::ConnectionError&) {
      failure = std::current_exception();
    }
    // The input is gone, and no later message can go out: the connection is lost now, before this
    // failure reaches its caller. The end of the output (or of the server) would tell so too, but
    // only on the reader's turn, which may come after the caller's next write.
    lost_();
    if (std::exception_ptr ended = co_await server_->exit_error(failure)) std::rethrow_exception(ended);
    std::rethrow_exception(failure);
  }
  void close() override { lines_->close(); }

 private:
  std::shared_ptr<WriteStream> lines_;
  std::shared_ptr<ServerProcess> server_;
  std::function<void()> lost_;
};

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
    options.capture_stderr = true;
    process_ = Process::spawn(host::current_executor(), options);
    auto server = std::make_shared<ServerProcess>(ServerProcess{process_, params_.command});
    auto lines = std::make_shared<JsonLineReadStream>(process_->stdout_reader(), lost_marker());
    auto read = std::make_shared<ServerReadStream>(std::move(lines), server);
    auto write = std::make_shared<ServerWriteStream>(std::make_shared<JsonLineWriteStream>(process_->stdin_writer()),
                                                     std::move(server), lost_marker());
    co_return TransportStreams{std::move(read), std::move(write)};
  }

  host::Task<void> exit() override {
    if (!process_) co_return;
    int status = co_await process_->terminate(params_.shutdown_grace);
    stdio_client_logger().debug("Server process {} ended with status {}", process_->pid(), status);
  }

 private:
  StdioServerParameters params_;
  std::shared_ptr<Process> process_;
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
