// A loader of ".env" files: finds the nearest one from a directory upward and reads its variable
// assignments into the process environment.
//
// Accepted syntax, one assignment per line: KEY=VALUE, optionally preceded by "export ". Blank
// lines and lines starting with "#" are skipped, as are lines without "=" or with an empty or
// non-identifier key. Values are trimmed; a value in single quotes is taken literally, one in
// double quotes understands \n, \t, \", \\ and may span lines; an unquoted value ends at " #".
// No expansion of references to other variables.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavren_agents::utils {

class DotenvLoader {
 public:
  virtual ~DotenvLoader() = default;
  // The nearest ".env" in `start` or one of its parents, or an empty path.
  virtual std::filesystem::path find_dotenv(const std::filesystem::path& start) const;
  // Sets the file's variables; with `override` false, variables already set keep their values.
  // An empty path loads nothing. host::OSError when the file cannot be read.
  virtual void load_dotenv(const std::filesystem::path& path, bool override) const;
};

// The assignments of a ".env" text, in order.
std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text);

// The loader load_local_env uses (null when none is available), and its replacement (for tests);
// returns the previous one.
std::shared_ptr<const DotenvLoader> dotenv_loader();
std::shared_ptr<const DotenvLoader> set_dotenv_loader(std::shared_ptr<const DotenvLoader> loader);

}  // namespace tavren_agents::utils
