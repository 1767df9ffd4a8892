#include "net/sse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {
namespace {

std::vector<SseEvent> parse_whole(std::string_view text) {
  SseParser parser;
  auto events = parser.feed(text);
  if (auto last = parser.finish()) events.push_back(*last);
  return events;
}

// The same text fed one byte at a time must give the same events: pieces can split anywhere,
// between CR and LF included.
std::vector<SseEvent> parse_bytewise(std::string_view text) {
  SseParser parser;
  std::vector<SseEvent> events;
  for (char c : text) {
    for (auto& e : parser.feed(std::string_view(&c, 1))) events.push_back(std::move(e));
  }
  if (auto last = parser.finish()) events.push_back(*last);
  return events;
}

SseEvent make(std::string event, std::string data, std::optional<std::string> id = std::nullopt,
              std::optional<int> retry = std::nullopt) {
  return SseEvent{std::move(event), std::move(data), std::move(id), retry};
}

TEST(SseParser, FramingCases) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string text;
    std::vector<SseEvent> expected;
  };
  const std::vector<Case> cases = {
      {"plain", "data: hello\n\n", {make("message", "hello")}},
      {"multi-line data", "data: a\ndata:b\ndata:  c\n\n", {make("message", "a\nb\n c")}},
      {"comments ignored", ": ping\n\n:x\ndata: 1\n: mid\n\n", {make("message", "1")}},
      {"crlf", "event: e\r\ndata: x\r\n\r\ndata: y\r\n\r\n", {make("e", "x"), make("message", "y")}},
      {"lone cr", "data: x\rdata: y\r\r", {make("message", "x\ny")}},
      {"final event without blank line", "data: a\n\ndata: last", {make("message", "a"), make("message", "last")}},
      {"final event with line break only", "data: a\n\ndata: last\n", {make("message", "a"), make("message", "last")}},
      {"no data dispatches nothing", "event: ping\n\nid: 7\n\n", {}},
      {"empty data line", "data\n\ndata:\ndata:\n\n", {make("message", ""), make("message", "\n")}},
      {"id carries over", "id: 1\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {make("message", "a", "1"), make("message", "b", "1"), make("message", "c", "")}},
      {"id with NUL ignored", "id: 1\ndata: a\n\nid: x\0y\ndata: b\n\n"s,
       {make("message", "a", "1"), make("message", "b", "1")}},
      {"retry", "retry: 1500\ndata: a\n\nretry: 1x\ndata: b\n\n", {make("message", "a", {}, 1500), make("message", "b")}},
      {"unknown fields and colon in value", "foo: bar\ndata: http://x:1\n\n", {make("message", "http://x:1")}},
      {"event resets after dispatch", "event: a\ndata: 1\n\ndata: 2\n\n", {make("a", "1"), make("message", "2")}},
      {"byte order mark", "\xEF\xBB\xBF" "data: x\n\n", {make("message", "x")}},
      {"empty stream", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_whole(c.text), c.expected);
    EXPECT_EQ(parse_bytewise(c.text), c.expected);
  }
}

// What a client resumes a stream from: the last id of a block that ended, one without data
// included, never that of a block cut short; and the last wait the stream asked for.
TEST(SseParser, KeepsTheLastIdAndWaitToResumeFrom) {
  SseParser parser;
  (void)parser.feed("id: 1\ndata: a\n\nid: 2\nretry: 300\n\nid: 3\ndata: cut sh");
  EXPECT_EQ(parser.last_event_id(), std::optional<std::string>("2"));
  EXPECT_EQ(parser.reconnection_time(), std::optional<int>(300));
  (void)parser.finish();
  EXPECT_EQ(parser.last_event_id(), std::optional<std::string>("3"));
  EXPECT_EQ(SseParser().last_event_id(), std::nullopt);
}

TEST(SseEncoding, RoundTripsThroughTheParser) {
  const std::vector<SseEvent> events = {
      make("message", "plain"),
      make("update", "line1\nline2\r\nline3\rline4", "42", 3000),
      make("message", ""),
      make("message", " leading space and trailing \n"),
  };
  std::string wire;
  for (const auto& e : events) wire += format_sse_event(e);
  wire += format_sse_comment("keep-alive");
  auto parsed = parse_whole(wire);
  ASSERT_EQ(parsed.size(), events.size());
  EXPECT_EQ(parsed[0], events[0]);
  EXPECT_EQ(parsed[1], make("update", "line1\nline2\nline3\nline4", "42", 3000));
  EXPECT_EQ(parsed[2], make("message", "", "42"));
  EXPECT_EQ(parsed[3], make("message", " leading space and trailing \n", "42"));
  EXPECT_EQ(format_sse_event(make("message", "x")), "data: x\n\n");
}

TEST(SseEncoding, LineBreaksInNameOrIdCannotInjectFields) {
  const std::string wire = format_sse_event(make("a\ndata: injected", "real", "1\r\nevent: evil"));
  const auto parsed = parse_whole(wire);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].data, "real");
  EXPECT_EQ(parsed[0].event, "adata: injected");
  EXPECT_EQ(parsed[0].id, "1event: evil");
}

}  // namespace
}  // namespace net
