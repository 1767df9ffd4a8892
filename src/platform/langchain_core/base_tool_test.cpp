#include "platform/langchain_core/base_tool.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "host/errors.hpp"
#include "host/task.hpp"
#include "platform/langchain_core/run_events.hpp"
#include "platform/langchain_core/structured_tool.hpp"

namespace langchain_core {
namespace {

host::JsonObject add_schema() {
  return boost::json::parse(R"({"type":"object","properties":{"a":{"type":"number"},"b":{"type":"number"},
      "scale":{"type":"number","default":1}},"required":["a","b"]})").as_object();
}

TEST(Tools, InputThatFailsTheSchemaNeverReachesTheToolsCode) {
  int runs = 0;
  auto add = tool("add", "Adds.", add_schema(), [&runs](host::JsonObject args) {
    ++runs;
    return (args["a"].to_number<double>() + args["b"].to_number<double>()) * args["scale"].to_number<double>();
  });
  for (const char* bad : {R"({"a":1})", R"({"a":"x","b":2})", R"(null)"}) {
    EXPECT_THROW(host::run_blocking(add->ainvoke(boost::json::parse(bad))), host::ValidationError) << bad;
    EXPECT_THROW(add->invoke(boost::json::parse(bad)), host::ValidationError) << bad;
  }
  EXPECT_EQ(runs, 0);
  try {
    add->invoke(boost::json::parse(R"({"a":"x"})"));
  } catch (const host::ValidationError& e) {
    EXPECT_STREQ(e.what(), "2 validation errors for add\nb\n  missing required field\na\n  expected a number");
  }
  // Defaults of the schema are filled in before the code runs.
  EXPECT_EQ(host::run_blocking(add->ainvoke(boost::json::parse(R"({"a":1,"b":2})"))).value(), 3.0);
  EXPECT_EQ(runs, 1);
}

// A schema that no input could be checked against is refused when the tool is made, with the
// tool's and the field's name; JSON Schema's own forms are taken.
TEST(Tools, SchemasThatCannotBeCheckedAreRefusedWhenTheToolIsMade) {
  struct Case {
    const char* schema;
    const char* refusal;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"type":"object","properties":{"a":{"type":"float"}}})",
       "Tool 'made': field 'a': its type 'float' is unknown (string, number, integer, boolean, object, array or null)"},
      {R"({"type":"object","properties":{"a":{"type":"int"}}})",
       "Tool 'made': field 'a': its type 'int' is unknown (string, number, integer, boolean, object, array or null)"},
      {R"({"type":"object","properties":{"a":{"type":"str"}}})",
       "Tool 'made': field 'a': its type 'str' is unknown (string, number, integer, boolean, object, array or null)"},
      {R"({"type":"object","properties":{"a":{"type":""}}})",
       "Tool 'made': field 'a': its type '' is unknown (string, number, integer, boolean, object, array or null)"},
      {R"({"type":"object","properties":[{"a":{"type":"number"}}]})",
       "Tool 'made': the argument schema: \"properties\" is not a map of field schemas"},
      {R"({"type":"object","properties":{"a":"number"}})", "Tool 'made': field 'a': its schema is not a map"},
      {R"({"type":"object","properties":{"a":{"type":"object","properties":{"b":{"type":["string","float"]}}}}})",
       "Tool 'made': field 'a.b': its type 'float' is unknown (string, number, integer, boolean, object, array or null)"},
      {R"({"type":"object","properties":{"a":{"type":"array","items":{"type":7}}}})",
       "Tool 'made': field 'a.items': its \"type\" is not a type name or a list of them"},
      {R"({"type":"object","required":"a"})", "Tool 'made': the argument schema: \"required\" is not a list of field names"},
      {R"({"type":"object","properties":{"a":{"type":["string","null"]},"b":true,"c":{"$ref":"#/$defs/c"},
          "d":{"type":"array","items":[{"type":"integer"}]}},"required":["a"],"$defs":{"c":{"type":"number"}}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    std::string refusal;
    try {
      (void)tool("made", "", boost::json::parse(c.schema).as_object(), [](host::JsonObject) { return "x"; });
    } catch (const host::ValueError& e) {
      refusal = e.what();
    }
    EXPECT_EQ(refusal, c.refusal);
  }
  // make_args_schema's type names are those of JSON Schema too.
  EXPECT_THROW(tool("made", "", make_args_schema({{"a", "float"}}), [](host::JsonObject) { return "x"; }),
               host::ValueError);
}

TEST(Tools, SingleValueInputBecomesTheFirstProperty) {
  auto echo = tool("echo", "", make_args_schema({{"query", "string"}}),
                   [](host::JsonObject args) { return args.at("query"); });
  EXPECT_EQ(echo->invoke("hello").value(), "hello");
  auto bare = tool("bare", "", {}, [](host::JsonObject args) { return host::Json(args); });
  bare->args_schema.reset();
  EXPECT_EQ(bare->invoke("x").value(), boost::json::parse(R"({"input":"x"})"));
}

TEST(Tools, AsyncFunctionsRunOnlyAsynchronouslyAndSeeTheirConfig) {
  auto async_tool = tool("who", "", make_args_schema({}),
                         [](host::JsonObject, const RunnableConfig& config) -> host::Task<host::Json> {
                           co_await host::sleep(0);
                           co_return host::Json(config.thread_id().value_or("none"));
                         });
  RunnableConfig config(host::JsonObject{{"configurable", host::JsonObject{{"thread_id", "t-1"}}}});
  EXPECT_EQ(host::run_blocking(async_tool->ainvoke(nullptr, config)).value(), "t-1");
  EXPECT_THROW(async_tool->invoke(nullptr), host::NotImplementedError);
}

