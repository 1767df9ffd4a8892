#include "platform/tavren_core/stream_event_handler.hpp"

#include <gtest/gtest.h>

#include "host/json.hpp"
#include "host/task.hpp"
#include "host/testing/loop_threads.hpp"

namespace tavren_core {
namespace {

TEST(StreamEventHandler, StreamsEveryEmittedEventInOrderUntilTheEmitterCloses) {
  auto handler = std::make_shared<StreamEventHandler>("agent_StreamHandler");
  auto emitter = std::make_shared<EventEmitter>(std::vector<std::shared_ptr<EventHandler>>{handler});
  std::vector<host::Json> values = host::run_blocking([&]() -> host::Task<std::vector<host::Json>> {
    // The producer runs beside the reader, as a model call does while a stream is read.
    auto producer = host::create_task([](std::shared_ptr<EventEmitter> e) -> host::Task<> {
      co_await e->emit(EventType::RESPONSE, EventLevel::INFO, "Hel");
      co_await host::sleep(0.001);
      host::Json data = host::parse_json(R"({"k":1})");
      co_await e->emit(EventType::DATA, EventLevel::INFO, data);
      co_await e->close();
      co_await e->close();  // a second close is harmless
      co_await e->emit(EventType::RESPONSE, EventLevel::INFO, "dropped");
    }(emitter));
    std::vector<host::Json> out;
    auto stream = handler->stream();
    while (auto text = co_await stream.next()) {
      host::JsonObject event = host::parse_json_object(*text);
      EXPECT_TRUE(event.contains("id"));
      EXPECT_TRUE(event.contains("timestamp"));
      out.push_back(event.at("value"));
    }
    co_await producer.result();
    co_return out;
  }());
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], "Hel");
  EXPECT_EQ(values[1], (host::JsonObject{{"k", 1}}));
  EXPECT_TRUE(emitter->closed());
}

host::Task<> emit_numbered(std::shared_ptr<EventEmitter> emitter, int source, int count) {
  for (int n = 0; n < count; ++n) {
    host::Json value = host::JsonObject{{"source", source}, {"n", n}};
    co_await emitter->emit(EventType::DATA, EventLevel::INFO, std::move(value));
  }
}

// An agent's own emitter serves every run of a served agent, so runs on several io threads emit
// into it at once, and it may be closed while they still do. Each source's events arrive in
// order up to the close; nothing after the close arrives.
TEST(StreamEventHandlerConcurrency, RunsOnSeveralLoopsShareOneEmitter) {
  constexpr int kSources = 3;
  constexpr int kEvents = 300;
  auto handler = std::make_shared<StreamEventHandler>();
  auto emitter = std::make_shared<EventEmitter>(std::vector<std::shared_ptr<EventHandler>>{handler});
  host::testing::LoopThreads loops(kSources);
  for (int source = 0; source < kSources; ++source)
    host::co_spawn_detached(loops.at(source), emit_numbered(emitter, source, kEvents));
  std::vector<int> next(kSources, 0);
  int received = host::run_blocking([&]() -> host::Task<int> {
    int count = 0;
    auto stream = handler->stream();
    while (auto text = co_await host::wait_for(stream.next(), 10.0)) {
      host::JsonObject value = host::parse_json_object(*text).at("value").as_object();
      auto source = static_cast<std::size_t>(value.at("source").to_number<int>());
      EXPECT_EQ(value.at("n").to_number<int>(), next[source]++);
      if (++count == kSources * kEvents / 2) co_await emitter->close();
    }
    co_return count;
  }());
  EXPECT_GE(received, kSources * kEvents / 2);
  EXPECT_LE(received, kSources * kEvents);
  EXPECT_TRUE(emitter->closed());
}

}  // namespace
}  // namespace tavren_core
