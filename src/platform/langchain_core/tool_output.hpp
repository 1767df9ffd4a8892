// What a tool returns, and the tool error kind.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <utility>

#include "host/errors.hpp"
#include "host/json.hpp"

namespace langchain_core {

// The error a tool raises to report a failure of its own (an error result of a remote tool, say).
// It carries its one argument, a text or a list of texts; the message is the text itself, or the
// list's printed form.
class ToolException : public host::Exception {
 public:
  explicit ToolException(host::Json detail);
  const host::Json& detail() const noexcept { return detail_; }
  std::string_view kind() const noexcept override { return "ToolException"; }

 private:
  host::Json detail_;
};

// A tool's return value: plain JSON (a text, a map, any value), or an object with behaviour (a
// graph command, say) held in its typed slot together with its JSON form. A tool whose response
// format is "content_and_artifact" returns the content in `value()` and the artifact beside it.
class ToolOutput {
 public:
  ToolOutput() = default;
  ToolOutput(host::Json value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  ToolOutput(const char* text) : value_(text) {}               // NOLINT
  ToolOutput(std::string text) : value_(std::move(text)) {}    // NOLINT

  // An object output; `json_form` is what streams, logs and text forms show of it.
  template <class T>
  static ToolOutput of_object(T object, host::Json json_form) {
    ToolOutput out(std::move(json_form));
    out.object_ = std::move(object);
    return out;
  }
  static ToolOutput content_and_artifact(host::Json content, host::Json artifact) {
    ToolOutput out(std::move(content));
    out.artifact = std::move(artifact);
    return out;
  }

  // The JSON value, or the JSON form of an object output.
  const host::Json& value() const noexcept { return value_; }
  host::Json& value() noexcept { return value_; }
  bool has_object() const noexcept { return object_.has_value(); }
  template <class T>
  const T* object_if() const noexcept {
    return std::any_cast<T>(&object_);
  }
  const std::any& object() const noexcept { return object_; }
  bool is_null() const noexcept { return !has_object() && value_.is_null(); }

  std::optional<host::Json> artifact;

 private:
  host::Json value_;
  std::any object_;
};

}  // namespace langchain_core
