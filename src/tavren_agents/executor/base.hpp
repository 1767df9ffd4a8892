// The shape of an agent executor: inputs in, a map with the run's result out, blocking or
// asynchronous. Both operations must be implemented by a subclass; the bodies here only refuse.
#pragma once

#include "host/json.hpp"
#include "host/task.hpp"

namespace tavren_agents::executor {

class BaseExecutor {
 public:
  virtual ~BaseExecutor() = default;

  // `options` customise the run (their meaning is the executor's).
  virtual host::JsonObject invoke(host::JsonObject inputs, host::JsonObject options) = 0;
  virtual host::Task<host::JsonObject> ainvoke(host::JsonObject inputs, host::JsonObject options) = 0;
};

}  // namespace tavren_agents::executor
