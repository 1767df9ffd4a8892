/*
 * Runs a multi-action agent in rounds of planning and tool use until it gives a finish or a limit
 * is reached. ainvoke and invoke each build a Run with the completed inputs, the tool map, the
 * colours and the steps so far; a round shows the agent those steps, perhaps trimmed, and appends
 * the new ones. The awaiting path goes through aloop and atake_next_step, gathers the actions of a
 * round, tells the callback handlers and can put a deadline around the whole loop. The blocking
 * path runs actions one after another and looks at the clock only between rounds. Both lay the
 * finish's values over the inputs to form the result.
 */
#include "platform/langchain_agents/agent_executor.hpp"

#include <algorithm>
#include <set>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/timefmt.hpp"
#include "platform/langchain_agents/loop_tools.hpp"
#include "platform/langchain_core/run_events.hpp"

namespace langchain_agents {

using host::Json;
using host::JsonObject;
using langchain_core::AsyncCallbackManagerForChainRun;
using langchain_core::CallbackManagerForChainRun;
using langchain_core::OutputParserException;
using langchain_core::ToolPtr;
using langchain_core::ToolRunOptions;

namespace {

// The colours verbose output cycles through, in order.
constexpr std::string_view kColors[] = {"blue", "yellow", "pink", "green", "red"};

// Takes its own copy so that it can sort: the text is then the same whatever order the names came
// in. No items give "{}".
std::string py_set_repr(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + host::py_repr_string(items[i]);
  return out + "}";
}

// Keeps the given order and any repeats, unlike py_set_repr, so an error shows the lists as they
// were supplied.
std::string py_list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + host::py_repr_string(items[i]);
  return out + "]";
}

}  // namespace

// Changes go to a copy that replaces *this only after every key has passed, which is what leaves
// the settings untouched on failure. Keys that are absent keep their current value. `callbacks`
// has no key here, so naming it counts as an unknown setting.
void AgentExecutorSettings::apply(const JsonObject& settings) {
  AgentExecutorSettings next = *this;
  std::vector<std::string> errors;
  auto wrong = [&](std::string_view key, std::string_view expected) {
    errors.push_back(std::string(key) + ": expected " + std::string(expected));
  };
  for (const auto& [key, value] : settings) {
    if (key == "max_iterations") {
      // Null removes the limit, while leaving the key out keeps the present one, 15 by default.
      if (value.is_null()) next.max_iterations.reset();
      else if (value.is_int64()) next.max_iterations = value.as_int64();
      else wrong(key, "an integer or null");
    } else if (key == "max_execution_time") {
      if (value.is_null()) next.max_execution_time.reset();
      else if (value.is_number() && !value.is_bool()) next.max_execution_time = value.to_number<double>();
      else wrong(key, "a number or null");
    } else if (key == "verbose" || key == "handle_parsing_errors" || key == "return_intermediate_steps") {
      if (!value.is_bool()) {
        wrong(key, "a boolean");
        continue;
      }
      // The enclosing condition admits just three keys, so the last arm stands for
      // return_intermediate_steps. Another boolean key added there needs its own arm here, or it
      // would overwrite that field.
      bool& field = key == "verbose" ? next.verbose
                    : key == "handle_parsing_errors" ? next.handle_parsing_errors
                                                     : next.return_intermediate_steps;
      field = value.as_bool();
    } else if (key == "early_stopping_method") {
      if (value.is_string()) next.early_stopping_method = std::string(value.as_string());
      else wrong(key, "a text");
    } else if (key == "trim_intermediate_steps") {
      // Zero and negative numbers are accepted; steps_for_agent reads them as no trimming.
      if (value.is_int64()) next.trim_intermediate_steps = value.as_int64();
      else wrong(key, "an integer");
    } else {
      errors.push_back(std::string(key) + ": unknown setting of AgentExecutor");
    }
  }
  if (!errors.empty()) {
    std::string message = "Invalid AgentExecutor settings:";
    for (const auto& e : errors) message += "\n  " + e;
    throw host::ValidationError(message);
  }
  *this = std::move(next);
}

