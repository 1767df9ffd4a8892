// The ids under which one request sends its tool calls and results.
//
// The services pair each result with its call by id, take only ids of their rules, and a request
// may hold two calls under one id or ids of no service's rules: a thread brought in from
// elsewhere, from a model that repeats an id within an answer or across turns, from an id-less
// server (empty ids), or from a server of looser rules. One service refuses such a request
// (Messages: "tool_use ids must be unique"; Converse: an empty id, or one outside its pattern);
// the others cannot tell which result answers which call. So every call of the request goes under
// an id of the rules (tool_call_ids.hpp) that no other call of it has, and each result under the
// id of the call it answers. The conversation keeps its own ids: these are the request's alone,
// and a conversation whose ids already keep the rules, none repeated, is sent as it is.
//
// Threads: a RequestCallIds is built and read by one caller (the request builder of one call, or
// the model node that names a new answer's calls); sent_tool_call_ids keeps nothing, any thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/tavren_inference/schema.hpp"

namespace tavren_inference::providers {

class RequestCallIds {
 public:
  // A call keeps its id where that keeps the rules and no call before it in the request had it;
  // another takes free_tool_call_id of its id, apart from every id the request gives or sends.
  // A result answers the first call of its id, among the calls of the latest message that made
  // calls of that id before it, that no result answered yet, and takes that call's id; a result
  // with no such call keeps its own, fitted to the rules. Nothing is renamed, and nothing kept,
  // when every id keeps the rules and none repeats.
  explicit RequestCallIds(const std::vector<Message>& messages);

  // The id to send for the call or result `given` at messages[message].contents[content].
  const std::string& of(std::size_t message, std::size_t content, const std::string& given) const;

 private:
  std::map<std::pair<std::size_t, std::size_t>, std::string> renamed_;
};

// Every id under which a request of `messages` sends a call or a result: what a new call of the
// conversation must keep clear of, so that no call's id moves in the requests that follow. Only
// the ids of the calls and results count, and their order: a caller may pass them without their
// arguments and outputs.
std::unordered_set<std::string> sent_tool_call_ids(const std::vector<Message>& messages);

}  // namespace tavren_inference::providers
