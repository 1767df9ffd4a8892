/*
 * Builds the JSON objects that describe an agent's progress: a kind, a status, a message under the
 * keys en and id, and a text about running tools or sub-agents. Status updates pick a builder by
 * exact content, and most results then take the caller's entries on top. Tool metadata goes the
 * other way: it starts from the caller's object and adds the text only if none is there. For that
 * text, names are read from the tool info, sorted into delegations and plain tools, turned into
 * readable words and put in a template. No state is kept between calls.
 */
#include "tavren_agents/utils/metadata_builders.hpp"

#include "host/unicode.hpp"

namespace tavren_agents::utils {
namespace {

// Treats a value that is not an object and an empty object alike, as null. The pointer refers into
// the argument, so it is valid only as long as that value lives.
const host::JsonObject* non_empty_map(const host::Json& value) {
  const auto* object = value.if_object();
  return object && !object->empty() ? object : nullptr;
}

// Entries of `over` win; new keys follow the built ones.
void lay_over(host::JsonObject& base, const host::Json& over) {
  // The overlay is shallow: a nested object such as the message is replaced whole, not merged key
  // by key.
  if (const auto* map = non_empty_map(over))
    for (const auto& member : *map) base[member.key()] = member.value();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty search text matches at every position without moving forward, so the loop below would
  // never end.
  if (from.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  // Searches the original text only, so a replacement that contains the search text is not
  // replaced again.
  for (std::size_t found; (found = text.find(from, pos)) != std::string::npos; pos = found + from.size()) {
    out.append(text, pos, found - pos);
    out += to;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Fills one placeholder; the value is copied as it is, braces and all.
std::string fill(std::string_view template_text, std::string_view placeholder, std::string_view value) {
  return replace_all(std::string(template_text), placeholder, value);
}

std::string join_formatted(const std::vector<std::string>& names, bool remove_delegate_prefix) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += _format_name(names[i], remove_delegate_prefix);
  }
  return joined;
}

// Passing 0 to rfind limits the match to the very start, so a prefix further inside the name does
// not count.
bool starts_with_prefix(const std::string& name) { return name.rfind(DELEGATE_PREFIX, 0) == 0; }

// These work on single bytes of UTF-8 text. Bytes of a multi-byte character fall outside the
// ranges, so no space is ever put inside such a character.
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Breaks "(?<=[a-z0-9])(?=[A-Z])", then, on that result, "(?<=[A-Z])(?=[A-Z][a-z])".
std::string insert_word_breaks(const std::string& text) {
  std::string first;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && (is_ascii_lower(text[i - 1]) || is_ascii_digit(text[i - 1])) && is_ascii_upper(text[i])) first += ' ';
    first += text[i];
  }
  std::string second;
  for (std::size_t i = 0; i < first.size(); ++i) {
    // Splits a run of capitals before its last letter when a lower-case one follows. For
    // "parseJSONFile" the first pass gives "parse JSONFile" and this one "parse JSON File".
    if (i > 0 && is_ascii_upper(first[i - 1]) && is_ascii_upper(first[i]) && i + 1 < first.size() &&
        is_ascii_lower(first[i + 1]))
      second += ' ';
    second += first[i];
  }
  return second;
}

// Runs of white space, and white space at either end, give no empty words, so a name with leading
// or doubled underscores still comes out with single spaces.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::u32string word;
  for (char32_t c : host::utf8_decode(text)) {
    if (host::is_space(c)) {
      if (!word.empty()) words.push_back(host::utf8_encode(std::exchange(word, {})));
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(host::utf8_encode(word));
  return words;
}

// Works on code points, so a first letter of several bytes is not cut apart. The empty check is
// needed because substr(1) on an empty string throws.
std::string capitalize(const std::string& word) {
  const std::u32string points = host::utf8_decode(word);
  if (points.empty()) return word;
  return host::to_upper(host::utf8_encode(points.substr(0, 1))) + host::to_lower(host::utf8_encode(points.substr(1)));
}

// The second test demands at least one letter that has a lower-case form, so "42" does not count
// as upper case while "A2" does.
bool is_all_upper(const std::string& word) { return host::to_upper(word) == word && host::to_lower(word) != word; }

std::string join_words(const std::vector<std::string>& words, bool keep_all_upper) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += keep_all_upper && is_all_upper(word) ? word : capitalize(word);
  }
  return out;
}

}  // namespace