NameToToolMap::NameToToolMap(const std::vector<ToolPtr>& tools) {
  for (const auto& tool : tools) insert(tool->name, tool);
}

// A linear search that replaces in place, so names stay unique and in order: inserting a, b and
// then another a leaves a (the later tool) before b.
void NameToToolMap::insert(const std::string& name, ToolPtr tool) {
  for (auto& entry : entries_) {
    if (entry.first == name) {
      entry.second = std::move(tool);
      return;
    }
  }
  entries_.emplace_back(name, std::move(tool));
}

// Names must match exactly, including case. Both action methods take a null result as the sign to
// run the invalid tool, so an unknown name becomes an observation and does not end the run.
ToolPtr NameToToolMap::find(std::string_view name) const {
  for (const auto& entry : entries_)
    if (entry.first == name) return entry.second;
  return nullptr;
}

std::vector<std::string> NameToToolMap::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

// The two keys must stay the same as those InvalidTool requires in its schema and reads in its
// _run.
JsonObject invalid_tool_input(std::string_view requested_tool_name, const NameToToolMap& name_to_tool_map) {
  host::JsonArray names;
  for (const auto& name : name_to_tool_map.names()) names.push_back(Json(name));
  return JsonObject{{"requested_tool_name", requested_tool_name}, {"available_tool_names", std::move(names)}};
}

// Colours are dealt out by position. With "green" excluded, four remain (blue, yellow, pink, red),
// so the fifth name, index 4, gets 4 % 4 = 0 and is blue again.
ColorMapping get_color_mapping(const std::vector<std::string>& names, const std::vector<std::string>& excluded) {
  std::vector<std::string_view> colors;
  for (std::string_view c : kColors)
    if (std::find(excluded.begin(), excluded.end(), c) == excluded.end()) colors.push_back(c);
  ColorMapping mapping;
  // With every colour excluded the modulo below would divide by zero; an empty mapping leaves the
  // tools without a colour.
  if (colors.empty()) return mapping;
  for (std::size_t i = 0; i < names.size(); ++i) mapping[names[i]] = std::string(colors[i % colors.size()]);
  return mapping;
}

// The state of one run, owned by the frame of ainvoke or invoke and passed to the helpers by
// reference, so it must outlive every task started for the run. `steps` is the whole history;
// trimming affects only the copy given to the agent. `run_manager` is null when there are no
// handlers, and invoke leaves it null too.
struct AgentExecutor::Run {
  JsonObject inputs;
  NameToToolMap name_to_tool_map;
  ColorMapping color_mapping;
  std::vector<AgentStep> steps;
  std::shared_ptr<AsyncCallbackManagerForChainRun> run_manager;
};

AgentExecutor::AgentExecutor(std::shared_ptr<BaseMultiActionAgent> agent, std::vector<ToolPtr> tools,
                             AgentExecutorSettings settings)
    : agent_(std::move(agent)), tools_(std::move(tools)), settings_(std::move(settings)) {
  if (!agent_) throw host::ValidationError("AgentExecutor: agent must be a multi-action agent, got None");
  std::vector<std::string> names;
  for (const auto& tool : tools_) {
    if (!tool) throw host::ValidationError("AgentExecutor: tools must be tools, got None");
    names.push_back(tool->name);
  }
  // No value means that the agent does not restrict its tools. The names are compared as sets, so
  // order and repeats do not matter: allowed a, b accepts the tools b, a, a.
  if (auto allowed = agent_->get_allowed_tools()) {
    if (std::set<std::string>(allowed->begin(), allowed->end()) != std::set<std::string>(names.begin(), names.end()))
      throw host::ValidationError("Allowed tools (" + py_list_repr(*allowed) + ") different than provided tools (" +
                                  py_list_repr(names) + ")");
  }
  // Runs after the null test above, since it dereferences every tool.
  for (const auto& tool : tools_)
    if (tool->return_direct)
      throw host::ValidationError("Tools that have `return_direct=True` are not allowed in multi-action agents");
}

