// The table tool: texts, the cells chosen by column words, markdown and CSV, and its artifact.
#include <gtest/gtest.h>

#include <regex>

#include "examples/tools/artifact_test_support.hpp"
#include "examples/tools/table_generator_tool.hpp"
#include "host/errors.hpp"
#include "host/warnings.hpp"

namespace tavren_agents::examples::tools {
namespace {

using host::Json;
using host::JsonObject;

TEST(TableGeneratorTool, DefaultsGiveFiveRowsAndACsvArtifact) {
  TableGeneratorTool tool;
  host::WarningCapture warnings;  // the response helper is deprecated
  const JsonObject response = tool.invoke(JsonObject{}).value().as_object();
  const std::string result(response.at("result").as_string());
  EXPECT_EQ(result.rfind("I have generated a 5-row table with columns: Name, Age, City.\n\n"
                         "| Name | Age | City |\n| --- | --- | --- |\n| ",
                         0),
            0u);
  // Two line ends follow the sentence, one separates the header from the dashes, and each of the
  // five rows is preceded by one: 8 in all.
  EXPECT_EQ(std::count(result.begin(), result.end(), '\n'), 2 + 1 + 5);
  const JsonObject& artifact = testing::only_artifact(response);
  EXPECT_EQ(artifact.at("name"), "sample_data.csv");
  EXPECT_EQ(artifact.at("mime_type"), "text/csv");
  EXPECT_EQ(artifact.at("description"), "Generated table with 5 rows and 3 columns");
  const std::string csv = testing::artifact_body(artifact);
  EXPECT_EQ(csv.rfind("Name,Age,City\r\n", 0), 0u);
  // One line end for the header record and one for each of the five rows; unlike the markdown, the
  // CSV ends with a line break.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 6);
  // The age part spells out 20 to 65: 2x, 30 to 59, then 60 to 65. The city part allows a space
  // for "New York".
  EXPECT_TRUE(std::regex_search(csv, std::regex("\r\n[A-Z][a-z]+,(2\\d|[3-5]\\d|6[0-5]),[A-Za-z ]+\r\n")));
}

TEST(TableGeneratorTool, ColumnWordsDecideTheCellsInOrder) {
  struct Case {
    std::string column, pattern;
  };
  // Each name is picked for the word hidden in it or for its case. "Average Score" must give an
  // age because "age" is tested before "score", and "E-mail" must miss "email" because of the
  // hyphen. Reordering the tests in sample_cell breaks this table.
  const std::vector<Case> cases = {
      {"Username", "Alice|Bob|Charlie|Diana|Eve|Frank|Grace|Henry"},
      {"Average Score", "(2\\d|[3-5]\\d|6[0-5])"},
      {"Capacity", "New York|London|Tokyo|Paris|Sydney|Berlin|Toronto|Mumbai"},
      {"Work Email", "user3@[a-z]+\\.com"},
      {"E-mail", "Value3"},
      {"RATING", "\\d{1,3}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    const auto table = TableGeneratorTool::_generate_sample_data(3, {c.column});
    ASSERT_EQ(table.size(), 3u);
    // The third row is checked, so the patterns that carry a row number expect 3.
    EXPECT_TRUE(std::regex_match(table[2][0], std::regex(c.pattern))) << table[2][0];
  }
  // Both columns match "email", one with a capital and a suffix; sharing the row number gives both
  // cells of the second row the prefix "user2@".
  const auto two_mails = TableGeneratorTool::_generate_sample_data(2, {"email", "Email 2"});
  EXPECT_EQ(two_mails[1][0].substr(0, 6), "user2@");
  EXPECT_EQ(two_mails[1][1].substr(0, 6), "user2@");
}

TEST(TableGeneratorTool, RenderingsQuoteOnlyInTheCsvAndHandleEmptyTables) {
  // The cells hold a comma, quotes, nothing and a space, so one table covers both fields that need
  // CSV quoting and fields that must stay bare.
  const TableGeneratorTool::Table data = {{"a,b", "say \"hi\""}, {"", "New York"}};
  const std::vector<std::string> columns = {"x,y", "z"};
  EXPECT_EQ(TableGeneratorTool::_create_csv_data(data, columns),
            "\"x,y\",z\r\n\"a,b\",\"say \"\"hi\"\"\"\r\n,New York\r\n");
  EXPECT_EQ(TableGeneratorTool::_create_markdown_table(data, columns),
            "| x,y | z |\n| --- | --- |\n| a,b | say \"hi\" |\n|  | New York |");
  // A lone empty field is written as a pair of quotes, in the header and the row alike; the empty
  // field in the table above stays bare because a comma follows it.
  EXPECT_EQ(TableGeneratorTool::_create_csv_data({{""}}, {""}), "\"\"\r\n\"\"\r\n");
  // One row with no fields under a header with none: each record is only its line end, not a pair
  // of quotes.
  EXPECT_EQ(TableGeneratorTool::_create_csv_data({{}}, {}), "\r\n\r\n");
  EXPECT_EQ(TableGeneratorTool::_create_markdown_table({}, columns), "| No data |\n|---------|");

  host::WarningCapture warnings;
  TableGeneratorTool tool;
  // Calling generate directly allows 0 rows, which the schema refuses on invoke.
  const JsonObject none = tool.generate(0, std::vector<std::string>{"Name"}, "t.csv");
  EXPECT_EQ(none.at("result"), "I have generated a 0-row table with columns: Name.\n\n| No data |\n|---------|");
  EXPECT_EQ(testing::only_artifact(none).at("name"), "t.csv.csv");
  // The markdown falls back to "No data", but the CSV keeps its header line.
  EXPECT_EQ(testing::artifact_body(testing::only_artifact(none)), "Name\r\n");
  const JsonObject empty_columns = tool.generate(2, std::vector<std::string>{});
  // The empty list is not replaced by the default columns. The four bare lines are the header, the
  // dashes and two rows.
  EXPECT_EQ(empty_columns.at("result"), "I have generated a 2-row table with columns: .\n\n|  |\n|  |\n|  |\n|  |");
  EXPECT_EQ(testing::only_artifact(empty_columns).at("description"), "Generated table with 2 rows and 0 columns");
}

TEST(TableGeneratorTool, SchemaBoundsTheRowCount) {
  TableGeneratorTool tool;
  host::WarningCapture warnings;
  // 100 is the highest count allowed; 0 and 101 lie just outside the range on either side.
  EXPECT_NO_THROW(tool.invoke(JsonObject{{"rows", 100}}));
  EXPECT_THROW(tool.invoke(JsonObject{{"rows", 0}}), host::ValidationError);
  EXPECT_THROW(tool.invoke(JsonObject{{"rows", 101}}), host::ValidationError);
  // A single string is not taken as a list of one column.
  EXPECT_THROW(tool.invoke(JsonObject{{"columns", "Name"}}), host::ValidationError);
}

}  // namespace
}  // namespace tavren_agents::examples::tools