host::JsonObject _create_message_metadata(std::string_view en_content, std::string_view id_content) {
  return host::JsonObject{{"en", en_content}, {"id", id_content}};
}

host::JsonObject _create_thinking_info(std::string_view data_value) {
  return host::JsonObject{{"data_type", THINKING_DATA_TYPE}, {"data_value", data_value}};
}

host::JsonObject create_metadata(std::string_view content, std::string_view status, bool is_final,
                                 const host::Json& existing_metadata) {
  host::JsonObject metadata;
  if (is_final) {
    // A final response does not use content: its message comes from the default arguments. A
    // status of RUNNING becomes FINISHED, as a final message cannot still be running, and any
    // other status is kept.
    metadata[MetadataFieldKeys::KIND] = Kind::FINAL_RESPONSE;
    metadata[MetadataFieldKeys::MESSAGE] = _create_message_metadata();
    metadata[MetadataFieldKeys::STATUS] = status == Status::RUNNING ? Status::FINISHED : status;
  } else {
    metadata[MetadataFieldKeys::KIND] = Kind::AGENT_DEFAULT;
    metadata[MetadataFieldKeys::MESSAGE] = _create_message_metadata(content, content);
    metadata[MetadataFieldKeys::STATUS] = status;
  }
  // Laid over last, so a kind, message or status in the existing metadata replaces the one
  // computed above.
  lay_over(metadata, existing_metadata);
  return metadata;
}

host::JsonObject create_status_update_metadata(std::string_view content, const host::Json& custom_metadata) {
  // This content yields a fixed object, and custom_metadata is left out of it; the other two paths
  // take the custom entries in.
  if (content == FINAL_AGENT_THINKING_FINISHED_CONTENT)
    return host::JsonObject{{MetadataFieldKeys::KIND, Kind::FINAL_THINKING_STEP},
                            {MetadataFieldKeys::THINKING_AND_ACTIVITY_INFO, FINAL_THINKING_AND_ACTIVITY_INFO}};
  if (content == DefaultStepMessages::EN) {
    host::JsonObject metadata{{MetadataFieldKeys::KIND, Kind::AGENT_STEP},
                              {MetadataFieldKeys::MESSAGE, _create_message_metadata()},
                              {MetadataFieldKeys::STATUS, Status::RUNNING},
                              {MetadataFieldKeys::TIME, 0.0}};
    lay_over(metadata, custom_metadata);
    return metadata;
  }
  return create_metadata(content, Status::RUNNING, false, custom_metadata);
}

host::JsonObject create_tool_processing_metadata(const host::Json& original_metadata) {
  host::JsonObject metadata;
  if (const auto* original = non_empty_map(original_metadata)) metadata = *original;
  // The kind is overwritten whatever the caller had, whereas an existing thinking entry is kept.
  // Only the presence of its key counts, so even a null entry stays.
  metadata[MetadataFieldKeys::KIND] = Kind::AGENT_THINKING_STEP;
  if (!metadata.contains(MetadataFieldKeys::THINKING_AND_ACTIVITY_INFO))
    metadata[MetadataFieldKeys::THINKING_AND_ACTIVITY_INFO] = _create_tool_thinking_info(original_metadata);
  return metadata;
}

