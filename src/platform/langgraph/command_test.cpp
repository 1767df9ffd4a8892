#include "platform/langgraph/command.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace langgraph {
namespace {

TEST(Command, JsonFormShowsUnsetPartsAsNull) {
  Command only_update{{{"result", "done"}}};
  EXPECT_EQ(boost::json::value(only_update.to_json()),
            boost::json::parse(R"({"update":{"result":"done"},"goto":null,"resume":null})"));
  Command routed{{}, "tools", boost::json::value(true)};
  EXPECT_EQ(routed.to_json().at("goto"), "tools");
  EXPECT_NE(routed, only_update);
}

}  // namespace
}  // namespace langgraph