std::vector<std::string> AgentExecutor::input_keys() const { return agent_->input_keys(); }

std::vector<std::string> AgentExecutor::output_keys() const {
  std::vector<std::string> keys = agent_->return_values();
  // The same key that finish_output fills under the same setting; the two have to change together.
  if (settings_.return_intermediate_steps) keys.push_back("intermediate_steps");
  return keys;
}

// An object is taken as the whole map of inputs, even for an agent with one key, so a single input
// that is itself an object must be wrapped under its key. Keys the agent did not ask for are kept
// and show up in the result.
JsonObject AgentExecutor::prepare_inputs(Json input) const {
  std::vector<std::string> keys = input_keys();
  JsonObject inputs;
  if (input.is_object()) {
    inputs = std::move(input.as_object());
  } else if (keys.size() == 1) {
    // With the one key "input", the value "go" becomes {"input": "go"}.
    inputs.emplace(keys.front(), std::move(input));
  } else {
    throw host::ValueError("A single input was passed in, but this chain expects multiple inputs (" +
                           py_set_repr(keys) + "). When a chain expects multiple inputs, pass them as a map.");
  }
  std::vector<std::string> missing;
  for (const auto& key : keys)
    if (!inputs.contains(key)) missing.push_back(key);
  // Raised after all keys are checked, so one error names everything that is missing.
  if (!missing.empty()) throw host::ValueError("Missing some input keys: " + py_set_repr(missing));
  return inputs;
}

std::vector<AgentStep> AgentExecutor::steps_for_agent(const std::vector<AgentStep>& steps) const {
  const long long trim = settings_.trim_intermediate_steps;
  // With a trim of 2 and five steps the agent sees the fourth and fifth. Without the first test, a
  // trim of 0 would give the agent no steps instead of all of them; the second keeps the iterator
  // below from going before the beginning.
  if (trim <= 0 || static_cast<std::size_t>(trim) >= steps.size()) return steps;
  return std::vector<AgentStep>(steps.end() - trim, steps.end());
}

// Turns an unreadable answer into an ordinary step, so the loop goes on and the agent sees what
// happened when it next plans. Such a step uses up an iteration like any other, so an agent that
// keeps failing still meets max_iterations. With handling off, the ValueError thrown here ends the
// run.
std::variant<std::vector<AgentStep>, AgentFinish> AgentExecutor::parsing_error_step(
    const OutputParserException& e) const {
  if (!settings_.handle_parsing_errors)
    throw host::ValueError(
        "An output parsing error occurred. In order to pass this error back to the agent and have it try again, "
        "pass `handle_parsing_errors=True` to the AgentExecutor. This is the error: " +
        std::string(e.what()));
  std::string text = e.what();
  std::string observation = "Invalid or incomplete response";
  // The exception decides whether its own observation and the model's raw output go back;
  // otherwise the agent gets the fixed sentence, and the exception's message is kept as the
  // action's text.
  if (e.send_to_llm()) {
    observation = e.observation();
    text = e.llm_output();
  }
  AgentAction action{"_Exception", Json(observation), text};
  // Called directly because "_Exception" is not added to the run's tool map, where a lookup would
  // lead to the invalid tool. The tool answers with its query, so the observation comes back
  // unchanged.
  ExceptionTool exception_tool;
  Json answer = exception_tool.invoke(action.tool_input).value();
  return std::vector<AgentStep>{AgentStep{std::move(action), std::move(answer)}};
}

