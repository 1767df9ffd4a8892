// The a2a package's names: ArtifactType, MimeType, get_mime_type_from_filename and
// get_extension_from_mime_type (namespace tavren_agents::a2a).
#pragma once

#include "tavren_agents/a2a/types.hpp"
