// Reads the nearest ".env" file (from the working directory upward) into the process environment.
// For example programs; the library itself never calls it.
#pragma once

namespace tavren_agents::utils {

// With `override`, the file's values replace variables already set. Ordinary failures are logged
// as a warning ("Could not load .env file: ..."), never raised.
void load_local_env(bool override = true);

}  // namespace tavren_agents::utils
