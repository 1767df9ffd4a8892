// The sessions' loop runs on a thread of its own that leaves the stop signals to the program's
// own threads.
#include "tavren_agents/mcp/client/sessions_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/post.hpp>

#include "host/testing/signal_masks.hpp"

namespace tavren_agents::mcp::client {
namespace {

TEST(SessionsLoopConcurrency, ItsThreadBlocksTheStopSignals) {
  host::testing::StopSignalsUnblockedHere program_thread;
  std::promise<bool> blocked;
  boost::asio::post(sessions_loop(), [&] { blocked.set_value(host::testing::blocks_stop_signals()); });
  auto seen = blocked.get_future();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

}  // namespace
}  // namespace tavren_agents::mcp::client