host::JsonObject _create_tool_thinking_info(const host::Json& original_metadata) {
  const auto* original = non_empty_map(original_metadata);
  const auto* tool_info = original ? original->if_contains(MetadataFieldKeys::TOOL_INFO) : nullptr;
  if (!tool_info) return DEFAULT_THINKING_AND_ACTIVITY_INFO;
  const auto names = _extract_tool_names(*tool_info);
  if (names.empty()) return DEFAULT_THINKING_AND_ACTIVITY_INFO;
  // The presence of the key marks the call as finished; its value, even null, does not matter.
  const bool has_output = tool_info->is_object() && tool_info->get_object().contains("output");

  std::vector<std::string> delegations, regular;
  // Sorts by the prefix and keeps the order within each group.
  for (const auto& name : names) (starts_with_prefix(name) ? delegations : regular).push_back(name);
  // The mixed text exists only for calls still running. Once there is output, a mixed list falls
  // through to the tool message, which names them all in their original order.
  if (!delegations.empty() && !regular.empty() && !has_output) return _generate_mixed_message(regular, delegations);
  if (!delegations.empty() && regular.empty()) return _generate_subagent_message(delegations, has_output);
  return _generate_tool_message(names, has_output);
}

std::vector<std::string> _extract_tool_names(const host::Json& tool_info) {
  std::vector<std::string> names;
  const auto* info = tool_info.if_object();
  if (!info) return names;
  // A "name" key settles the matter: if its value is not a string the result is empty, and
  // "tool_calls" is not consulted.
  if (const auto* name = info->if_contains("name")) {
    if (name->is_string()) names.emplace_back(name->get_string());
    return names;
  }
  const auto* calls_value = info->if_contains("tool_calls");
  const auto* calls = calls_value ? calls_value->if_array() : nullptr;
  if (!calls) return names;
  for (const auto& call : *calls) {
    const auto* map = call.if_object();
    const auto* name = map ? map->if_contains("name") : nullptr;
    // Entries that are not objects or lack a string name are skipped without ending the loop.
    // Duplicates are kept.
    if (name && name->is_string()) names.emplace_back(name->get_string());
  }
  return names;
}

host::JsonObject _generate_tool_message(const std::vector<std::string>& tool_names, bool has_output) {
  const auto template_text = has_output ? TOOL_EXECUTION_COMPLETE_TEMPLATE : TOOL_EXECUTION_RUNNING_TEMPLATE;
  // With names "web_search" and "read_file" the placeholder becomes "Web Search, Read File".
  return _create_thinking_info(fill(template_text, "{tool_name}", join_formatted(tool_names, false)));
}

host::JsonObject _generate_subagent_message(const std::vector<std::string>& subagent_names, bool has_output) {
  const auto template_text = has_output ? SUBAGENT_COMPLETE_TEMPLATE : SUBAGENT_DELEGATION_TEMPLATE;
  return _create_thinking_info(fill(template_text, "{agent_name}", join_formatted(subagent_names, true)));
}

host::JsonObject _generate_mixed_message(const std::vector<std::string>& tool_names,
                                         const std::vector<std::string>& subagent_names) {
  // Both placeholders are filled in one pass over the template, so a name holding the text of the
  // other placeholder stays as it is.
  const std::string tools = join_formatted(tool_names, false);
  const std::string agents = join_formatted(subagent_names, true);
  const std::string_view text = MIXED_EXECUTION_TEMPLATE;
  const auto at_tools = text.find("{tool_names}");
  const auto at_agents = text.find("{agent_names}");
  std::string filled;
  filled.append(text.substr(0, at_tools));
  filled += tools;
  // 12 and 13 are the lengths of "{tool_names}" and "{agent_names}". The arithmetic needs both in
  // the template, tools first; a change to either placeholder or to their order must be matched
  // here.
  filled.append(text.substr(at_tools + 12, at_agents - at_tools - 12));
  filled += agents;
  filled.append(text.substr(at_agents + 13));
  return _create_thinking_info(filled);
}

std::string _format_name(std::string_view name, bool remove_delegate_prefix) {
  std::string text(name);
  if (remove_delegate_prefix) text = replace_all(std::move(text), DELEGATE_PREFIX, "");
  text = replace_all(std::move(text), "_", " ");
  // Names without capitals need no word breaks: "search_docs" becomes "Search Docs". Others are
  // split at case changes and keep words in full capitals, so "get_HTTPResponse2Go" becomes "Get
  // HTTP Response2 Go".
  if (host::to_lower(text) == text) return join_words(split_words(text), false);
  return join_words(split_words(insert_word_breaks(text)), true);
}

}  // namespace tavren_agents::utils
