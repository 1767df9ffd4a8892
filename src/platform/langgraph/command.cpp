#include "platform/langgraph/command.hpp"

namespace langgraph {

host::JsonObject Command::to_json() const {
  host::JsonObject out;
  out["update"] = update;
  out["goto"] = goto_ ? host::Json(*goto_) : host::Json(nullptr);
  out["resume"] = resume ? *resume : host::Json(nullptr);
  return out;
}

}  // namespace langgraph
