// What ToolOutputManager::get_output hands back: one stored output with its data, or nothing. It
// reads as a std::optional<ToolOutput> does, through a name:
//
//   auto out = manager.get_output(id, thread);        if (!out) ... ; out->data->at("rows")
//   if (const auto out = manager.get_output(id, thread)) for (const auto& row : out->data->as_array()) ...
//   const ToolOutput& record = *out;   out.value().tool_name
//   std::optional<ToolOutput> kept = manager.get_output(id, thread);   a std::optional of its own
//
// `*`, `->` and value() on what get_output has just returned do not compile. That temporary dies
// with its statement, and with it the data when the provider hands out a value of its own at each
// read (the object storage, most providers of one's own): a reference taken through it
// (`const auto& rows = m.get_output(id, t)->data->at("rows")`, a loop over
// `m.get_output(id, t)->data->as_array()`) would read freed memory there, though the same line
// seems right on the in-memory provider, which keeps the value. Whether it holds an output may be
// asked of the temporary itself (`if (m.get_output(id, t))`, `== std::nullopt`).
#pragma once

#include <optional>
#include <utility>

#include "tavren_agents/utils/langgraph/tool_output_management/records.hpp"

namespace tavren_agents::utils::langgraph::tool_output_management {

class FoundToolOutput {
 public:
  FoundToolOutput() noexcept = default;
  FoundToolOutput(std::nullopt_t) noexcept {}
  FoundToolOutput(ToolOutput output) : output_(std::move(output)) {}

  bool has_value() const noexcept { return output_.has_value(); }
  explicit operator bool() const noexcept { return output_.has_value(); }

  // std::bad_optional_access when nothing was found, as std::optional's.
  ToolOutput& value() & { return output_.value(); }
  const ToolOutput& value() const& { return output_.value(); }
  ToolOutput& operator*() & noexcept { return *output_; }
  const ToolOutput& operator*() const& noexcept { return *output_; }
  ToolOutput* operator->() & noexcept { return &*output_; }
  const ToolOutput* operator->() const& noexcept { return &*output_; }
  // Refused on a temporary, for the reason at the top of this file; `const&&` takes every rvalue.
  const ToolOutput& value() const&& = delete;
  const ToolOutput& operator*() const&& = delete;
  const ToolOutput* operator->() const&& = delete;

  operator std::optional<ToolOutput>() const& { return output_; }
  operator std::optional<ToolOutput>() && { return std::move(output_); }

  friend bool operator==(const FoundToolOutput& found, std::nullopt_t) noexcept { return !found.has_value(); }

 private:
  std::optional<ToolOutput> output_;
};

}  // namespace tavren_agents::utils::langgraph::tool_output_management
