// Tools of one platform app, made from the platform's own description of them: each tool is data
// (name, description, argument schema, endpoint) and running it calls that endpoint through the
// HTTP interface of connector.hpp. No code ever comes from the platform.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/duvo_connectors/connector.hpp"
#include "platform/langchain_core/base_tool.hpp"

namespace duvo_connectors {

// One platform endpoint as a tool; its arguments are the endpoint's input and its output the
// platform's answer ({"0", "data", "meta"}).
class DuvoEndpointTool : public langchain_core::BaseTool {
 public:
  static constexpr int MAX_ATTEMPTS = 3;

  DuvoEndpointTool(DuvoConnector connector, std::string app_name, std::string endpoint, std::string name,
                   std::string description, std::optional<host::JsonObject> args_schema);

  std::string_view class_name() const noexcept override { return "DuvoEndpointTool"; }
  const std::string& app_name() const noexcept { return app_name_; }
  const std::string& endpoint() const noexcept { return endpoint_; }

 protected:
  langchain_core::ToolOutput _run(host::JsonObject args, const langchain_core::ToolRunContext& context) override;
  host::Task<langchain_core::ToolOutput> _arun(host::JsonObject args, langchain_core::ToolRunContext context) override;

 private:
  DuvoConnector connector_;
  std::string app_name_;
  std::string endpoint_;
};

class DUVOConnectorToolGenerator {
 public:
  // host::ValueError as DuvoConnector's construction gives it.
  DUVOConnectorToolGenerator(std::string api_base_url, std::string api_key, std::string app_name);
  DUVOConnectorToolGenerator(std::string api_base_url, std::string api_key, std::string app_name,
                             ConnectorOptions options);

  const std::string& app_name() const noexcept { return app_name_; }

  // Asks the platform for the app's tool descriptions and makes one tool of each. DuvoApiError
  // when the listing fails or a description lacks a name or has a malformed field.
  host::Task<std::vector<langchain_core::ToolPtr>> agenerate_tools() const;
  std::vector<langchain_core::ToolPtr> generate_tools() const;

 private:
  DuvoConnector connector_;
  std::string app_name_;
};

}  // namespace duvo_connectors
