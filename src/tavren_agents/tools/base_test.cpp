/*
 * Drives the async tool base through two small subclasses: one records the arguments that reach
 * its async hook and echoes them as JSON, the other overrides neither hook, so the base's own
 * defaults run. The tests call the public entries, `arun`, `ainvoke`, `invoke`, `run` and the
 * tool's call operator, then compare the recorded arguments, the error texts and the captured
 * warnings. Together they pin how an input splits into positional and named arguments, which
 * entries refuse to run, and that schema checking comes before the work.
 */
#include "tavren_agents/tools/base.hpp"

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "net/testing/async_test.hpp"
#include "tavren_agents/tools/testing/captured_logs.hpp"

namespace tavren_agents::tools {
namespace {

using host::Json;
using host::JsonObject;
using langchain_core::ToolOutput;

// Records what reached `_arun` and echoes it back.
class EchoTool : public BaseTool {
 public:
  EchoTool() : BaseTool("echo", "Echoes its arguments.") {}
  std::vector<ToolArguments> seen;
  bool blocking_run_called = false;

 protected:
  host::Task<ToolOutput> _arun(ToolArguments arguments) override {
    // Checked before recording, so a call with any other argument name throws and leaves `seen`
    // untouched.
    arguments.accept_only("_arun", {"a", "b"});
    seen.push_back(arguments);
    co_return ToolOutput(Json(JsonObject{{"args", arguments.args}, {"kwargs", arguments.kwargs}}));
  }
  ToolOutput _run(JsonObject, const langchain_core::ToolRunContext&) override {
    // Leaves a trace if a blocking entry ever gets through to the hook; the refusal test expects
    // this to stay false.
    blocking_run_called = true;
    return ToolOutput("ran");
  }
};

class BareTool : public BaseTool {
 public:
  using BaseTool::BaseTool;
};

// Turns a refusal into its text so a test can compare it in one line. A call that does not throw
// gives "(no error)", which matches no expected text, and an exception of another type passes
// through and fails the test.
template <class F>
std::string not_implemented_text(F&& call) {
  try {
    call();
  } catch (const host::NotImplementedError& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(AsyncBaseTool, HandsMapsAsNamedAndOtherInputsAsOnePositionalArgument) {
  EchoTool tool;
  net::testing::run([&]() -> host::Task<void> {
    // The keys become named arguments and the positional list stays empty.
    ToolOutput named = co_await tool.arun(host::parse_json(R"({"a":1,"b":2})"));
    EXPECT_EQ(named.value(), host::parse_json(R"({"args":[],"kwargs":{"a":1,"b":2}})"));
    co_await tool.arun(JsonObject{});
    co_await tool.arun("text");
    co_await tool.arun(host::parse_json("[1,2]"));
    langchain_core::ToolRunOptions options;
    options.verbose = true;
    options.extra = JsonObject{{"llm_prefix", "x"}};
    co_await tool.arun("only", std::move(options));   // the options never reach _arun
    co_await tool(host::parse_json(R"({"a":3})"));    // awaiting the tool object is arun
  });
  // Six awaits above, six records. The check stops the test before `seen[5]` is indexed, and it
  // sits outside the coroutine because ASSERT macros contain a plain `return`, which a coroutine
  // body cannot hold.
  ASSERT_EQ(tool.seen.size(), 6u);
  EXPECT_TRUE(tool.seen[1].args.empty());  // an empty map: no arguments at all
  EXPECT_TRUE(tool.seen[1].kwargs.empty());
  EXPECT_EQ(tool.seen[2].args, host::parse_json(R"(["text"])").get_array());
  // An array is not spread: [1,2] arrives as one positional argument, so the list is [[1,2]] and
  // not [1,2].
  EXPECT_EQ(tool.seen[3].args, host::parse_json(R"([[1,2]])").get_array());
  EXPECT_EQ(tool.seen[4].args, host::parse_json(R"(["only"])").get_array());
  EXPECT_TRUE(tool.seen[4].kwargs.empty());
  EXPECT_EQ(tool.seen[5].kwargs, JsonObject({{"a", 3}}));
}

TEST(AsyncBaseTool, ErrorsOfTheWorkReachTheCallerUnchanged) {
  EchoTool tool;
  std::string text = "(no error)";
  try {
    host::run_blocking(tool.arun(host::parse_json(R"({"c":1})")));  // an argument it does not take
  } catch (const host::TypeError& error) {
    text = error.what();
  }
  // The text comes from `accept_only` inside `_arun`, so an exact match shows that nothing on the
  // way wrapped or reworded it.
  EXPECT_EQ(text, "_arun() got an unexpected keyword argument 'c'");
}

TEST(AsyncBaseTool, RefusesEveryBlockingEntryWithAWarning) {
  testing::CapturedLogs logs;
  EchoTool tool;
  EXPECT_EQ(not_implemented_text([&] { tool.run("x"); }),
            "Tool echo does not support sync execution. Please use the 'arun' method.");
  EXPECT_FALSE(tool.blocking_run_called);  // run refuses even when _run is implemented

  BareTool bare;  // every field at its default: the name part of the texts is empty
  EXPECT_EQ(bare.name, "");
  EXPECT_EQ(bare.description, "");
  EXPECT_FALSE(bare.args_schema.has_value());
  EXPECT_FALSE(bare.return_direct);
  // `invoke` ends in the base's default `_run`, whose text lacks the hint about 'arun' that `run`
  // gives.
  EXPECT_EQ(not_implemented_text([&] { bare.invoke(JsonObject{}); }), "Tool  does not support sync execution.");
  EXPECT_EQ(not_implemented_text([&] { host::run_blocking(bare.arun(JsonObject{})); }),
            "Tool  does not support async execution.");
  // Compares the whole list, so the order matters and an extra warning fails too: one line for the
  // `run` on echo, then one for each default hook of the bare tool.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "WARNING BaseTool 'echo' synchronous 'run' method was called but is not implemented. "
                              "Use 'arun' instead.",
                              "WARNING BaseTool  _run called, but not implemented.",
                              "WARNING BaseTool  _arun called, but not implemented.",
                          }));
}

TEST(AsyncBaseTool, AgentRunsCheckTheSchemaAndReachTheSameWork) {
  EchoTool tool;
  tool.args_schema = langchain_core::make_args_schema({{"a", "integer"}});
  auto output = host::run_blocking(tool.ainvoke(JsonObject{{"a", 5}}));
  EXPECT_EQ(output.value().at("kwargs"), Json(JsonObject{{"a", 5}}));
  // "five" is no integer, so validation fails before `_arun`; the count below stays at 1, from the
  // valid call.
  EXPECT_THROW(host::run_blocking(tool.ainvoke(JsonObject{{"a", "five"}})), host::ValidationError);
  EXPECT_EQ(tool.seen.size(), 1u);
}

}  // namespace
}  // namespace tavren_agents::tools
