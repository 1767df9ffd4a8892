// How the example clients describe the artifacts (files) that come back from a remote agent: name,
// MIME type and a preview of the content. Each function answers the lines it would print; a
// failure to decode one artifact is reported in its lines and never raised.
#pragma once

#include <string>
#include <vector>

#include "host/json.hpp"

namespace tavren_agents::examples::frame {

// The artifact clients: "Name: ", "Type: " and, with file data, one preview line (the first 200
// characters of a CSV text followed by "...", the decoded size of an image, or a fixed note).
std::vector<std::string> artifact_preview_lines(const host::JsonObject& artifact);

// The hierarchy client: name, type and description indented by two blanks, then up to three
// non-blank lines of a CSV text with the count of the rest, an image's size and format, or the
// length of the base64 text of any other file; always ending with an empty line.
std::vector<std::string> artifact_info_lines(const host::JsonObject& artifact);

}  // namespace tavren_agents::examples::frame
