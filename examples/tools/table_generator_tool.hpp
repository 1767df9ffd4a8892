// The example table tool: a table of random sample values chosen by the words in each column's
// name, answered as a short text with the table in markdown for the model and the same table as
// a CSV file artifact for the user.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/langchain_core/base_tool.hpp"

namespace tavren_agents::examples::tools {

// TableGeneratorInput: `rows` (1..100, default 5), `columns` (default Name, Age, City),
// `table_name` (default "sample_data").
host::JsonObject table_generator_input_schema();

class TableGeneratorTool : public langchain_core::BaseTool {
 public:
  using Table = std::vector<std::vector<std::string>>;

  TableGeneratorTool();

  std::string_view class_name() const noexcept override { return "TableGeneratorTool"; }

  // {"result": text ending in the markdown table, "artifacts": [the CSV file "<table_name>.csv"]}.
  // No columns: Name, Age, City. A row count of 0 or less gives a table without rows.
  host::JsonObject generate(std::int64_t rows = 5, std::optional<std::vector<std::string>> columns = std::nullopt,
                            const std::string& table_name = "sample_data") const;

  static Table _generate_sample_data(std::int64_t rows, const std::vector<std::string>& columns);
  static std::string _create_markdown_table(const Table& data, const std::vector<std::string>& columns);
  // RFC 4180 as a standard CSV writer writes it: CRLF after every record, quotes only where needed.
  static std::string _create_csv_data(const Table& data, const std::vector<std::string>& columns);

 protected:
  langchain_core::ToolOutput _run(host::JsonObject args, const langchain_core::ToolRunContext& context) override;
};

}  // namespace tavren_agents::examples::tools
