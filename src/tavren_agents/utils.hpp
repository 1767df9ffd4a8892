// The utilities package's names: LoggerManager, create_artifact_response, create_error_response,
// create_artifact_command, create_multiple_artifacts_command, create_text_artifact_response,
// validate_references, serialize_references_for_metadata and add_references_chunks
// (namespace tavren_agents::utils).
#pragma once

#include "tavren_agents/utils/artifact_helpers.hpp"
#include "tavren_agents/utils/logger_manager.hpp"
#include "tavren_agents/utils/reference_helper.hpp"
