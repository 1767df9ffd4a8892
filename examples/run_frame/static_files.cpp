/*
 * Answers a GET below a mount with the content of one file, read whole into memory on each
 * request. A path is checked twice: first as text, then by the place it leads to once links are
 * resolved. Every refusal is the same 404, so the response does not tell a missing file from one
 * outside the folder.
 */
#include "examples/run_frame/static_files.hpp"

#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace tavren_agents::examples::run_frame {

namespace {

net::ServerResponse not_found() { return net::ServerResponse::json(host::JsonObject{{"detail", "Not Found"}}, 404); }

// Every piece must name an entry: nothing that climbs, stays put or cuts the name short.
bool plain_relative_path(std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    // "css/a.txt" gives "css" and "a.txt". "/etc" begins with an empty piece and "css/" ends with
    // one, so both are refused.
    const std::string_view piece = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// `inner` lies inside `outer` (both canonical).
bool contained(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  // Compares whole path components, not characters: "/srv/static2/x" is not inside "/srv/static",
  // though the text begins alike.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *o != *i) return false;
  // Equal paths leave nothing over in `inner`, so the folder itself does not count as inside.
  return i != inner.end();
}

std::string content_type(const std::filesystem::path& file) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".png", "image/png"}, {".jpg", "image/jpeg"},
      {".svg", "image/svg+xml"}, {".ico", "image/x-icon"}};
  // The comparison is exact, so "A.PNG" is served as application/octet-stream.
  const std::string extension = file.extension().string();
  for (const auto& [suffix, type] : types)
    if (extension == suffix) return type;
  return "application/octet-stream";
}

}  // namespace

net::ServerResponse static_file_response(const std::filesystem::path& root, std::string_view relative) {
  // Must come before the join below: joining an absolute path would drop `base` altogether.
  if (!plain_relative_path(relative)) return not_found();
  std::error_code error;
  const std::filesystem::path base = std::filesystem::canonical(root, error);
  if (error) return not_found();
  // Symbolic links are followed, and the place they lead to must still be inside the folder.
  const std::filesystem::path file = std::filesystem::canonical(base / std::filesystem::path(relative), error);
  // canonical reports a missing file through `error`, and containment is judged on the resolved
  // path, not the requested one.
  if (error || !contained(base, file) || !std::filesystem::is_regular_file(file, error)) return not_found();
  std::ifstream in(file, std::ios::binary);
  if (!in) return not_found();
  std::ostringstream content;
  content << in.rdbuf();
  return net::ServerResponse::text(content.str(), 200, content_type(file));
}

net::Route static_files_route(const std::string& mount, std::filesystem::path root) {
  // The handler owns its copy of the folder path. The key it looks up in path_params has to match
  // the name in this pattern.
  return net::Route{"GET", mount + "/{path:path}",
                    [root = std::move(root)](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
                      co_return static_file_response(root, request.path_params.at("path"));
                    }};
}

}  // namespace tavren_agents::examples::run_frame
