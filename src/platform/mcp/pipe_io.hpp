// Newline-delimited JSON-RPC over pipes: the stdio transport's wire, on both sides.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/sync.hpp"
#include "host/task.hpp"
#include "platform/mcp/streams.hpp"

namespace mcp {

namespace detail {

// Reads lines from a pipe, a descriptor of its own. Takes ownership of `fd`.
class LineReader {
 public:
  LineReader(host::Executor executor, int fd);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line end; std::nullopt at the end of the stream (a last line
  // without a line end is returned first). host::ConnectionError when reading fails or a line
  // outgrows the limit.
  host::Task<std::optional<std::string>> read_line();
  void close();
  // The writer has gone: what the pipe holds now is the rest of the stream, which then ends,
  // also while another process holds the pipe's writing end open. From the reader's loop.
  void finish();

  static constexpr std::size_t MAX_LINE_BYTES = 64 * 1024 * 1024;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes whole pieces of text to a pipe, one after another. Takes ownership of `fd`.
class LineWriter {
 public:
  LineWriter(host::Executor executor, int fd);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // host::ConnectionError when the reading end is gone or the writer was closed.
  host::Task<void> write(std::string text);
  void close();
  bool is_closed() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writing to a pipe whose reader has gone must fail with EPIPE, not end the process.
void ignore_sigpipe();

}  // namespace detail

// A ReadStream of the JSON-RPC messages on a line reader. Lines that are not JSON-RPC are logged
// and skipped; `on_end` runs once when the stream ends, however it ends.
class JsonLineReadStream final : public ReadStream {
 public:
  JsonLineReadStream(std::shared_ptr<detail::LineReader> reader, std::function<void()> on_end = {});
  host::Task<std::optional<host::JsonObject>> receive() override;

 private:
  void ended();
  std::shared_ptr<detail::LineReader> reader_;
  std::function<void()> on_end_;
  std::deque<host::JsonObject> batch_;
  bool ended_ = false;
};

class JsonLineWriteStream final : public WriteStream {
 public:
  explicit JsonLineWriteStream(std::shared_ptr<detail::LineWriter> writer) : writer_(std::move(writer)) {}
  host::Task<void> send(host::JsonObject message) override;
  void close() override { writer_->close(); }

 private:
  std::shared_ptr<detail::LineWriter> writer_;
};

struct StdioStreams {
  std::shared_ptr<ReadStream> read;
  std::shared_ptr<WriteStream> write;
};
// Streams on this process's standard input and output, for a server started by a client.
StdioStreams open_stdio_streams();
// The same on other descriptors (duplicated; the originals stay open).
StdioStreams open_stdio_streams(int in_fd, int out_fd);

}  // namespace mcp
