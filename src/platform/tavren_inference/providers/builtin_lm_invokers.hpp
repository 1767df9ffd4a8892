// The factories of the providers that ship with the library, keyed by provider value; the invoker
// registry starts out with them.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/tavren_inference/lm_invoker_registry.hpp"

namespace tavren_inference::providers {

std::map<std::string, LMInvokerFactory, std::less<>> builtin_lm_invoker_factories();

}  // namespace tavren_inference::providers
