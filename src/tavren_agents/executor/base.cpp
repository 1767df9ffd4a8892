#include "tavren_agents/executor/base.hpp"

#include "host/errors.hpp"

namespace tavren_agents::executor {

host::JsonObject BaseExecutor::invoke(host::JsonObject, host::JsonObject) {
  throw host::NotImplementedError("Subclasses must implement invoke()");
}

host::Task<host::JsonObject> BaseExecutor::ainvoke(host::JsonObject, host::JsonObject) {
  throw host::NotImplementedError("Subclasses must implement ainvoke()");
  co_return host::JsonObject{};
}

}  // namespace tavren_agents::executor
