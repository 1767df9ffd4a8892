// Construction of a graph agent: memory settings, the first graph, the operation mode and the
// hooks a subclass leaves out.
#include "tavren_agents/agent/base_langgraph_agent.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <type_traits>

#include <fmt/format.h>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "platform/langchain_core/structured_tool.hpp"
#include "tavren_agents/agent/base_langgraph_agent_test_support.hpp"

namespace tavren_agents::agent {
namespace {

using testing::AgentLogCapture;
using testing::agent_options;
using testing::echo_tool;
using testing::OneNodeAgent;
using testing::OtherOneNodeAgent;

// The options carry no schema, so OneNodeAgent fills in its own, and the build hands that one to
// define_graph.
TEST(BaseLangGraphAgentConstruction, WithoutToolsBuildsTheGraphOnceOverTheGivenState) {
  AgentLogCapture logs;
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(agent_options("plain"));
  // Creating the agent builds the graph exactly once; a second build here would mean needless work
  // for each new agent.
  EXPECT_EQ(agent->define_graph_calls, 1);
  EXPECT_EQ(agent->last_schema_name, "OneNodeState");
  EXPECT_TRUE(agent->regular_tools.empty());
  EXPECT_TRUE(agent->resolved_tools.empty());
  EXPECT_TRUE(agent->mcp_tools.empty());
  EXPECT_NE(agent->_compiled_graph, nullptr);
  EXPECT_NE(agent->a2a_tool_manager, nullptr);
  EXPECT_NE(agent->delegation_tool_manager, nullptr);
  EXPECT_EQ(agent->thread_id_key, "thread_id");
  // No memory keyword was given, so no backend is created.
  EXPECT_EQ(agent->memory, nullptr);
  EXPECT_TRUE(logs.contains("Agent 'plain': Resolved 0 regular tools for LangGraph"));
  EXPECT_TRUE(logs.contains("Agent 'plain': Successfully compiled LangGraph with 0 total tools"));
}

TEST(BaseLangGraphAgentConstruction, AnEmptyStateSchemaSelectsTheDefaultState) {
  auto options = agent_options("default-state");
  // The option is set but has no channels. OneNodeAgent leaves a set schema alone, and
  // _build_and_compile_graph then falls back to DefaultAgentState because the channel list is
  // empty.
  options.state_schema = ::langgraph::StateSchema("Empty");
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(std::move(options));
  EXPECT_EQ(agent->last_schema_name, "DefaultAgentState");
  ASSERT_NE(DefaultAgentState().find("messages"), nullptr);
  EXPECT_EQ(DefaultAgentState().channels().size(), 1u);
}

TEST(BaseLangGraphAgentConstruction, KeepsItsOwnToolListsAndSkipsEntriesThatAreNoTools) {
  AgentLogCapture logs;
  // A null pointer is the one entry this typed list can hold that is not a tool.
  std::vector<langchain_core::ToolPtr> tools{echo_tool("first"), nullptr, echo_tool("second")};
  auto options = agent_options("tools");
  options.tools = tools;
  auto agent = BaseLangGraphAgent::create<OneNodeAgent>(std::move(options));

  ASSERT_EQ(agent->regular_tools.size(), 2u);
  EXPECT_EQ(agent->regular_tools[0]->name, "first");
  EXPECT_EQ(agent->regular_tools[1]->name, "second");
  // `tools` keeps the list as given, null entry included; only the resolved lists leave it out.
  EXPECT_EQ(agent->tools.size(), 3u);
  // Compares the whole list of warnings, so any additional warning fails the test too.
  EXPECT_EQ(logs.at(host::LogLevel::WARNING),
            std::vector<std::string>{"Agent 'tools': Tool None is not a LangChain BaseTool, skipping"});
  EXPECT_TRUE(logs.contains("Agent 'tools': Resolved 2 regular tools for LangGraph"));

  // The agent holds its own copy of the vector, so growing the caller's list changes neither of
  // its lists.
  tools.push_back(echo_tool("third"));
  EXPECT_EQ(agent->tools.size(), 3u);
  EXPECT_EQ(agent->resolved_tools.size(), 2u);
  EXPECT_EQ(agent->resolved_tools[0], tools[0]);  // the tool objects are shared
}

// The identity must be the same for equal class and name, so that a recreated agent finds its
// memories again, and must differ when the class does.
TEST(BaseLangGraphAgentConstruction, DerivesTheMemoryIdentityFromClassAndName) {
  auto a = BaseLangGraphAgent::create<OneNodeAgent>(agent_options("helper"));
  auto b = BaseLangGraphAgent::create<OneNodeAgent>(agent_options("helper"));
  auto other = BaseLangGraphAgent::create<OtherOneNodeAgent>(agent_options("helper"));

  EXPECT_EQ(a->memory_agent_id, "agent-" + host::sha256_hex("OneNodeAgent:helper"));
  // Six characters of "agent-" plus the 64 hex digits of a SHA-256 hash.
  EXPECT_EQ(a->memory_agent_id.size(), 70u);
  EXPECT_EQ(a->memory_agent_id, b->memory_agent_id);
  // Same agent name, other class: class_name() goes into the hashed text and keeps the two apart.
  EXPECT_EQ(other->memory_agent_id, "agent-" + host::sha256_hex("OtherOneNodeAgent:helper"));
  // The defaults that apply when the keywords do not set these limits.
  EXPECT_EQ(a->memory_retrieval_limit, 5);
  EXPECT_EQ(a->memory_max_chars, 1500);
}

TEST(BaseLangGraphAgentConstruction, TakesTheMemoryOptionsOutOfTheKeywords) {
  struct Case {
    host::Json given;
    std::int64_t expected;
  };
  // Integers pass through, and strings are parsed with surrounding spaces ignored. Fractions are
  // cut towards zero: 2.9 gives 2, and -1.5 gives -1 where rounding down would give -2.
  for (const Case& c : {Case{7, 7}, Case{"12", 12}, Case{" 3 ", 3}, Case{2.9, 2}, Case{-1.5, -1}}) {
    auto options = agent_options("limits");
    // An explicit agent_id replaces the hashed identity, and the number 42 is turned into the text
    // "42".
    options.kwargs = {{"memory_retrieval_limit", c.given}, {"memory_max_chars", c.given}, {"agent_id", 42}};
    auto agent = BaseLangGraphAgent::create<OneNodeAgent>(std::move(options));
    // Prints the given value on failure, since all cases share this line.
    EXPECT_EQ(agent->memory_retrieval_limit, c.expected) << host::to_json_text(c.given);
    EXPECT_EQ(agent->memory_max_chars, c.expected);
    EXPECT_EQ(agent->memory_agent_id, "42");
    // Limits and an id alone do not create a memory.
    EXPECT_EQ(agent->memory, nullptr);
  }
  // Values that cannot be read as a number end construction with a ValueError, a list as much as a
  // word.
  for (const host::Json& bad : {host::Json("five"), host::Json(host::JsonArray{1}), host::Json("")}) {
    auto options = agent_options("bad-limit");
    options.kwargs = {{"memory_retrieval_limit", bad}};
    EXPECT_THROW(BaseLangGraphAgent::create<OneNodeAgent>(std::move(options)), host::ValueError);
  }
}

TEST(BaseLangGraphAgentConstruction, AMemoryBackendTheFactoryLacksFailsConstruction) {
  auto options = agent_options("unknown-memory");
  options.kwargs = {{"memory_backend", "nonexistent"}};
  // A try block instead of EXPECT_THROW, so that the message can be compared as well.
  try {
    BaseLangGraphAgent::create<OneNodeAgent>(std::move(options));
    FAIL() << "construction succeeded";
  } catch (const host::ValueError& e) {
    // The backend error arrives unwrapped, without the text that graph build failures get.
    EXPECT_STREQ(e.what(), "Unknown memory backend: nonexistent");
  }
  auto empty = agent_options("empty-memory");
  empty.kwargs = {{"memory_backend", ""}, {"memory_namespace", ""}};
  EXPECT_EQ(BaseLangGraphAgent::create<OneNodeAgent>(std::move(empty))->memory, nullptr);
}

TEST(BaseLangGraphAgentConstruction, AFailingGraphDefinitionEndsConstruction) {
  // Setting the field in the constructor body is early enough, because create() defines the graph
  // after the constructor has finished.
  class FailingAgent : public OneNodeAgent {
   public:
    explicit FailingAgent(BaseLangGraphAgentOptions options) : OneNodeAgent(std::move(options)) {
      fail_define_graph = "no nodes today";
    }
  };
  AgentLogCapture logs;
  try {
    BaseLangGraphAgent::create<FailingAgent>(agent_options("broken"));
    FAIL() << "construction succeeded";
  } catch (const host::RuntimeError& e) {
    // The text is that of _build_and_compile_graph. Construction does not go through
    // _rebuild_graph, which would put its own message around it.
    EXPECT_STREQ(e.what(), "Failed to build LangGraph for agent 'broken': no nodes today");
    // The ValueError thrown by define_graph stays attached as the cause.
    EXPECT_NE(e.cause(), nullptr);
  }
  // Exactly one error record is expected, so the failure must not be logged again on its way out.
  EXPECT_EQ(logs.at(host::LogLevel::ERROR),
            std::vector<std::string>{"Agent 'broken': Failed to build LangGraph: no nodes today"});
}

// A subclass that leaves out any of the three hooks cannot be constructed.
struct WithoutGraphHook : BaseLangGraphAgent {
  ::langgraph::State _prepare_graph_input(const host::Json&, const RunKwargs&) override { return {}; }
  host::Json _format_graph_output(const host::JsonObject&) override { return nullptr; }
};
struct WithoutInputHook : BaseLangGraphAgent {
  ::langgraph::CompiledGraphPtr define_graph(::langgraph::StateGraph&) override { return nullptr; }
  host::Json _format_graph_output(const host::JsonObject&) override { return nullptr; }
};
struct WithoutOutputHook : BaseLangGraphAgent {
  ::langgraph::CompiledGraphPtr define_graph(::langgraph::StateGraph&) override { return nullptr; }
  ::langgraph::State _prepare_graph_input(const host::Json&, const RunKwargs&) override { return {}; }
};
// Checked while compiling, so a hook that stops being pure breaks the build. OneNodeAgent, which
// defines all three, shows that a full set can be constructed.
static_assert(std::is_abstract_v<WithoutGraphHook> && std::is_abstract_v<WithoutInputHook> &&
              std::is_abstract_v<WithoutOutputHook> && !std::is_abstract_v<OneNodeAgent>);

TEST(BaseLangGraphAgentConstruction, HooksLeftOutRaiseTheirNotImplementedMessages) {
  // A graph definition that calls the base's: construction fails with the build's error.
  class NoGraphAgent : public OneNodeAgent {
   public:
    using OneNodeAgent::OneNodeAgent;

   protected:
    ::langgraph::CompiledGraphPtr define_graph(::langgraph::StateGraph& graph_builder) override {
      // The qualified call reaches the base's own body, which C++ allows even for a pure virtual
      // function.
      return BaseLangGraphAgent::define_graph(graph_builder);
    }
  };
  try {
    BaseLangGraphAgent::create<NoGraphAgent>(agent_options("hollow"));
    FAIL() << "construction succeeded";
  } catch (const host::RuntimeError& e) {
    // The hook's message sits inside the build's, which is why the agent name appears twice.
    EXPECT_STREQ(e.what(),
                 "Failed to build LangGraph for agent 'hollow': Agent 'hollow': Subclasses must implement define_graph "
                 "method");
  }

  // A graph without an input hook: arun raises the hook's own error, run wraps it.
  class NoInputAgent : public OneNodeAgent {
   public:
    using OneNodeAgent::OneNodeAgent;

   protected:
    ::langgraph::State _prepare_graph_input(const host::Json& input, const RunKwargs& kwargs) override {
      return BaseLangGraphAgent::_prepare_graph_input(input, kwargs);
    }
  };
  // Construction succeeds here, since the input hook is not needed until a run starts.
  auto agent = BaseLangGraphAgent::create<NoInputAgent>(agent_options("no-input"));
  const std::string hook_error = "Agent 'no-input': Subclasses must implement _prepare_graph_input method";
  try {
    // The asynchronous path keeps the exception type, so callers can still catch
    // NotImplementedError.
    host::run_blocking(agent->arun("hi", {}));
    FAIL() << "arun succeeded";
  } catch (const host::NotImplementedError& e) {
    EXPECT_EQ(e.what(), hook_error);
  }
  try {
    // The synchronous path turns the same failure into a RuntimeError and quotes the original text
    // after "Original:".
    agent->run("hi");
    FAIL() << "run succeeded";
  } catch (const host::RuntimeError& e) {
    EXPECT_EQ(e.what(), "Agent 'no-input': Error in sync 'run'. Original: " + hook_error);
  }
}

TEST(BaseLangGraphAgentOperationMode, AcceptsExactlyTheTwoModesInTheCurrentContext) {
  host::run_blocking([]() -> host::Task<void> {
    // Nothing has set a mode yet, so this is the default.
    EXPECT_EQ(_OPERATION_MODE_CVAR.get(), "parallel");
    // Names must match exactly: a capital letter or a near synonym is refused.
    for (const char* bad : {"Sequential", "", "serial"}) {
      try {
        BaseLangGraphAgent::set_operation_mode(bad);
        // ADD_FAILURE, not FAIL: the latter contains a plain return statement, which a coroutine
        // may not have.
        ADD_FAILURE() << "accepted " << bad;
      } catch (const host::ValueError& e) {
        EXPECT_EQ(e.what(), fmt::format("Invalid operation mode: {}. Must be 'parallel' or 'sequential'", bad));
      }
    }
    // A refused name leaves the current mode as it was.
    EXPECT_EQ(_OPERATION_MODE_CVAR.get(), "parallel");

    // A task already running keeps its mode; one started afterwards inherits the new one.
    host::AsyncEvent changed;
    // The event is passed as a parameter and nothing is captured, so the coroutine does not depend
    // on the lambda object.
    auto observe = [](host::AsyncEvent* event) -> host::Task<std::string> {
      co_await event->wait();
      co_return _OPERATION_MODE_CVAR.get();
    };
    host::TaskHandle<std::string> running = host::create_task(observe(&changed));
    // Gives the new task a turn, so it is already waiting on the event when the mode changes.
    co_await host::sleep(0);
    BaseLangGraphAgent::set_operation_mode("sequential");
    // Set after the mode change, so the task reads its mode later than the change. It still sees
    // "parallel" because it works on the context it was started with.
    changed.set();
    std::string seen_by_running = co_await running.result();
    EXPECT_EQ(seen_by_running, "parallel");
    auto read_mode = []() -> host::Task<std::string> { co_return _OPERATION_MODE_CVAR.get(); };
    // Created after the change, so the context it copies already holds "sequential".
    host::TaskHandle<std::string> later = host::create_task(read_mode());
    std::string seen_by_later = co_await later.result();
    EXPECT_EQ(seen_by_later, "sequential");
  }());
}

}  // namespace
}  // namespace tavren_agents::agent
