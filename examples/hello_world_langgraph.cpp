// The shortest complete use of a LangGraph agent: one addition tool, one question, one answer.
#include "examples/run_frame/arithmetic_examples.hpp"
#include "examples/run_frame/program.hpp"

int main() { return tavren_agents::examples::run_frame::run_main(tavren_agents::examples::run_frame::langgraph_example); }
