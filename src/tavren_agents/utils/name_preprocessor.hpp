// The provider name rules: GoogleNamePreprocessor, OpenAINamePreprocessor, BaseNamePreprocessor
// and the facade NamePreprocessor, in namespace tavren_agents::utils::name_preprocessor.
#pragma once

// clang-format off: the order in which the unit exports them.
#include "tavren_agents/utils/name_preprocessor/google_name_preprocessor.hpp"
#include "tavren_agents/utils/name_preprocessor/openai_name_preprocessor.hpp"
#include "tavren_agents/utils/name_preprocessor/base_name_preprocessor.hpp"
#include "tavren_agents/utils/name_preprocessor/name_preprocessor.hpp"
// clang-format on
