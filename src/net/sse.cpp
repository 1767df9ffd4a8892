#include "net/sse.hpp"

#include <charconv>

namespace net {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string without_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

}  // namespace

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  feed(bytes, out);
  return out;
}

void SseParser::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  if (!started_) {
    // The mark may itself arrive split over pieces: hold bytes back until three are there.
    head_.append(bytes);
    if (head_.size() < kBom.size() && kBom.substr(0, head_.size()) == head_) return;
    started_ = true;
    std::string_view head = head_;
    if (head.substr(0, kBom.size()) == kBom) head.remove_prefix(kBom.size());
    lines_.feed_each(head, [&](std::string_view line) { process_line(line, out); });
    head_.clear();
    return;
  }
  lines_.feed_each(bytes, [&](std::string_view line) { process_line(line, out); });
}

std::optional<SseEvent> SseParser::finish() {
  std::vector<SseEvent> out;
  if (!started_) {
    started_ = true;
    lines_.feed_each(head_, [&](std::string_view line) { process_line(line, out); });
    head_.clear();
  }
  if (auto last = lines_.finish()) process_line(*last, out);
  dispatch(out);
  if (out.empty()) return std::nullopt;
  return std::move(out.front());
}

void SseParser::process_line(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    dispatch(out);
    return;
  }
  if (line.front() == ':') return;
  std::string_view field = line;
  std::string_view value;
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    // An id holding NUL is ignored, as the format requires.
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  } else if (field == "retry") {
    int ms = 0;
    if (all_digits(value)) {
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec == std::errc()) retry_ = reconnection_time_ = ms;
    }
  } else {
    return;
  }
  pending_ = true;
}

void SseParser::dispatch(std::vector<SseEvent>& out) {
  if (!pending_) return;
  dispatched_id_ = last_id_;
  if (has_data_) {
    SseEvent event;
    if (!event_.empty()) event.event = std::move(event_);
    event.data = std::move(data_);
    event.id = last_id_;
    event.retry = retry_;
    out.push_back(std::move(event));
  }
  event_.clear();
  data_.clear();
  has_data_ = false;
  retry_.reset();
  pending_ = false;
}

std::string format_sse_event(const SseEvent& event) {
  std::string out;
  out.reserve(event.data.size() + 32);
  if (!event.event.empty() && event.event != "message") {
    out += "event: " + without_line_breaks(event.event) + "\n";
  }
  if (event.id) out += "id: " + without_line_breaks(*event.id) + "\n";
  if (event.retry) out += "retry: " + std::to_string(*event.retry) + "\n";
  std::string_view data = event.data;
  while (true) {
    const std::size_t end = data.find_first_of("\r\n");
    out += "data: ";
    out.append(data.substr(0, end));
    out += '\n';
    if (end == std::string_view::npos) break;
    const std::size_t next = (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? end + 2 : end + 1;
    data.remove_prefix(next);
  }
  out += '\n';
  return out;
}

void begin_sse_data(std::string& out) { out += "data: "; }
void end_sse_data(std::string& out) { out += "\n\n"; }

std::string format_sse_comment(std::string_view text) {
  return ": " + without_line_breaks(text) + "\n\n";
}

}  // namespace net
