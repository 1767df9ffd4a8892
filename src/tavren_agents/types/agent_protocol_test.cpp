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
// Members whose address cannot be taken without a target type still count as present.
struct OverloadedAndTemplateRuns {
  std::string id, name, description;
  host::Json run(std::string_view);
  host::Json run(std::string_view, const host::JsonObject&);
  template <class Query>
  host::Task<host::Json> arun(Query);
};
struct FinalWithOverloadedRun final {
  std::string id, name, description;
  void run();
  void run(int);
  void arun();
};

TEST(AgentProtocol, ShapeCheckAndInertOperations) {
  static_assert(!ConformsToAgentProtocol<NoId>);
  static_assert(ConformsToAgentProtocol<OtherSignatures>);
  static_assert(ConformsToAgentProtocol<AgentProtocol>);
  static_assert(ConformsToAgentProtocol<OverloadedAndTemplateRuns>);
  static_assert(ConformsToAgentProtocol<FinalWithOverloadedRun>);
  AgentProtocol protocol;
  EXPECT_TRUE(protocol.run("q").is_null());
  EXPECT_TRUE(host::run_blocking(protocol.arun("q")).is_null());
}

}  // namespace
}  // namespace tavren_agents::types
