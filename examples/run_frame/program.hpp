// What every run and stream example program shares: its main coroutine run to completion on a
// new event loop, plain line output, and streamed text that the reader sees as it arrives.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "host/task.hpp"

namespace tavren_agents::examples::run_frame {

// Runs `main` on a new event loop and answers the exit status: 0 when it returned, 1 after an
// uncaught error, whose kind and text go to standard error (after what was already printed), and
// 1 after a failure the program noted (the stream's failure record, say), whose line ends it the
// same way. See frame::run_example_program. A program whose main coroutine (or blocking body)
// would be called `main` calls it `main_coroutine` (`main_program`): `main` is the entry.
int run_main(const std::function<host::Task<void>()>& main);
// The same for a program that does its work with blocking calls.
int run_blocking_main(const std::function<void()>& body);

// One line on standard output.
void print_line(std::string_view text);
// A piece of streamed text, unchanged, with no line break; standard output is flushed at once.
void write_piece(std::string_view text);

// The text form of a run result's "output" entry ("None" when it has none).
std::string output_text(const host::Json& result);

// The separator line: 50 hyphen-minus characters.
inline constexpr std::string_view SEPARATOR = "--------------------------------------------------";

}  // namespace tavren_agents::examples::run_frame
