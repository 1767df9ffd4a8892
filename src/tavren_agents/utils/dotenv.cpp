#include "tavren_agents/utils/dotenv.hpp"

#include "host/errors.hpp"
#include "host/unicode.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tavren_agents::utils {
namespace {

bool is_identifier(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
  return true;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Reads a double-quoted value starting after the opening quote; returns the position after the
// closing quote, or npos when it never closes.
std::size_t read_double_quoted(const std::string& text, std::size_t pos, std::string& value) {
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"') return pos + 1;
    if (c == '\\' && pos + 1 < text.size()) {
      const char next = text[++pos];
      value += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
      continue;
    }
    value += c;
  }
  return std::string::npos;
}

std::mutex& loader_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<const DotenvLoader>& current_loader() {
  static std::shared_ptr<const DotenvLoader> loader = std::make_shared<DotenvLoader>();
  return loader;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> assignments;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line = trim(std::string_view(text).substr(pos, end - pos));
    std::size_t next = end + 1;
    if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
    const auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string_view::npos) {
      pos = next;
      continue;
    }
    const std::string key(trim(line.substr(0, equals)));
    std::string_view raw = trim(line.substr(equals + 1));
    std::string value;
    if (!raw.empty() && raw[0] == '"') {
      // The value may run over several lines: read from the text itself.
      const std::size_t start = static_cast<std::size_t>(raw.data() - text.data()) + 1;
      const std::size_t closed = read_double_quoted(text, start, value);
      if (closed == std::string::npos) break;
      next = text.find('\n', closed);
      next = next == std::string::npos ? text.size() : next + 1;
    } else if (!raw.empty() && raw[0] == '\'' && raw.find('\'', 1) != std::string_view::npos) {
      value = std::string(raw.substr(1, raw.find('\'', 1) - 1));
    } else {
      const auto comment = raw.find(" #");
      value = std::string(trim(raw.substr(0, comment)));
    }
    if (is_identifier(key)) assignments.emplace_back(key, std::move(value));
    pos = next;
  }
  return assignments;
}

std::filesystem::path DotenvLoader::find_dotenv(const std::filesystem::path& start) const {
  std::filesystem::path dir = std::filesystem::absolute(start);
  while (true) {
    const auto candidate = dir / ".env";
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return {};
    dir = dir.parent_path();
  }
}

void DotenvLoader::load_dotenv(const std::filesystem::path& path, bool override) const {
  if (path.empty()) return;
  std::ifstream file(path, std::ios::binary);
  if (!file) throw host::OSError("cannot read " + path.string());
  std::ostringstream text;
  text << file.rdbuf();
  for (const auto& [key, value] : parse_dotenv(text.str())) ::setenv(key.c_str(), value.c_str(), override ? 1 : 0);
}

std::shared_ptr<const DotenvLoader> dotenv_loader() {
  std::lock_guard guard(loader_lock());
  return current_loader();
}

std::shared_ptr<const DotenvLoader> set_dotenv_loader(std::shared_ptr<const DotenvLoader> loader) {
  std::lock_guard guard(loader_lock());
  std::swap(current_loader(), loader);
  return loader;
}

}  // namespace tavren_agents::utils
