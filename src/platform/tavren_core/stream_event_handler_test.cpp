#include "platform/tavren_core/stream_event_handler.hpp"

#include <gtest/gtest.h>

#include "host/json.hpp"
#include "host/task.hpp"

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

}  // namespace
}  // namespace tavren_core
