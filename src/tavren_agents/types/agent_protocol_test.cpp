#include "tavren_agents/types/agent_protocol.hpp"

#include <gtest/gtest.h>

namespace tavren_agents::types {
namespace {

struct NoId {
  std::string name, description;
  host::Json run(std::string_view);
  host::Task<host::Json> arun(std::string);
};
struct OtherSignatures {
  int id = 0;
  std::string name, description;
  void run();
  int arun(int, int);
};

TEST(AgentProtocol, ShapeCheckAndInertOperations) {
  static_assert(!ConformsToAgentProtocol<NoId>);
  static_assert(ConformsToAgentProtocol<OtherSignatures>);
  static_assert(ConformsToAgentProtocol<AgentProtocol>);
  AgentProtocol protocol;
  EXPECT_TRUE(protocol.run("q").is_null());
  EXPECT_TRUE(host::run_blocking(protocol.arun("q")).is_null());
}

}  // namespace
}  // namespace tavren_agents::types
