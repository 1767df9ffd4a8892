#include "tavren_agents/agent/langgraph_react_agent_interrupted_calls.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/langchain_core/messages.hpp"
#include "tavren_agents/agent/langgraph_react_agent_internal.hpp"

namespace tavren_agents::agent {

namespace {

std::string_view type_of(const host::Json& message) noexcept {
  const auto* object = message.if_object();
  const host::Json* type = object ? object->if_contains("type") : nullptr;
  return type && type->is_string() ? std::string_view(type->get_string()) : std::string_view();
}

const host::JsonArray* tool_calls_of(const host::Json& message) noexcept {
  const std::string_view type = type_of(message);
  if (type != "ai" && type != "AIMessageChunk") return nullptr;
  const host::Json* calls = message.get_object().if_contains("tool_calls");
  return calls ? calls->if_array() : nullptr;
}

// A call's id as text; "" for a call without one, as for one whose id is empty.
std::string call_id_of(const host::Json& call) {
  const auto* object = call.if_object();
  const host::Json* id = object ? object->if_contains("id") : nullptr;
  if (!id || id->is_null()) return {};
  return react_internal::text_form(*id);
}

std::string answered_id_of(const host::Json& message) {
  const host::Json* id = message.get_object().if_contains("tool_call_id");
  return id && !id->is_null() ? react_internal::text_form(*id) : std::string();
}

host::Json interrupted_answer(const host::Json& call, std::string call_id) {
  langchain_core::ToolMessage message(host::Json(std::string(INTERRUPTED_TOOL_CALL_TEXT)), std::move(call_id));
  message.status = "error";
  if (const auto* object = call.if_object())
    if (const host::Json* name = object->if_contains("name"); name && name->is_string())
      message.name = std::string(name->get_string());
  return host::Json(message.to_json());
}

// The call a tool message says it answers: the tool's name and the arguments of the call, which
// the tools node writes on each message it makes. Null for a message that says none.
const host::JsonObject* named_call(const host::Json& message) noexcept {
  const host::Json* details = message.get_object().if_contains("tool_calls");
  return details ? details->if_object() : nullptr;
}

// The tool a tool message says it answers: that of the tools node's record, else the message's
// own "name" (all that a thread brought in from elsewhere may have). Null for none.
const host::Json* named_tool(const host::Json& message, const host::JsonObject* named) noexcept {
  const host::Json* name = named ? named->if_contains("name") : nullptr;
  if (!name) name = message.get_object().if_contains("name");
  return name && name->is_string() ? name : nullptr;
}

bool same_entry(const host::JsonObject& a, const host::JsonObject& b, std::string_view key) {
  const host::Json* x = a.if_contains(key);
  const host::Json* y = b.if_contains(key);
  return x && y && *x == *y;
}

bool is_named_call(const host::Json& call, const host::JsonObject& named) {
  const auto* record = call.if_object();
  return record && same_entry(*record, named, "name") && same_entry(*record, named, "args");
}

bool calls_tool(const host::Json& call, const host::Json& tool) {
  const auto* record = call.if_object();
  const host::Json* name = record ? record->if_contains("name") : nullptr;
  return name && *name == tool;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// An AI message with calls, and the tool message that answers each of its calls.
struct Round {
  std::size_t at = 0;
  std::vector<const host::Json*> calls;
  std::vector<std::size_t> answers;  // per call, the index of its answer, or kNone
  bool shares_ids = false;           // two of its calls have one id
  // Every call answered by the tool messages right after the message (those of a shared id in the
  // order of their calls), which then go as they are.
  bool intact = true;
};

struct Pairing {
  std::vector<Round> rounds;
  std::vector<std::size_t> unpaired;  // tool messages that answer no call
  bool sound = true;                  // nothing to mend
};

// The latest round that made calls of one id, and those calls in their order.
struct LatestCalls {
  std::size_t round = 0;
  std::vector<std::size_t> calls;
};

// The calls of `round` that share an id, answered right after it, whose answers stand in another
// order than the calls: the services pair the results of a repeated id with its calls in order.
bool answers_out_of_call_order(const Round& round) {
  std::unordered_map<std::string, std::size_t> last_answer;
  for (std::size_t k = 0; k < round.calls.size(); ++k) {
    auto [at, fresh] = last_answer.try_emplace(call_id_of(*round.calls[k]), round.answers[k]);
    if (fresh) continue;
    if (round.answers[k] < at->second) return true;
    at->second = round.answers[k];
  }
  return false;
}

// A tool message answers a call of its id still unanswered in the latest message that made calls
// of that id before it, wherever the answer sits (a history brought in from elsewhere may hold it
// after a later message). Of calls that share an id (a model's repeated id, an id-less server's
// empty ones), it answers the one whose tool and arguments it names, whatever order the tools
// finished in; failing that, the first of the tool it names (a message without the tools node's
// record names its tool only); failing that, the first. A model that names no call may reuse an
// id, so an answer never reaches back past a later call of the same id, and a call is never
// answered by a message before it.
Pairing pair_answers(const host::JsonArray& messages) {
  Pairing pairing;
  std::unordered_map<std::string, LatestCalls> latest;
  std::size_t block = kNone;  // the round whose answers directly follow it, while they do
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const host::Json& message = messages[i];
    if (type_of(message) == "tool") {
      std::size_t answered_round = kNone;
      std::size_t answered_call = kNone;
      if (const auto found = latest.find(answered_id_of(message)); found != latest.end()) {
        const Round& round = pairing.rounds[found->second.round];
        const bool shared = found->second.calls.size() > 1;
        const host::JsonObject* named = shared ? named_call(message) : nullptr;
        const host::Json* tool = shared ? named_tool(message, named) : nullptr;
        std::size_t of_tool = kNone;
        for (const std::size_t call : found->second.calls) {
          if (round.answers[call] != kNone) continue;
          if (answered_call == kNone) answered_call = call;
          if (tool && of_tool == kNone && calls_tool(*round.calls[call], *tool)) of_tool = call;
          if (named && is_named_call(*round.calls[call], *named)) {
            of_tool = call;
            break;
          }
        }
        if (of_tool != kNone) answered_call = of_tool;
        if (answered_call != kNone) answered_round = found->second.round;
      }
      if (answered_call == kNone) {
        pairing.unpaired.push_back(i);
        pairing.sound = false;
        continue;
      }
      Round& round = pairing.rounds[answered_round];
      round.answers[answered_call] = i;
      if (answered_round != block) {
        round.intact = false;
        pairing.sound = false;
      }
      continue;
    }
    block = kNone;
    const host::JsonArray* calls = tool_calls_of(message);
    if (!calls || calls->empty()) continue;
    Round round;
    round.at = i;
    std::unordered_map<std::string, LatestCalls> made;
    for (const host::Json& call : *calls) {
      LatestCalls& of_id = made[call_id_of(call)];
      of_id.round = pairing.rounds.size();
      of_id.calls.push_back(round.calls.size());
      round.calls.push_back(&call);
    }
    for (auto& [id, of_id] : made) {
      if (of_id.calls.size() > 1) round.shares_ids = true;
      latest.insert_or_assign(id, std::move(of_id));
    }
    round.answers.assign(round.calls.size(), kNone);
    block = pairing.rounds.size();
    pairing.rounds.push_back(std::move(round));
  }
  for (Round& round : pairing.rounds) {
    for (const std::size_t answer : round.answers) {
      if (answer != kNone) continue;
      round.intact = false;
      pairing.sound = false;
    }
    if (round.intact && round.shares_ids && answers_out_of_call_order(round)) {
      round.intact = false;
      pairing.sound = false;
    }
  }
  return pairing;
}

}  // namespace

bool calls_tools_json(const host::Json& message) noexcept {
  const host::JsonArray* calls = tool_calls_of(message);
  return calls && !calls->empty();
}

std::optional<host::JsonArray> answer_interrupted_tool_calls(const host::JsonArray& messages,
                                                             std::string_view agent_name) {
  // Most histories need nothing: they are sent as they stand, without a copy.
  const Pairing pairing = pair_answers(messages);
  if (pairing.sound) return std::nullopt;
  auto& log = react_internal::react_logger();
  for (const std::size_t at : pairing.unpaired)
    log.warning("Agent '{}': a tool message for call '{}' answers no unanswered call; leaving it out of the request",
                agent_name, answered_id_of(messages[at]));

  // A call left open is answered as interrupted in every later request of the thread, the answer
  // made up each time and never stored. Only the first of those requests comes while the call's
  // message is still the thread's latest AI message: the model's answer to it follows that
  // message, so the warning comes once per call and the later requests say it at debug level.
  std::size_t latest_ai = messages.size();
  for (std::size_t i = messages.size(); i-- > 0;) {
    const std::string_view type = type_of(messages[i]);
    if (type != "ai" && type != "AIMessageChunk") continue;
    latest_ai = i;
    break;
  }

  host::JsonArray mended;
  mended.reserve(messages.size());
  auto round = pairing.rounds.begin();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Tool messages go after their calls' message, or nowhere.
    if (type_of(messages[i]) == "tool") continue;
    mended.push_back(messages[i]);
    if (round == pairing.rounds.end() || round->at != i) continue;
    // An intact round's answers go in the order they stand, a mended one's in its calls' order.
    std::vector<std::size_t> order(round->calls.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (round->intact)
      std::sort(order.begin(), order.end(),
                [&](std::size_t a, std::size_t b) { return round->answers[a] < round->answers[b]; });
    for (const std::size_t k : order) {
      if (round->answers[k] != kNone) {
        mended.push_back(messages[round->answers[k]]);
        continue;
      }
      const host::Json& call = *round->calls[k];
      std::string id = call_id_of(call);
      log.log(round->at == latest_ai ? host::LogLevel::WARNING : host::LogLevel::DEBUG,
              "Agent '{}': tool call '{}' ({}) of an interrupted turn has no result; answering it as interrupted",
              agent_name, id, react_internal::tool_call_name(call.get_object()));
      mended.push_back(interrupted_answer(call, std::move(id)));
    }
    ++round;
  }
  return mended;
}

}  // namespace tavren_agents::agent
