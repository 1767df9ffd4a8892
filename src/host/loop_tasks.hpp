// For code that owns the threads of a loop (a server's io threads): the tasks still running on
// it can be cancelled before the loop ends, as run_blocking does for its own loop.
#pragma once

#include <boost/asio/execution_context.hpp>

namespace host::detail {

// Asks every task started on `loop` (and not yet finished) to cancel. Call it on the loop's thread.
void cancel_loop_tasks(boost::asio::execution_context& loop);

}  // namespace host::detail
