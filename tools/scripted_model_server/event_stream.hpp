// A text/event-stream response of pieces known in advance, one event each.
#pragma once

#include <string>
#include <vector>

#include "net/http_server.hpp"

namespace scripted_model_server {

net::ServerResponse event_stream(std::vector<std::string> data);

}  // namespace scripted_model_server
