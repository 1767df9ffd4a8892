// Construction of the Google ADK agent, assembly of its ADK agent, remote agents as tools and the
// MCP hooks.
#include "tavren_agents/agent/google_adk_agent.hpp"

#include <algorithm>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/agent/google_adk_agent_internal.hpp"
#include "tavren_agents/mcp/client/google_adk/client.hpp"
#include "tavren_agents/utils/a2a_connector.hpp"
#include "tavren_agents/utils/logger_manager.hpp"
#include "tavren_agents/agent/traced_operation.hpp"

namespace tavren_agents::agent {

namespace adk = ::google_adk;

namespace detail {

// The static is bound on the first call, so the logger manager is not touched before something
// logs, and later calls skip the lookup by name.
host::Logger& google_adk_agent_logger() {
  static host::Logger& instance = utils::LoggerManager::instance().get_logger("tavren_agents.agent.google_adk_agent");
  return instance;
}

// Missing, null and empty text are all treated as not set, so a caller has one test to make. Other
// kinds are turned into text by host::py_str before the emptiness check.
std::optional<std::string> adk_text_option(const host::JsonObject& kwargs, std::string_view key) {
  const host::Json* value = kwargs.if_contains(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  std::string text = value->is_string() ? std::string(value->as_string()) : host::py_str(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace detail

namespace {

host::Logger& google_adk_agent_logger() { return detail::google_adk_agent_logger(); }

// Gives Python type names for error messages; both integer kinds read "int". The switch has no
// default, so a compiler can warn when a kind is not handled.
std::string py_type_name(const host::Json& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "NoneType";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "int";
    case boost::json::kind::double_: return "float";
    case boost::json::kind::string: return "str";
    case boost::json::kind::array: return "list";
    case boost::json::kind::object: return "dict";
  }
  return "object";
}

// Runs before the other members are initialised and moves config, tool_configs and kwargs out of
// options. The agents, model and tools stay in place for the constructor, and the name and
// instruction are copied. A missing or empty description falls back to the instruction.
BaseAgentOptions base_options(GoogleADKAgentOptions& options) {
  BaseAgentOptions base;
  base.name = options.name;
  base.instruction = options.instruction;
  // The base gets neither model nor tools: it builds no LM invoker, and the name rules it picks
  // for the unknown provider are the ADK's own.
  base.description =
      options.description && !options.description->empty() ? *options.description : options.instruction;
  base.config = std::move(options.config);
  base.tool_configs = std::move(options.tool_configs);
  base.kwargs = std::move(options.kwargs);
  return base;
}

// Used for the main agent and for each sub-agent, so that all of them run at the same temperature.
adk::genai::GenerateContentConfig adk_generation_config() {
  adk::genai::GenerateContentConfig config;
  config.temperature = MODEL_TEMPERATURE;
  return config;
}

// Dereferences each tool without a check. Its input comes from _setup_tools(), where
// _process_tool() has already refused null pointers.
std::string tool_names_repr(const std::vector<adk::ToolPtr>& tools) {
  host::JsonArray names;
  for (const auto& tool : tools) names.push_back(host::Json(tool->name));
  return host::py_repr(host::Json(std::move(names)));
}

}  // namespace

// ---- A2A tools

A2AToolInput A2AToolInput::from_json(const host::Json& value) {
  // Throws at the first problem instead of collecting them. A query of null is present but no
  // string, so it gets the type message rather than "Field required"; keys other than query are
  // ignored.
  if (!value.is_object()) throw host::ValidationError("A2AToolInput: input should be a valid dictionary");
  const host::Json* query = value.as_object().if_contains("query");
  if (query == nullptr) throw host::ValidationError("A2AToolInput: query: Field required");
  if (!query->is_string()) throw host::ValidationError("A2AToolInput: query: Input should be a valid string");
  return A2AToolInput{std::string(query->as_string())};
}

host::JsonObject A2AToolInput::to_json() const { return {{"query", query}}; }

host::JsonObject A2AToolInput::json_schema() {
  // The title and description are set after the generic schema is made, so these texts hold
  // whatever it contained.
  host::JsonObject schema = langchain_core::make_args_schema({{"query", "string"}});
  schema["title"] = "A2AToolInput";
  schema["description"] = "Input for the A2ATool.";
  return schema;
}

// The name and description given to the base are generic; create_a2a_tool() replaces them with
// those of the card.
A2ATool::A2ATool(::a2a::AgentCard agent_card_)
    : langchain_core::BaseTool("a2a_tool", "A tool that communicates with an A2A agent.", A2AToolInput::json_schema()),
      agent_card(std::move(agent_card_)) {}

langchain_core::ToolOutput A2ATool::_run(host::JsonObject args, const langchain_core::ToolRunContext&) {
  // The arguments are checked before anything is sent, so malformed ones throw without contacting
  // the remote agent. The call then blocks until the exchange returns.
  A2AToolInput input = A2AToolInput::from_json(host::Json(std::move(args)));
  return langchain_core::ToolOutput(host::Json(utils::A2AConnector::send_to_agent(agent_card, host::Json(input.query))));
}

host::Task<langchain_core::ToolOutput> A2ATool::_arun(host::JsonObject args, langchain_core::ToolRunContext) {
  // On a loop the exchange is awaited, not run blocking, so that the loop goes on serving.
  A2AToolInput input = A2AToolInput::from_json(host::Json(std::move(args)));
  ::a2a::AgentCard card = agent_card;
  // The message and the card copy are locals of this coroutine, moved into the call; the tool
  // keeps its own card for later calls.
  host::Json message(input.query);
  host::JsonObject no_options;
  host::JsonObject result =
      co_await utils::A2AConnector::asend_to_agent(std::move(card), std::move(message), std::move(no_options));
  co_return langchain_core::ToolOutput(host::Json(std::move(result)));
}

std::shared_ptr<adk::LangchainTool> create_a2a_tool(const ::a2a::AgentCard& agent_card) {
  // The tool is named and described before it is wrapped, so the wrapper is built from the
  // finished tool. The name is still the card's own text; register_a2a_agents() puts the sanitized
  // one on the wrapper.
  auto tool = std::make_shared<A2ATool>(agent_card);
  tool->name = agent_card.name;
  tool->description = BaseAgent::format_agent_description(agent_card);
  return std::make_shared<adk::LangchainTool>(std::move(tool));
}

// ---- construction and assembly

GoogleADKAgent::GoogleADKAgent(GoogleADKAgentOptions options)
    : BaseAgent(base_options(options)),
      max_iterations(std::max(1, std::min(options.max_iterations, 10))),
      agents(std::move(options.agents)),
      session_service(std::make_shared<adk::InMemorySessionService>(kSessionBound)),
      model_name_(std::move(options.model)) {
  // The constructor body works towards _load_agent() at its end, which reads the name,
  // model_name_, the sub-agents and adk_tools. All of these must be in their final form by then.
  // In the initialisers, max_iterations is held within 1 to 10: 0 becomes 1 and 25 becomes 10.
  model = AgentModel(model_name_);
  _mcp_tools_initialized = false;
  name = name_preprocessor.sanitize_agent_name(name);
  std::vector<adk::ToolPtr> prepared;
  prepared.reserve(options.tools.size());
  // An unsupported tool throws from here directly, so its message lacks the "Failed to initialize
  // ADK agent" prefix that errors inside _load_agent() receive.
  for (const auto& tool : options.tools) prepared.push_back(_process_tool(tool));
  adk_tools = std::move(prepared);
  _load_agent();
}

GoogleADKAgent::~GoogleADKAgent() = default;

// Accepts three forms. A ready ADK tool is returned as the same object, a function is wrapped in a
// new FunctionTool, and a JSON value is refused with its Python type name: the number 5 gives
// "Unsupported tool type: int". Names are corrected on the object passed in, so other holders of
// it see the change.
adk::ToolPtr GoogleADKAgent::_process_tool(const ADKToolInput& tool) {
  if (const auto* adk_tool = std::get_if<adk::ToolPtr>(&tool.value)) {
    if (!*adk_tool) throw host::ValueError("Unsupported tool type: NoneType");
    // Rebuilds pass every tool through here again while runs may be using it: a valid name stays
    // unwritten.
    std::string sanitized = name_preprocessor.sanitize_tool_name((*adk_tool)->name);
    if (sanitized != (*adk_tool)->name) (*adk_tool)->name = std::move(sanitized);
    return *adk_tool;
  }
  if (const auto* function = std::get_if<std::shared_ptr<adk::Function>>(&tool.value)) {
    if (!*function) throw host::ValueError("Unsupported tool type: NoneType");
    (*function)->name = name_preprocessor.sanitize_tool_name((*function)->name);
    // The function is renamed first, so the wrapper is made from the corrected name.
    return std::make_shared<adk::FunctionTool>(**function);
  }
  throw host::ValueError("Unsupported tool type: " + py_type_name(std::get<host::Json>(tool.value)));
}

// Returns a new list of the same tool objects: adk_tools holds converted tools, so each takes the
// first branch of _process_tool() and no wrapper is made anew.
std::vector<adk::ToolPtr> GoogleADKAgent::_setup_tools() {
  std::vector<adk::ToolPtr> out;
  out.reserve(adk_tools.size());
  for (const auto& tool : adk_tools) out.push_back(_process_tool(ADKToolInput(tool)));
  return out;
}

// Builds a complete new ADK agent from the present state and swaps it in at the end. If a step
// before the swap throws, the former adk_native_agent stays in use. Whoever changes adk_tools has
// to call this afterwards, or the model does not see the change.
void GoogleADKAgent::_load_agent() {
  try {
    std::vector<adk::ToolPtr> current_tools = _setup_tools();
    google_adk_agent_logger().info("GoogleADKAgent '{}': Using {} tools they are {}.", name, current_tools.size(),
                  tool_names_repr(current_tools));
    std::vector<std::shared_ptr<adk::BaseAgent>> sub_agents;
    if (!agents.empty()) {
      google_adk_agent_logger().info("Initializing Google ADK agent with {} tools and {} sub-agents using model {}",
                    current_tools.size(), agents.size(), model_name_);
      for (const auto& agent : agents) {
        // Thrown inside the try, so the caller receives "Failed to initialize ADK agent: a
        // sub-agent is missing".
        if (!agent) throw host::ValueError("a sub-agent is missing");
        // A sub-agent goes in as its name, instruction, model and tools; nothing else of it (its
        // description, its own sub-agents, its sessions) is carried over.
        adk::LlmAgentOptions sub;
        sub.name = name_preprocessor.sanitize_agent_name(agent->name);
        sub.instruction = agent->instruction;
        sub.model = agent->model_name();
        // Under the sub-agent's lock: served itself, it may be adding its MCP tools on another thread.
        sub.tools = agent->current_adk_tools();
        sub.generate_content_config = adk_generation_config();
        // The new object is a snapshot of the sub-agent. Tools it gains later reach this agent at
        // the next _load_agent().
        sub_agents.push_back(std::make_shared<adk::LlmAgent>(std::move(sub)));
      }
    }
    adk::LlmAgentOptions main;
    main.name = name;
    main.instruction = instruction;
    main.model = model_name_;
    main.tools = current_tools;
    main.sub_agents = sub_agents;
    main.generate_content_config = adk_generation_config();
    auto built = std::make_shared<adk::LlmAgent>(std::move(main));
    {
      // The lock covers the pointer swap alone; the slow building is done before, so readers do
      // not wait for it.
      const std::lock_guard lock(adk_agent_mutex_);
      adk_native_agent = std::move(built);
    }
    google_adk_agent_logger().info("GoogleADKAgent '{}' initialized with {} total tools and {} sub-agents", name,
                  current_tools.size(), sub_agents.size());
  } catch (const std::exception& e) {
    // Failures leave as ValueError whatever their type was; the original exception goes along as
    // the cause and into the log entry.
    const std::string message = std::string("Failed to initialize ADK agent: ") + e.what();
    host::LogOptions options;
    options.exc_info = std::current_exception();
    google_adk_agent_logger().error(options, "{}", message);
    throw host::ValueError(message, std::current_exception());
  }
}

// Hands out a shared pointer, so a run that took it keeps its agent alive and unchanged in
// identity while a rebuild installs another.
std::shared_ptr<adk::LlmAgent> GoogleADKAgent::current_adk_agent() const {
  const std::lock_guard lock(adk_agent_mutex_);
  return adk_native_agent;
}

// Copies the list under the lock, so the caller can iterate without holding it. The tool objects
// themselves are shared.
std::vector<adk::ToolPtr> GoogleADKAgent::current_adk_tools() const {
  const std::lock_guard lock(adk_agent_mutex_);
  return adk_tools;
}

// Replaces the list in one step. Callers assemble the new list aside, so current_adk_tools() sees
// the old or the new one but no partial state.
void GoogleADKAgent::publish_adk_tools(std::vector<adk::ToolPtr> tools) {
  const std::lock_guard lock(adk_agent_mutex_);
  adk_tools = std::move(tools);
}

void GoogleADKAgent::register_a2a_agents(std::vector<::a2a::AgentCard> agent_cards) {
  auto span = detail::trace_function("GoogleADKAgent.register_a2a_agents");
  if (agent_cards.empty()) {
    google_adk_agent_logger().info("No A2A agents to register");
    return;
  }
  std::vector<adk::ToolPtr> new_tools;
  for (const auto& card : agent_cards) {
    // Each card becomes its own tool. No check for duplicates is made, so registering a card twice
    // lists it twice.
    std::shared_ptr<adk::LangchainTool> tool = create_a2a_tool(card);
    tool->name = name_preprocessor.sanitize_tool_name(card.name);
    new_tools.push_back(std::move(tool));
  }
  // Extends a copy rather than adk_tools itself, because other threads may be copying the member
  // under the lock.
  std::vector<adk::ToolPtr> extended = adk_tools;
  extended.insert(extended.end(), new_tools.begin(), new_tools.end());
  publish_adk_tools(std::move(extended));
  // Comes after publishing, since the rebuild reads adk_tools. If it throws, the new tools remain
  // in the list and the next rebuild takes them up.
  _load_agent();
  std::string lines;
  // Numbers the tools from 1 with a line break between entries and none at the end.
  for (std::size_t i = 0; i < new_tools.size(); ++i) {
    if (i > 0) lines += "\n";
    lines += std::to_string(i + 1) + ". " + new_tools[i]->name;
  }
  google_adk_agent_logger().info("Registered {} A2A Agents: \n{}", new_tools.size(), lines);
}

// ---- MCP

void GoogleADKAgent::_initialize_mcp_client() {
  std::shared_ptr<mcp::client::google_adk::GoogleADKMCPClient> client;
  // With an empty configuration the pointer stays null and is handed on as such;
  // _register_mcp_tools() reads null as "not configured" and skips its work.
  if (!mcp_config().empty()) client = std::make_shared<mcp::client::google_adk::GoogleADKMCPClient>(mcp_servers());
  _set_mcp_client_safely(std::move(client));
}

host::Task<void> GoogleADKAgent::_register_mcp_tools() {
  try {
    google_adk_agent_logger().info("GoogleADKAgent '{}': Registering persistent MCP tools.", name);
    // The local shared pointer keeps the client alive across the awaits below, even if the agent
    // is given another client meanwhile.
    const std::shared_ptr<mcp::client::BaseMCPClient> current = current_mcp_client();
    if (!current) {
      google_adk_agent_logger().debug("MCP not configured for this agent; skipping MCP tool registration");
      co_return;
    }
    // The base stores clients by their common type; get_tools() has to deliver ADK tools, so a
    // client of another kind is an error rather than a skip.
    auto client = std::dynamic_pointer_cast<mcp::client::google_adk::GoogleADKMCPClient>(current);
    if (!client) throw host::RuntimeError("the MCP client is not an ADK MCP client");
    co_await client->initialize();
    std::vector<adk::ToolPtr> fetched = co_await client->get_tools();
    // Returns before anything is changed, so tools from an earlier registration stay listed when
    // the client offers none.
    if (fetched.empty()) {
      google_adk_agent_logger().warning("No MCP tools retrieved for ADK agent.");
      co_return;
    }
    // The tools of an earlier registration go: they belong to a client that was replaced (or
    // are these very objects again, after a failed rebuild), and listing them twice would offer
    // the model two tools of one name.
    std::vector<adk::ToolPtr> kept;
    // Matches by object identity, not by name, so a user's tool that shares a name with an MCP
    // tool is kept. With tools [a, m1, m2], of which m1 and m2 were registered, and m3 fetched,
    // the result is [a, m3].
    for (const auto& tool : adk_tools) {
      if (std::find(registered_mcp_tools_.begin(), registered_mcp_tools_.end(), tool) == registered_mcp_tools_.end())
        kept.push_back(tool);
    }
    // Named by the tool-name rules before they are published: once others may hold them, the
    // rebuild below finds their names valid and writes none. Twice, as the rebuild would: a name
    // the cut left ending in "_" loses it on the second pass.
    for (const auto& tool : fetched) {
      (void)_process_tool(ADKToolInput(tool));
      (void)_process_tool(ADKToolInput(tool));
    }
    kept.insert(kept.end(), fetched.begin(), fetched.end());
    publish_adk_tools(std::move(kept));
    // Recorded before the rebuild on purpose of order: if _load_agent() throws, the tools are
    // already published, and the next attempt must recognise them here to drop them instead of
    // listing them again.
    registered_mcp_tools_ = fetched;
    google_adk_agent_logger().info("GoogleADKAgent '{}': Added {} persistent MCP tools as ADK FunctionTools.", name, fetched.size());
    _load_agent();
  } catch (const std::exception& e) {
    // Logs and passes the same exception on. A failed rebuild is thus logged twice, once in
    // _load_agent() and once here.
    google_adk_agent_logger().error("GoogleADKAgent '{}': Failed to register MCP tools: {}", name, e.what());
    throw;
  }
}

host::Task<void> GoogleADKAgent::cleanup() {
  auto span = detail::trace_function("GoogleADKAgent.cleanup");
  if (current_mcp_client()) {
    // The report owns a copy of the name, so it needs nothing from the agent when it is called. A
    // cleanup failure passed to it becomes a warning, not an exception.
    McpCleanupReport report = [agent_name = name](const std::exception_ptr& failure) {
      if (failure) {
        google_adk_agent_logger().warning("GoogleADKAgent '{}': MCP cleanup failed: {}", agent_name, host::describe(failure));
      } else {
        google_adk_agent_logger().debug("GoogleADKAgent '{}': MCP client cleanup completed", agent_name);
      }
    };
    // The base closes the client on the loop its sessions live on (the report named, as a lambda
    // made inside the co_await expression had its captures destroyed twice).
    co_await close_mcp_client(std::move(report));
  }
  google_adk_agent_logger().debug("GoogleADKAgent '{}': Cleanup completed", name);
}

}  // namespace tavren_agents::agent
