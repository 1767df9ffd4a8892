#include "scripted_model_server/event_stream.hpp"

#include "host/generator.hpp"

namespace scripted_model_server {

net::ServerResponse event_stream(std::vector<std::string> data) {
  return net::ServerResponse::sse(
      host::make_generator<net::SseEvent>([data = std::move(data)](host::Yield<net::SseEvent> yield) -> host::Task<> {
        for (const auto& piece : data) {
          net::SseEvent event;
          event.data = piece;
          co_await yield(std::move(event));
        }
      }));
}

}  // namespace scripted_model_server
