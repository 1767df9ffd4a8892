// The event-stream format (text/event-stream): an incremental parser for clients and the encoder
// servers write with. No sockets here, so both sides are tested on plain text.
//
// Threads: an SseParser holds the state of one stream and is used by one thread at a time; the
// formatting functions keep no state and may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/line_splitter.hpp"

namespace net {

struct SseEvent {
  std::string event = "message";
  std::string data;
  // The stream's last event id when the event was dispatched (it carries over from earlier
  // events until an "id" field changes it); empty optional when the stream never set one.
  std::optional<std::string> id;
  // The reconnection time (milliseconds) given by a "retry" field within this event.
  std::optional<int> retry;

  bool operator==(const SseEvent&) const = default;
};

// Feed it body bytes as they arrive, in pieces of any size; complete events come out.
// Lines end in CRLF, LF or CR (a CR at the end of one piece and an LF at the start of the next
// count as one line end); a leading byte-order mark is skipped; comment lines (":...") and
// unknown fields are ignored; "data" lines are joined with "\n"; a block without data dispatches
// nothing.
class SseParser {
 public:
  std::vector<SseEvent> feed(std::string_view bytes);
  // The same events appended to `out`.
  void feed(std::string_view bytes, std::vector<SseEvent>& out);
  // End of stream. An event whose last line came without the closing blank line is dispatched
  // here rather than lost: a peer that closes right after its final "data:" line still delivers it.
  std::optional<SseEvent> finish();

  // The stream's last event id as of the last block that ended, whether or not it carried data
  // (an "id" field alone sets it too); empty optional while no id has been given. What a client
  // sends as Last-Event-ID to resume the stream after that block.
  const std::optional<std::string>& last_event_id() const noexcept { return dispatched_id_; }
  // The reconnection time (milliseconds) the stream last gave in a "retry" field, in any block.
  std::optional<int> reconnection_time() const noexcept { return reconnection_time_; }

 private:
  void process_line(std::string_view line, std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);

  LineSplitter lines_;
  std::string head_;           // bytes held back until the byte-order-mark check
  bool started_ = false;       // the check has been made
  bool pending_ = false;       // fields seen since the last dispatch
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::optional<std::string> last_id_;
  std::optional<std::string> dispatched_id_;  // last_id_ as of the last block that ended
  std::optional<int> retry_;
  std::optional<int> reconnection_time_;
};

// One event in wire form, ending with the blank line. "event" is written unless it is "message";
// CR and LF are removed from the event name and id, so a value can never start a new field;
// multi-line data becomes one "data:" line per line.
std::string format_sse_event(const SseEvent& event);
// An unnamed event with one data line, written in place: begin_sse_data opens it in `out`, the
// caller appends data that holds no CR or LF (compact JSON text never does), end_sse_data closes
// it. The result is the text format_sse_event gives for that data.
void begin_sse_data(std::string& out);
void end_sse_data(std::string& out);
// A comment line (keep-alive), e.g. ": ping\n\n".
std::string format_sse_comment(std::string_view text);

}  // namespace net