// A tool of its own kind with only a blocking body.
class BlockingTool : public BaseTool {
 public:
  BlockingTool(std::function<ToolOutput()> body) : BaseTool("blocking", "", make_args_schema({})), body_(std::move(body)) {}
  std::string_view class_name() const noexcept override { return "BlockingTool"; }
  ToolOutput _run(host::JsonObject, const ToolRunContext&) override { return body_(); }

 private:
  std::function<ToolOutput()> body_;
};

// An asynchronous run of a blocking body leaves the loop free while the body waits: here the loop
// then runs the step that releases it. Run on the loop itself, the body would wait out its bound.
TEST(ToolsConcurrency, BlockingBodyRunsOffTheLoop) {
  std::vector<std::function<ToolPtr(std::function<ToolOutput()>)>> makers{
      [](std::function<ToolOutput()> body) -> ToolPtr { return std::make_shared<BlockingTool>(std::move(body)); },
      [](std::function<ToolOutput()> body) {
        return tool("wait", "", make_args_schema({}), [body = std::move(body)](host::JsonObject) { return body(); });
      },
  };
  for (const auto& make : makers) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    ToolPtr waiting = make([released] {
      const bool freed = released.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      return ToolOutput(freed ? "released" : "the loop stayed blocked");
    });
    host::Json output = host::run_blocking([&]() -> host::Task<host::Json> {
      auto run = host::create_task(waiting->ainvoke(nullptr));
      co_await host::sleep(0);
      release->set_value();
      co_return (co_await run.result()).value();
    }());
    EXPECT_EQ(output, "released");
  }
}

TEST(Tools, ToolExceptionsReachTheCallerWithTheirDetail) {
  auto failing = tool("f", "", make_args_schema({}), [](host::JsonObject) -> ToolOutput {
    throw ToolException(host::JsonArray{"first", "second"});
  });
  try {
    host::run_blocking(failing->ainvoke(nullptr));
    FAIL() << "no exception";
  } catch (const ToolException& e) {
    EXPECT_EQ(e.detail(), boost::json::parse(R"(["first","second"])"));
    EXPECT_STREQ(e.what(), "['first', 'second']");
  }
}

TEST(Tools, ContentAndArtifactSplitsThePair) {
  StructuredTool::Options options;
  options.name = "mcp";
  options.args_schema = make_args_schema({});
  options.response_format = "content_and_artifact";
  options.coroutine = [](host::JsonObject, const ToolRunContext&) -> host::Task<ToolOutput> {
    co_return host::Json(host::JsonArray{"text", host::JsonArray{"image"}});
  };
  auto t = StructuredTool::from_function(std::move(options));
  ToolOutput out = host::run_blocking(t->ainvoke(nullptr));
  EXPECT_EQ(out.value(), "text");
  ASSERT_TRUE(out.artifact);
  EXPECT_EQ(*out.artifact, boost::json::parse(R"(["image"])"));

  StructuredTool::Options wrong;
  wrong.name = "wrong";
  wrong.response_format = "content_and_artifact";
  wrong.func = [](host::JsonObject, const ToolRunContext&) { return ToolOutput("just text"); };
  EXPECT_THROW(StructuredTool::from_function(std::move(wrong))->invoke(nullptr), host::ValueError);
}

TEST(Tools, ObjectOutputsKeepTheirObject) {
  struct Marker {
    int n;
  };
  auto t = tool("obj", "", make_args_schema({}),
                [](host::JsonObject) { return ToolOutput::of_object(Marker{7}, host::Json("marker")); });
  ToolOutput out = t->invoke(nullptr);
  ASSERT_NE(out.object_if<Marker>(), nullptr);
  EXPECT_EQ(out.object_if<Marker>()->n, 7);
  EXPECT_EQ(out.value(), "marker");
}

TEST(Tools, ArunHandsTheRunManagerToTheHooks) {
  class Probe : public BaseTool {
   public:
    Probe() : BaseTool("probe", "") {}
    std::shared_ptr<CallbackManagerForToolRun> seen;

   protected:
    ToolOutput _run(host::JsonObject, const ToolRunContext& context) override {
      seen = context.run_manager ? context.run_manager->get_sync() : nullptr;
      return "ok";
    }
  };
  auto probe = std::make_shared<Probe>();
  ToolRunOptions options;
  options.callbacks = std::make_shared<AsyncCallbackManagerForToolRun>("run-9");
  EXPECT_EQ(host::run_blocking(probe->arun("x", options)).value(), "ok");
  ASSERT_TRUE(probe->seen);
  EXPECT_EQ(probe->seen->run_id(), "run-9");
}

TEST(Tools, RunsReportStartAndEndToAnEventSink) {
  class Collect : public RunEventSink {
   public:
    std::vector<host::JsonObject> events;

   protected:
    void push(host::JsonObject e) override { events.push_back(std::move(e)); }
  };
  auto sink = std::make_shared<Collect>();
  auto t = tool("up", "", make_args_schema({{"s", "string"}}), [](host::JsonObject a) { return a.at("s"); });
  host::run_blocking([&]() -> host::Task<> {
    auto token = set_run_event_sink(sink);
    host::Json input = boost::json::parse(R"({"s":"v"})");
    co_await t->ainvoke(input);
    reset_run_event_sink(token);
  }());
  ASSERT_EQ(sink->events.size(), 2u);
  EXPECT_EQ(sink->events[0].at("event"), "on_tool_start");
  EXPECT_EQ(sink->events[1].at("event"), "on_tool_end");
  EXPECT_EQ(sink->events[1].at("data").at("output"), "v");
  EXPECT_EQ(sink->events[1].at("name"), "up");
}

}  // namespace
}  // namespace langchain_core
