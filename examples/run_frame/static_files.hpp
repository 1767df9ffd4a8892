// A static-files mount for the example web applications: "GET <mount>/<path>" answers the file at
// <path> inside one folder, its subfolders included, and nothing outside it. Read from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "net/http_server.hpp"

namespace tavren_agents::examples::run_frame {

// The file at `relative` (a request's decoded path below the mount) inside `root`, or a 404 with
// {"detail": "Not Found"}: for an empty segment, "." or "..", a NUL byte, an absolute path, a
// folder, a missing file, and a symbolic link whose target lies outside `root`.
net::ServerResponse static_file_response(const std::filesystem::path& root, std::string_view relative);

// The route of the mount: "GET <mount>/{path:path}" (`mount` as "/static").
net::Route static_files_route(const std::string& mount, std::filesystem::path root);

}  // namespace tavren_agents::examples::run_frame
