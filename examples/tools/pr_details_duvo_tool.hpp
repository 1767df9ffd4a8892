// The example pull-request tool: the details of chosen pull requests of one GitHub repository,
// fetched through the connector platform (one "get_pull" request per number, after the base's
// availability probe). The body texts are dropped from each record; every other key comes back
// as the platform sent it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavren_agents/tools/base_duvo_tools.hpp"

namespace tavren_agents::examples::tools {

// The owner taken when the repository names none: the DEFAULT_REPOSITORY_OWNER environment
// variable, else "tavren".
const std::string& DEFAULT_REPOSITORY_OWNER();

// GitHubPRDetailsSchema: `repository`, `pr_numbers` (at least one integer).
host::JsonObject github_pr_details_schema();

// Tool for retrieving details of specific pull requests.
class GitHubPRDetailsTool : public tavren_agents::tools::BaseDuvoTool {
 public:
  GitHubPRDetailsTool();
  explicit GitHubPRDetailsTool(tavren_agents::tools::DuvoToolSettings settings);

  std::string_view class_name() const noexcept override { return "GitHubPRDetailsTool"; }

  // {"output": [records in the order of pr_numbers]}.
  host::Json _get_data_duvo(const tavren_agents::tools::ToolArguments& arguments) override;
  // Removes "body", "body_html" and "body_text" from each record of the "output" list.
  host::Json _format_response(host::Json data) override;

  // Zero or one record; a failure is logged (with its trace) and gives none.
  host::JsonArray _process_pr_number(std::int64_t pr_number, const std::string& owner, const std::string& repo);
  // "owner/name" -> (owner, name); a name alone -> (DEFAULT_REPOSITORY_OWNER, name);
  // host::ValueError for more than one "/".
  static std::pair<std::string, std::string> _resolve_repository(std::string_view repository);
};

// The tool as an agent needs it: built through make_duvo_tool, so that it holds its connector
// (host::ValueError here when the platform's address or key is missing). The default settings
// are DUVO_API_BASE_URL and DUVO_API_KEY; the availability probe lists the projects of
// DEFAULT_REPOSITORY_OWNER unless the settings name another organisation.
std::shared_ptr<GitHubPRDetailsTool> make_github_pr_details_tool(
    tavren_agents::tools::DuvoToolSettings settings = tavren_agents::tools::DuvoToolSettings{});

}  // namespace tavren_agents::examples::tools
