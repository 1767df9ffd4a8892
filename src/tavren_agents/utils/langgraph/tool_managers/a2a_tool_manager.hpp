// Remote A2A agents as tools: one tool per agent card, named after the card, that sends the
// model's query to that agent and gives its answer back as text.
//
// The tool has a blocking body, which sends through the connector's blocking send (the calling
// thread waits for the whole exchange; on a thread that runs a loop the exchange runs on a worker
// thread), and an asynchronous one, which awaits the connector's asynchronous send, so that a
// graph's tool node, which runs tools asynchronously, waits for the exchange without holding a
// worker thread for it. A failure that the exchange raises becomes the tool's answer "A2A
// communication with '{name}' failed: {error}", logged once at ERROR; an error result of the
// connector (its "content", such as "No response received") is passed on as the answer, like any
// reply, and not logged.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "platform/a2a/agent_card.hpp"
#include "tavren_agents/utils/langgraph/tool_managers/base_tool_manager.hpp"

namespace tavren_agents::utils::langgraph::tool_managers {

class A2AToolManager : public BaseLangGraphToolManager {
 public:
  // How one message reaches a remote agent, asynchronously and blocking; the A2A connector's
  // asend_to_agent and send_to_agent by default.
  using Sender = std::function<host::Task<host::JsonObject>(::a2a::AgentCard agent_card, host::Json message)>;
  using BlockingSender = std::function<host::JsonObject(const ::a2a::AgentCard& agent_card, const host::Json& message)>;

  A2AToolManager();
  // The blocking body runs `sender` to completion as the connector's blocking send does.
  explicit A2AToolManager(Sender sender);

  std::string_view class_name() const override { return "A2AToolManager"; }

  // Replaces the registration: one tool per card, in the given order.
  std::vector<langchain_core::ToolPtr> register_resources(const std::vector<::a2a::AgentCard>& agent_cards);
  std::vector<std::string> get_resource_names() const override;

  // The tool of one card; it keeps its own copy of the card and of the senders.
  langchain_core::ToolPtr _create_a2a_tool(const ::a2a::AgentCard& agent_card) const;

  std::vector<::a2a::AgentCard> registered_agents;

 private:
  A2AToolManager(Sender sender, BlockingSender blocking_sender);

  Sender sender_;
  BlockingSender blocking_sender_;
};

// "Communicate with external agent '{name}'. Use this when you need to: {purpose}".
std::string a2a_tool_description(const ::a2a::AgentCard& agent_card);

}  // namespace tavren_agents::utils::langgraph::tool_managers
