// What every example program shares: the report of an error nobody caught, and the main of a
// program whose steps are asynchronous.
#pragma once

#include <functional>

#include "host/task.hpp"

namespace tavren_agents::examples::frame {

// Runs `body`; an error it lets through is reported on standard error as "<kind>: <message>" and
// gives exit status 1, otherwise 0.
int run_example_program(const std::function<void()>& body);

// Runs the task made by `main` to completion on a new event loop, reporting as above.
int run_async_example_program(const std::function<host::Task<void>()>& main);

}  // namespace tavren_agents::examples::frame

#include <string>
#include <string_view>

namespace tavren_agents::examples::frame {

// A setting of an example program: the environment variable `name` (the ".env" file a program
// loads may set it), else the demonstration value.
std::string example_setting(const char* name, std::string_view demonstration_value);

}  // namespace tavren_agents::examples::frame
