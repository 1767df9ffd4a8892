// The LangGraph utilities package: the message conversion between graph state and LM invokers
// (convert_tavren_tool_call_to_langchain_tool_call, convert_langchain_tool_call_to_tavren_tool_call,
// convert_lm_output_to_langchain_message, convert_langchain_messages_to_tavren_messages), in
// namespace tavren_agents::utils::langgraph.
#pragma once

#include "tavren_agents/utils/langgraph/converter.hpp"
