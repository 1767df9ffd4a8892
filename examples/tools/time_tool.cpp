/*
 * Formats the host's local time with a strftime pattern and offers the answer as a reference
 * chunk. _run takes the pattern from the arguments and passes it to format_current_time, which
 * removes the zone codes before formatting. Turning an output into chunks is a separate step that
 * works on the finished output and does not read the clock again.
 */
#include "examples/tools/time_tool.hpp"

#include "examples/tools/input_schema.hpp"
#include "host/pyformat.hpp"
#include "host/timefmt.hpp"

namespace tavren_agents::examples::tools {

namespace {

constexpr std::string_view kFormatCodes[] = {
    "%Y: Year with century (2024)",     "%m: Month as number (01-12)",
    "%d: Day of month (01-31)",         "%A: Full weekday name (Wednesday)",
    "%a: Short weekday name (Wed)",     "%H: Hour (00-23)",
    "%M: Minute (00-59)",               "%S: Second (00-59)",
    "%Z: Timezone name",                "%j: Day of year (001-366)",
    "%W: Week number (00-53, Monday first)", "%U: Week number (00-53, Sunday first)",
    "%c: Locale's date and time",       "%x: Locale's date",
    "%X: Locale's time",
};

std::string datetime_format_description() {
  const std::string indent(8, ' ');
  // The default pattern is written out here and in the constructor's description, so a change to
  // FORMAT_STRING must be made in both texts as well.
  std::string text = "\n" + indent + "Optional datetime format string. Default: '%m/%d/%y %H:%M:%S'\n\n";
  text += indent + "Common format codes:";
  for (std::string_view code : kFormatCodes) text += "\n" + indent + std::string(code);
  // The text ends with a line break and the indent, and the tests compare this layout to the
  // space.
  return text + "\n" + indent;
}

// A naive local time has no zone: its %z and %Z are empty.
std::string without_zone_codes(std::string_view format) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A percent sign is read together with the character after it. In "%%Z" the pair "%%" is
    // copied whole and the Z stays as plain text, where a simple search for "%Z" would cut it. A
    // lone percent sign at the end has no partner and is copied as it is.
    if (format[i] == '%' && i + 1 < format.size()) {
      const char code = format[i + 1];
      ++i;
      // Only the code is dropped and the text around it stays: "[%z]" becomes "[]".
      if (code == 'z' || code == 'Z') continue;
      out += '%';
      out += code;
      continue;
    }
    out += format[i];
  }
  return out;
}

}  // namespace

host::JsonObject time_tool_input_schema() {
  return record_schema("TimeToolInput", "Input schema for the TimeTool.",
                       {{"datetime_format", string_type(), datetime_format_description(), host::Json(FORMAT_STRING)}});
}

std::string format_current_time(std::string_view datetime_format) {
  const std::string format = without_zone_codes(datetime_format);
  // Catches both an empty pattern and one made only of zone codes, such as "%Z"; the answer is
  // then empty text.
  if (format.empty()) return {};
  return host::strftime(format, std::chrono::system_clock::now(), host::TimeZone::Local);
}

TimeTool::TimeTool()
    : BaseTool("time_tool",
               "\n    Useful for getting the current time in a specified format or the default format.\n"
               "    Default format: '%m/%d/%y %H:%M:%S' (e.g., '05/15/24 17:30:00')\n    ",
               time_tool_input_schema()) {
  // An inherited field, so it is assigned in the body; a constructor's initializer list cannot set
  // a base class member.
  save_output_history = true;
}

std::vector<tavren_core::Chunk> TimeTool::reference_chunks(std::string_view tool_output) const {
  // `name` is read on each call, so a tool renamed after construction tags its chunks with the new
  // name.
  return {tavren_core::Chunk(std::string(tool_output), host::JsonObject{{"tool_name", name}})};
}

std::any TimeTool::_format_agent_reference(const langchain_core::ToolOutput& output) {
  // String output is used as it stands; other JSON values are first turned into text by py_str.
  // The std::any then holds a std::vector<tavren_core::Chunk>, and a caller must cast to exactly
  // that type.
  const host::Json& value = output.value();
  const std::string text = value.is_string() ? std::string(value.as_string()) : host::py_str(value);
  return reference_chunks(text);
}

langchain_core::ToolOutput TimeTool::_run(host::JsonObject args, const langchain_core::ToolRunContext&) {
  const host::Json* format = args.if_contains("datetime_format");
  // A missing field falls back to the same default that the schema names. A field that is present
  // but empty is not missing: it gives empty text.
  return format_current_time(format ? host::as_string_view(*format) : FORMAT_STRING);
}

}  // namespace tavren_agents::examples::tools
