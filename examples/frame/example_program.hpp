// What every example program shares: the report of an error nobody caught, the report of a failure
// the program learned of without an error reaching its main, and the main of a program whose steps
// are asynchronous.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "host/task.hpp"

namespace tavren_agents::examples::frame {

// Runs `body`; an error it lets through is reported on standard error as "<kind>: <message>" and
// gives exit status 1. When it returns after a failure was noted (below), that failure's line is
// the last one on standard error and the exit status is 1; otherwise 0.
int run_example_program(const std::function<void()>& body);

// Runs the task made by `main` to completion on a new event loop, reporting as above.
int run_async_example_program(const std::function<host::Task<void>()>& main);

// A failure the program learns of although nothing reaches its main as an error: an error chunk
// of a stream, a failed or rejected task's result, the failure record of a local stream, an error
// the program catches and reports itself. The program goes on printing what its steps print (a
// later step may still run), and then ends with the first failure noted as its last line and a
// failing exit status, so that neither a reader nor a script takes the run for a success.
//
// Thread-safe: a failure may be noted on the loop or on the worker thread of a blocking call.
void note_run_failure(std::string report_line);
// Notes a failure known by its text only: "Error: " and the text (a text that begins with
// "Error: " already is taken as it stands).
void note_failure_text(std::string_view text);
// Notes an error the program caught, with the line it would have ended with uncaught.
void note_caught_error(const std::exception& error);

// The one-line report of an error: "<kind>: <message>" for the library's errors, "error:
// <message>" for others.
std::string error_report_line(const std::exception& error);

// A setting of an example program: the environment variable `name` (the ".env" file a program
// loads may set it), else the demonstration value.
std::string example_setting(const char* name, std::string_view demonstration_value);

}  // namespace tavren_agents::examples::frame