// One round: plan, then either pass on the finish or run the planned actions and return their
// steps. It does not touch run.steps; aloop appends the result, so a round that fails part way
// adds nothing to the history.
host::Task<std::variant<std::vector<AgentStep>, AgentFinish>> AgentExecutor::atake_next_step(Run& run) {
  std::vector<AgentStep> visible = steps_for_agent(run.steps);
  langchain_core::Callbacks child = run.run_manager ? run.run_manager->get_child() : nullptr;
  std::optional<AgentPlan> plan;
  std::optional<std::variant<std::vector<AgentStep>, AgentFinish>> parse_failure;
  // Only planning is inside the try: an OutputParserException that escapes a tool is not turned
  // into a step here but leaves the round as an error.
  try {
    plan = co_await agent_->aplan(std::move(visible), child, run.inputs);
  } catch (const OutputParserException& e) {
    parse_failure = parsing_error_step(e);
  }
  if (parse_failure) co_return std::move(*parse_failure);
  if (auto* finish = std::get_if<AgentFinish>(&*plan)) co_return std::move(*finish);

  auto& actions = std::get<std::vector<AgentAction>>(*plan);
  if (actions.size() == 1) {
    AgentStep step = co_await _aperform_agent_action(run.name_to_tool_map, run.color_mapping,
                                                     std::move(actions.front()), run.run_manager);
    co_return std::vector<AgentStep>{std::move(step)};
  }
  // The tasks hold references to the maps in `run`, which stay valid because the gather is awaited
  // before this coroutine ends.
  std::vector<host::Task<AgentStep>> runs;
  runs.reserve(actions.size());
  for (auto& action : actions)
    runs.push_back(_aperform_agent_action(run.name_to_tool_map, run.color_mapping, std::move(action), run.run_manager));
  co_return co_await host::gather(std::move(runs));
}

// Each step becomes a pair of action and observation, taken from the full history even when the
// agent saw a trimmed one. The list replaces any "intermediate_steps" value the finish already
// had.
JsonObject AgentExecutor::finish_output(const Run& run, AgentFinish finish) const {
  JsonObject output = std::move(finish.return_values);
  if (settings_.return_intermediate_steps) {
    host::JsonArray steps;
    for (const auto& step : run.steps) steps.push_back(host::JsonArray{step.action.to_json(), step.observation});
    output["intermediate_steps"] = std::move(steps);
  }
  return output;
}

host::Task<JsonObject> AgentExecutor::areturn(Run& run, AgentFinish finish) {
  if (run.run_manager) {
    std::optional<std::string> color = "green";
    // Reported before the finish is moved into finish_output, which empties it.
    co_await run.run_manager->on_agent_finish(finish, settings_.verbose, color);
  }
  co_return finish_output(run, std::move(finish));
}

// Iterations count rounds, not actions: a round that runs three tools adds one. The limits are
// tested before each round, so a max_iterations of 0 skips planning and goes straight to the
// stopped response.
host::Task<JsonObject> AgentExecutor::aloop(Run& run) {
  long long iterations = 0;
  const double start = host::monotonic_seconds();
  double elapsed = 0.0;
  auto should_continue = [&] {
    if (settings_.max_iterations && iterations >= *settings_.max_iterations) return false;
    if (settings_.max_execution_time && elapsed >= *settings_.max_execution_time) return false;
    return true;
  };
  while (should_continue()) {
    auto next = co_await atake_next_step(run);
    if (auto* finish = std::get_if<AgentFinish>(&next)) co_return co_await areturn(run, std::move(*finish));
    // Stored in the Run owned by ainvoke rather than in this frame, so finished rounds are still
    // there for the stopped response when the deadline cuts the loop short.
    for (auto& step : std::get<std::vector<AgentStep>>(next)) run.steps.push_back(std::move(step));
    ++iterations;
    elapsed = host::monotonic_seconds() - start;
  }
  AgentFinish stopped = agent_->return_stopped_response(settings_.early_stopping_method, run.steps, run.inputs);
  co_return co_await areturn(run, std::move(stopped));
}

host::Task<JsonObject> AgentExecutor::ainvoke(Json input) {
  langchain_core::ChainCallbackHandlers none;
  co_return co_await ainvoke(std::move(input), std::move(none));
}

