// A client started before its server: the error that ends it names where it looked.
#include "examples/frame/example_agents.hpp"
#include "examples/frame/client_flows.hpp"
#include "examples/frame/example_client.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "host/errors.hpp"

namespace tavren_agents::examples::frame {
namespace {

class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnvironment() { unsetenv(name_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
};

TEST(ExampleClientWithoutServer, TheIndexErrorNamesTheDiscoveryUrl) {
  // Nothing listens on port 1 of the loopback host: discovery is refused at once.
  constexpr int port = 1;
  // The local model is built but never called; its key only satisfies construction.
  const ScopedEnvironment key("OPENAI_API_KEY", "unused");
  const auto assistant = make_chat_model_assistant();

  struct Case {
    const char* discovery_url;  // EXAMPLE_DISCOVERY_URL, or nullptr for the default
    std::string named;
  };
  for (const Case& c : {Case{nullptr, "http://localhost:1"}, Case{"http://127.0.0.1:1", "http://127.0.0.1:1"}}) {
    std::optional<ScopedEnvironment> url;
    if (c.discovery_url != nullptr) url.emplace("EXAMPLE_DISCOVERY_URL", c.discovery_url);
    try {
      print_direct_answer(*assistant, port);
      ADD_FAILURE() << "no error without a server at " << c.named;
    } catch (const host::IndexError& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("list index out of range")) << e.what();
      EXPECT_THAT(e.what(), ::testing::HasSubstr("no agent was discovered at " + c.named + " ")) << e.what();
    }
  }
}

}  // namespace
}  // namespace tavren_agents::examples::frame
