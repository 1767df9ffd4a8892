/*
 * Fetches the chosen pull requests one at a time and trims their body texts. _get_data_duvo splits
 * the repository into owner and name once, then calls _process_pr_number for each number and joins
 * the records under "output"; _format_response edits a map of that shape. A malformed repository
 * ends the run with an exception, while a failed request costs only its own record.
 */
#include "examples/tools/pr_details_duvo_tool.hpp"

#include <cstdlib>

#include "examples/tools/input_schema.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/pyformat.hpp"
#include "tavren_agents/tools/constants.hpp"

namespace tavren_agents::examples::tools {

namespace {

host::Logger& pr_details_duvo_tool_logger() {
  static host::Logger& instance = host::get_logger("tavren_agents.examples.tools.pr_details_duvo_tool");
  return instance;
}

// Call this inside a catch block: outside one, std::current_exception() is null and there is no
// trace to log.
host::LogOptions with_trace() {
  host::LogOptions options;
  options.exc_info = std::current_exception();
  return options;
}

}  // namespace

const std::string& DEFAULT_REPOSITORY_OWNER() {
  // Read once, on the first call; a later change of the environment variable is not seen. A
  // variable set to empty text counts as unset.
  static const std::string owner = [] {
    const char* value = std::getenv("DEFAULT_REPOSITORY_OWNER");
    return std::string(value && *value ? value : "tavren");
  }();
  return owner;
}

host::JsonObject github_pr_details_schema() {
  host::JsonObject numbers{{"items", {{"type", "integer"}}}, {"minItems", 1}, {"type", "array"}};
  return record_schema("GitHubPRDetailsSchema", "Schema for retrieving details of specific GitHub Pull Requests.",
                       {{"repository", string_type(), "Repository in 'owner/name' format (e.g., 'owner/repo')", {}},
                        {"pr_numbers", numbers, "List of specific pull request numbers to retrieve", {}}});
}

GitHubPRDetailsTool::GitHubPRDetailsTool() : GitHubPRDetailsTool(tavren_agents::tools::DuvoToolSettings{}) {}

GitHubPRDetailsTool::GitHubPRDetailsTool(tavren_agents::tools::DuvoToolSettings settings)
    : BaseDuvoTool(std::move(settings)) {
  name = "github_prs_details";
  description = "Retrieve detailed information about specific GitHub pull requests.";
  args_schema = github_pr_details_schema();
}

std::shared_ptr<GitHubPRDetailsTool> make_github_pr_details_tool(tavren_agents::tools::DuvoToolSettings settings) {
  // Every run starts with the availability probe, which needs an organisation to list the
  // projects of: the owner the tool falls back to for repositories, unless one is given.
  if (!settings.probe_organization) settings.probe_organization = DEFAULT_REPOSITORY_OWNER();
  return tavren_agents::tools::make_duvo_tool<GitHubPRDetailsTool>(std::move(settings));
}

std::pair<std::string, std::string> GitHubPRDetailsTool::_resolve_repository(std::string_view repository) {
  // For "octo/widgets" the slash is at 4, so the owner is characters 0 to 3 and the name starts at
  // 5. Empty halves are kept: "/widgets" gives an empty owner, not the default one.
  const auto slash = repository.find('/');
  if (slash == std::string_view::npos) return {DEFAULT_REPOSITORY_OWNER(), std::string(repository)};
  if (repository.find('/', slash + 1) != std::string_view::npos)
    throw host::ValueError("too many values to unpack (expected 2): repository must be 'owner/name', got '" +
                           std::string(repository) + "'");
  return {std::string(repository.substr(0, slash)), std::string(repository.substr(slash + 1))};
}

host::JsonArray GitHubPRDetailsTool::_process_pr_number(std::int64_t pr_number, const std::string& owner,
                                                        const std::string& repo) {
  try {
    // The handler below catches this too, so a missing connector is logged and gives no record
    // instead of reaching the caller.
    if (!_duvo_connector) throw host::RuntimeError("no connector");
    host::JsonObject input{{"owner", owner}, {"repo", repo}, {"pull_number", pr_number}};
    const host::JsonObject response =
        _duvo_connector->execute_endpoint(tavren_agents::tools::value(tavren_agents::tools::Action::GITHUB),
                                          tavren_agents::tools::value(tavren_agents::tools::GitHubEndpoint::GET_PULL),
                                          input, 3);
    const host::Json* data = response.if_contains("data");
    // An answer without data, or with a falsy value such as an empty map, counts as no record and
    // is not logged.
    if (data == nullptr || !host::truthy(*data)) return {};
    return host::JsonArray{*data};
  } catch (const std::exception& error) {
    pr_details_duvo_tool_logger().error(with_trace(), "Error retrieving PR #{} from {}/{}: {}", pr_number, owner, repo, error.what());
    return {};
  }
}

host::Json GitHubPRDetailsTool::_get_data_duvo(const tavren_agents::tools::ToolArguments& arguments) {
  const host::Json* numbers = arguments.kwargs.if_contains("pr_numbers");
  const host::Json* repository = arguments.kwargs.if_contains("repository");
  // Resolved before the loop and outside the try in _process_pr_number, so a malformed repository
  // throws before any pull request is asked for. Without a repository argument the name is empty
  // and the owner is the default.
  const auto [owner, repo] = _resolve_repository(repository ? host::as_string_view(*repository) : "");
  host::JsonArray records;
  if (numbers != nullptr && numbers->is_array()) {
    // Repeated numbers are fetched again: 7, 404, 0, 7, with 404 failing and 0 empty, gives the
    // record of 7 twice.
    for (const host::Json& number : numbers->get_array())
      for (host::Json& record : _process_pr_number(number.to_number<std::int64_t>(), owner, repo))
        records.push_back(std::move(record));
  }
  return host::JsonObject{{"output", std::move(records)}};
}

host::Json GitHubPRDetailsTool::_format_response(host::Json data) {
  host::JsonObject* object = data.if_object();
  if (object == nullptr) return data;
  host::Json* output = object->if_contains("output");
  // An output that is not a list, such as a message text, passes through unchanged.
  if (output == nullptr || !output->is_array()) return data;
  for (host::Json& record : output->get_array()) {
    if (host::JsonObject* fields = record.if_object()) {
      fields->erase("body");
      fields->erase("body_html");
      fields->erase("body_text");
    }
  }
  return data;
}

}  // namespace tavren_agents::examples::tools