// Inputs are checked before the run is announced, so bad input throws without any handler being
// called.
host::Task<JsonObject> AgentExecutor::ainvoke(Json input, langchain_core::ChainCallbackHandlers callbacks) {
  Run run;
  run.inputs = prepare_inputs(std::move(input));
  run.name_to_tool_map = NameToToolMap(tools_);
  // Actions and finishes are reported in green, so no tool is given that colour.
  std::vector<std::string> excluded{"green"};
  run.color_mapping = get_color_mapping(run.name_to_tool_map.names(), excluded);
  // A copy, so the handlers of this run are not added to the settings. Those from the settings
  // come first.
  langchain_core::ChainCallbackHandlers handlers = settings_.callbacks;
  handlers.insert(handlers.end(), callbacks.begin(), callbacks.end());
  if (!handlers.empty()) run.run_manager = co_await langchain_core::start_chain_run(std::move(handlers), run.inputs);

  JsonObject outputs;
  // Kept until after the handlers because C++ does not allow co_await inside a catch block, and
  // on_chain_error has to be awaited.
  std::exception_ptr error;
  const double start = host::monotonic_seconds();
  bool timed_out = false;
  try {
    if (settings_.max_execution_time)
      outputs = co_await host::wait_for(aloop(run), *settings_.max_execution_time);
    else
      outputs = co_await aloop(run);
  } catch (const host::TimeoutError&) {
    // Only the run's own deadline stops the agent; a time-out inside a tool is the tool's error.
    if (host::monotonic_seconds() - start >= *settings_.max_execution_time)
      timed_out = true;
    else
      error = std::current_exception();
  } catch (...) {
    // The agent is the user's and may throw anything: it ends the run as an ordinary error.
    error = host::current_error_as_exception();
  }
  if (timed_out) {
    // The stopped response comes from the agent too and may throw; catching that here sends it
    // through the same error report below.
    try {
      AgentFinish stopped = agent_->return_stopped_response(settings_.early_stopping_method, run.steps, run.inputs);
      outputs = co_await areturn(run, std::move(stopped));
    } catch (...) {
      error = host::current_error_as_exception();
    }
  }
  // Handlers hear of the error before the caller does, and on_chain_end is not called for a failed
  // run.
  if (error) {
    if (run.run_manager) {
      std::string text = host::describe(error);
      co_await run.run_manager->on_chain_error(std::move(text));
    }
    std::rethrow_exception(error);
  }
  // Starts from the inputs, so an output with the same name as an input wins.
  JsonObject result = run.inputs;
  for (auto& [key, value] : outputs) result[key] = std::move(value);
  if (run.run_manager) co_await run.run_manager->on_chain_end(result);
  co_return result;
}

