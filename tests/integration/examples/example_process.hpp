// The example programs as child processes of a test: started with extra environment variables,
// their output kept in files (a server that logs a lot never blocks on a full pipe), bounded in
// time and never left behind. The settings of the examples that the test's own environment may
// hold (model keys, service addresses) are not passed on: a program sees only those the test
// gives it.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "net/http_client.hpp"

extern char** environ;

namespace examples_testing {

using Environment = std::map<std::string, std::string>;

struct Finished {
  int exit_code = -1;  // -1: killed after the time limit
  std::string out;
  std::string err;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ExampleProcess {
 public:
  // `working_dir`: where the program starts (empty: the test's own); `input`: the file read as its
  // standard input (empty: nothing).
  ExampleProcess(const std::vector<std::string>& argv, const Environment& extra, const std::filesystem::path& out_dir,
                 const std::filesystem::path& working_dir = {}, const std::filesystem::path& input = {}) {
    static std::atomic<int> counter = 0;
    const std::string stem = std::filesystem::path(argv.front()).filename().string() + "." + std::to_string(++counter);
    out_path_ = out_dir / (stem + ".out");
    err_path_ = out_dir / (stem + ".err");
    std::vector<std::string> env_texts;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!extra.count(name) && !is_example_setting(name)) env_texts.push_back(entry);
    }
    for (const auto& [key, value] : extra) env_texts.push_back(key + "=" + value);
    std::vector<char*> envp, args;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string input_path = input.empty() ? std::string("/dev/null") : input.string();
    posix_spawn_file_actions_addopen(&actions, 0, input_path.c_str(), O_RDONLY, 0);
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    // Nothing else of the test's: a listening socket of the test's own servers would otherwise
    // be the child's too.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
  }
  ExampleProcess(const ExampleProcess&) = delete;
  ExampleProcess& operator=(const ExampleProcess&) = delete;
  ~ExampleProcess() { stop(); }

  pid_t pid() const { return pid_; }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
  }

  // Waits for the end; a process still running after `seconds` is killed (exit code -1).
  Finished wait(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (running()) kill_now();
    return {exit_code_, read_file(out_path_), read_file(err_path_)};
  }

  // SIGTERM (the servers stop on it), then SIGKILL after a grace period.
  void stop() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (running()) kill_now();
  }

  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  static bool is_example_setting(const std::string& name) {
    static const char* const prefixes[] = {"OPENAI_", "GOOGLE_", "GEMINI_", "LANGFLOW_", "MEM0_", "DUVO_", "SENTRY_",
                                           "EXAMPLE_", "TAVREN_EXAMPLE_", "OBJECT_STORAGE_", "TEST_HF_TOKEN",
                                           "DEFAULT_MODEL", "USE_OPENTELEMETRY"};
    for (const char* prefix : prefixes)
      if (name.rfind(prefix, 0) == 0) return true;
    return false;
  }

  void kill_now() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    exit_code_ = -1;
  }

  pid_t pid_ = -1;
  int exit_code_ = -1;
  std::filesystem::path out_path_, err_path_;
};

// A loopback port that was free a moment ago (for a server that is told its port).
inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

inline bool port_accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// True once `port` accepts connections; false when `process` ended first or `seconds` passed.
inline bool wait_for_port(ExampleProcess& process, int port, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (port_accepts(port)) return true;
    if (!process.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The TCP port that process `pid` listens on (a server started with --port 0 tells nobody which
// one the system chose), or 0 while it listens on none.
inline int listening_port(pid_t pid) {
  std::set<std::string> sockets;
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + table));
    std::string line;
    std::getline(lines, line);  // the column heads
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state == "0A" && sockets.count(inode) && colon != std::string::npos)
        return std::stoi(local.substr(colon + 1), nullptr, 16);
    }
  }
  return 0;
}

// The port `process` listens on, once it listens; 0 when it ended first or `seconds` passed.
inline int wait_for_listening_port(ExampleProcess& process, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline && process.running()) {
    if (const int port = listening_port(process.pid())) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// True once the agent card is served at `base_url`; false when `process` ended first or `seconds`
// passed. Refused connections and error answers only mean "not yet".
inline bool wait_for_agent_card(ExampleProcess& process, const std::string& base_url, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline && process.running()) {
    const bool served = host::run_blocking([](std::string url) -> host::Task<bool> {
      net::HttpClient client;
      try {
        net::Response response = co_await client.get(url + "/.well-known/agent.json");
        co_return response.status == 200 && host::parse_json(response.body).is_object();
      } catch (const std::exception&) {
        co_return false;
      }
    }(base_url));
    if (served) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace examples_testing
