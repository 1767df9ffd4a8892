/*
 * Fills a table with random sample cells and renders it twice from the same data: as markdown
 * inside the answer text and as CSV in a file artifact. A tool call enters at _run, which unpacks
 * the arguments for generate; generate makes the cells once and hands them to both renderers, so
 * the two forms agree. The row limits and the list type of `columns` are in the schema and are
 * checked on invoke, so a direct call to generate is not held to them. The object keeps no state
 * of its own between calls.
 */
#include "examples/tools/table_generator_tool.hpp"

#include <array>

#include <fmt/format.h>

#include "examples/tools/input_schema.hpp"
#include "examples/tools/random_source.hpp"
#include "host/unicode.hpp"
#include "tavren_agents/a2a/types.hpp"
#include "tavren_agents/utils/artifact_helpers.hpp"

namespace tavren_agents::examples::tools {

namespace {

constexpr std::array<std::string_view, 8> kFirstNames = {"Alice", "Bob", "Charlie", "Diana",
                                                         "Eve",   "Frank", "Grace", "Henry"};
constexpr std::array<std::string_view, 8> kCities = {"New York", "London", "Tokyo",   "Paris",
                                                     "Sydney",   "Berlin", "Toronto", "Mumbai"};
constexpr std::array<std::string_view, 4> kMailDomains = {"gmail.com", "yahoo.com", "outlook.com", "company.com"};

// The upper bound is N - 1 because randint includes both ends. The list must not be empty: with N
// = 0 the unsigned subtraction would wrap round.
template <std::size_t N>
std::string pick(const std::array<std::string_view, N>& values) {
  return std::string(values[static_cast<std::size_t>(random_source::randint(0, N - 1))]);
}

// Matches words anywhere in the lower-cased column name, and the first match wins, so the order of
// the tests is part of the behaviour. "Average Score" contains "age" and gets 20 to 65, not a
// score; "Capacity" contains "city"; "Username" gets a first name. "E-mail" does not contain
// "email" and falls through to "Value" plus the row number.
std::string sample_cell(const std::string& column, std::int64_t row_number) {
  const std::string name = host::to_lower(column);
  const auto has = [&](std::string_view word) { return name.find(word) != std::string::npos; };
  if (has("name")) return pick(kFirstNames);
  if (has("age")) return std::to_string(random_source::randint(20, 65));
  if (has("city")) return pick(kCities);
  if (has("email")) return "user" + std::to_string(row_number) + "@" + pick(kMailDomains);
  if (has("score") || has("rating")) return std::to_string(random_source::randint(1, 100));
  return "Value" + std::to_string(row_number);
}

std::string markdown_line(const std::vector<std::string>& cells) {
  // With no cells the join is empty and the line becomes "|  |", with two spaces.
  return "| " + fmt::format("{}", fmt::join(cells, " | ")) + " |";
}

std::string csv_field(const std::string& field) {
  // Only a comma, a quote or a line break forces quoting, so an empty field or one with spaces
  // stays bare.
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) {
    // A quote inside the field is doubled so that it does not end the field early: say "hi"
    // becomes "say ""hi""".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string csv_record(const std::vector<std::string>& fields) {
  // A record of one empty field must not read back as an empty line.
  if (fields.size() == 1 && fields[0].empty()) return "\"\"\r\n";
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The comma goes before every field but the first, so two empty fields give "," and a record
    // without fields gives just the line end.
    if (i > 0) line += ',';
    line += csv_field(fields[i]);
  }
  return line + "\r\n";
}

const std::vector<std::string>& default_columns() {
  static const std::vector<std::string> columns = {"Name", "Age", "City"};
  return columns;
}

}  // namespace

host::JsonObject table_generator_input_schema() {
  host::JsonArray columns;
  for (const std::string& column : default_columns()) columns.emplace_back(column);
  // Each field has a default, so the tool can be invoked with no arguments at all. The 1 to 100
  // limit on `rows` takes effect there, not in generate.
  return record_schema("TableGeneratorInput", "Input schema for table generator tool.",
                       {{"rows", integer_type(1, 100), "Number of rows to generate", host::Json(5)},
                        {"columns", string_list_type(), "Column names for the table", host::Json(std::move(columns))},
                        {"table_name", string_type(), "Name for the generated table", host::Json("sample_data")}});
}

TableGeneratorTool::TableGeneratorTool()
    : BaseTool("table_generator", "Generate sample data tables with specified columns and rows",
               table_generator_input_schema()) {}

TableGeneratorTool::Table TableGeneratorTool::_generate_sample_data(std::int64_t rows,
                                                                    const std::vector<std::string>& columns) {
  Table table;
  for (std::int64_t i = 0; i < rows; ++i) {
    std::vector<std::string> row;
    // Row numbers start at 1 and are shared by the whole row, so two email columns in the second
    // row both begin with "user2@".
    for (const std::string& column : columns) row.push_back(sample_cell(column, i + 1));
    table.push_back(std::move(row));
  }
  return table;
}

std::string TableGeneratorTool::_create_markdown_table(const Table& data, const std::vector<std::string>& columns) {
  // Without rows the column names are dropped and a fixed placeholder table is returned; the CSV
  // still carries its header record in that case.
  if (data.empty()) return "| No data |\n|---------|";
  // The separator needs one "---" per column, or markdown readers would not take the lines as a
  // table.
  std::string text = markdown_line(columns) + "\n" + markdown_line(std::vector<std::string>(columns.size(), "---"));
  for (const auto& row : data) text += "\n" + markdown_line(row);
  return text;
}

std::string TableGeneratorTool::_create_csv_data(const Table& data, const std::vector<std::string>& columns) {
  std::string csv = csv_record(columns);
  for (const auto& row : data) csv += csv_record(row);
  return csv;
}

host::JsonObject TableGeneratorTool::generate(std::int64_t rows, std::optional<std::vector<std::string>> columns,
                                              const std::string& table_name) const {
  // Only an absent list selects the default columns. A list that is present but empty is kept,
  // giving a table with rows but no cells.
  const std::vector<std::string> names = columns ? std::move(*columns) : default_columns();
  const Table data = _generate_sample_data(rows, names);
  const std::string result = fmt::format("I have generated a {}-row table with columns: {}.\n\n{}", rows,
                                         fmt::join(names, ", "), _create_markdown_table(data, names));
  const std::string description = fmt::format("Generated table with {} rows and {} columns", rows, names.size());
  // ".csv" is appended whatever the name holds, so "t.csv" becomes "t.csv.csv".
  return utils::create_artifact_response(result, tavren_core::Bytes{_create_csv_data(data, names)},
                                         table_name + ".csv", description, a2a::MimeType::TEXT_CSV);
}

langchain_core::ToolOutput TableGeneratorTool::_run(host::JsonObject args, const langchain_core::ToolRunContext&) {
  std::vector<std::string> columns;
  // The three at() calls rely on invoke having checked the types and filled in the defaults first.
  for (const host::Json& column : args.at("columns").as_array()) columns.emplace_back(column.as_string());
  return host::Json(generate(args.at("rows").to_number<std::int64_t>(), std::move(columns),
                             std::string(args.at("table_name").as_string())));
}

}  // namespace tavren_agents::examples::tools