// The blocking counterpart of ainvoke. The handlers in the settings are not called, and a round
// that has started is not interrupted: with a limit of 10 seconds, a round that begins at second 9
// runs to its end.
JsonObject AgentExecutor::invoke(Json input) {
  Run run;
  run.inputs = prepare_inputs(std::move(input));
  run.name_to_tool_map = NameToToolMap(tools_);
  run.color_mapping = get_color_mapping(run.name_to_tool_map.names(), {"green"});
  // Passed only to _perform_agent_action, whose version in this class ignores it; an override can
  // use it.
  auto run_manager = std::make_shared<CallbackManagerForChainRun>(langchain_core::new_run_id());

  long long iterations = 0;
  const double start = host::monotonic_seconds();
  double elapsed = 0.0;
  std::optional<AgentFinish> finish;
  while (!finish) {
    if (settings_.max_iterations && iterations >= *settings_.max_iterations) break;
    if (settings_.max_execution_time && elapsed >= *settings_.max_execution_time) break;
    std::variant<std::vector<AgentStep>, AgentFinish> next;
    try {
      AgentPlan plan = agent_->plan(steps_for_agent(run.steps), nullptr, run.inputs);
      if (auto* f = std::get_if<AgentFinish>(&plan)) {
        next = std::move(*f);
      } else {
        std::vector<AgentStep> steps;
        // Each tool finishes before the next one starts, so an action that waits for a later one
        // in the same plan cannot be served here.
        for (auto& action : std::get<std::vector<AgentAction>>(plan))
          steps.push_back(_perform_agent_action(run.name_to_tool_map, run.color_mapping, std::move(action), run_manager));
        next = std::move(steps);
      }
    } catch (const OutputParserException& e) {
      next = parsing_error_step(e);
    }
    if (auto* f = std::get_if<AgentFinish>(&next)) {
      finish = std::move(*f);
      break;
    }
    for (auto& step : std::get<std::vector<AgentStep>>(next)) run.steps.push_back(std::move(step));
    ++iterations;
    elapsed = host::monotonic_seconds() - start;
  }
  // Still empty only when a limit broke the loop.
  if (!finish) finish = agent_->return_stopped_response(settings_.early_stopping_method, run.steps, run.inputs);
  JsonObject result = run.inputs;
  for (auto& [key, value] : finish_output(run, std::move(*finish))) result[key] = std::move(value);
  return result;
}

// The action is taken by value so that it lives in this coroutine's frame; the two maps are
// references and must stay alive until the task is done.
host::Task<AgentStep> AgentExecutor::_aperform_agent_action(const NameToToolMap& name_to_tool_map,
                                                            const ColorMapping& color_mapping,
                                                            AgentAction agent_action,
                                                            std::shared_ptr<AsyncCallbackManagerForChainRun> run_manager) {
  if (run_manager) {
    std::optional<std::string> color = "green";
    co_await run_manager->on_agent_action(agent_action, settings_.verbose, color);
  }
  ToolRunOptions options;
  options.verbose = settings_.verbose;
  options.callbacks = run_manager ? run_manager->get_child() : nullptr;
  options.extra = agent_->tool_run_logging_kwargs();
  Json observation;
  if (ToolPtr tool = name_to_tool_map.find(agent_action.tool)) {
    if (tool->return_direct) options.extra["llm_prefix"] = "";
    if (auto it = color_mapping.find(agent_action.tool); it != color_mapping.end()) options.color = it->second;
    // A copy, because the step returned at the end still carries the action with its input.
    Json tool_input = agent_action.tool_input;
    langchain_core::ToolOutput answer = co_await tool->arun(std::move(tool_input), std::move(options));
    observation = std::move(answer.value());
  } else {
    // The answer lists the names that do exist and becomes the observation, so the agent can
    // choose again in the next round.
    JsonObject invalid_input = invalid_tool_input(agent_action.tool, name_to_tool_map);
    auto invalid_tool = std::make_shared<InvalidTool>();
    Json tool_input(std::move(invalid_input));
    langchain_core::ToolOutput answer = co_await invalid_tool->arun(std::move(tool_input), std::move(options));
    observation = std::move(answer.value());
  }
  co_return AgentStep{std::move(agent_action), std::move(observation)};
}

// Leaves the colour and the run manager unnamed because it reports nothing; unknown names are
// handled as in the awaiting version.
AgentStep AgentExecutor::_perform_agent_action(const NameToToolMap& name_to_tool_map, const ColorMapping&,
                                               AgentAction agent_action,
                                               std::shared_ptr<CallbackManagerForChainRun>) {
  Json observation;
  if (ToolPtr tool = name_to_tool_map.find(agent_action.tool)) {
    observation = tool->invoke(agent_action.tool_input).value();
  } else {
    JsonObject invalid_input = invalid_tool_input(agent_action.tool, name_to_tool_map);
    observation = InvalidTool().invoke(Json(std::move(invalid_input))).value();
  }
  return AgentStep{std::move(agent_action), std::move(observation)};
}

}  // namespace langchain_agents
