/*
 * Carries JSON-RPC messages over a pair of pipe descriptors, one message or batch of messages per
 * line. Incoming bytes collect in a buffer that is cut at line ends; each line is parsed into a
 * queue from which receive() hands out one message at a time. Outgoing messages are serialised,
 * given a newline and written under a lock, so concurrent senders cannot mix their bytes. Both
 * directions run as coroutines on the executor current when the streams are opened, and system
 * errors surface as host::ConnectionError.
 */
#include "platform/mcp/pipe_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "platform/mcp/protocol.hpp"


namespace mcp {

namespace {

host::Logger& pipe_io_logger() {
  static host::Logger& l = host::get_logger("mcp.stdio");
  return l;
}

}  // namespace

namespace detail {

// Changes the process-wide SIGPIPE action once, and only if it is still the default, so a handler
// installed by the host stays in place. With the signal ignored, writing to a pipe without a
// reader fails with EPIPE, which LineWriter::write turns into a ConnectionError; the default
// action would end the process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  });
}

struct LineReader::Impl {
  boost::asio::posix::stream_descriptor pipe;
  std::string buffer;
  std::size_t scanned = 0;  // bytes of `buffer` known to hold no line end
  bool eof = false;
  bool finishing = false;  // see finish()
  // Kept here rather than in the coroutine frame, which would otherwise be this large on every call.
  std::array<char, 65536> chunk;
  Impl(host::Executor ex, int fd) : pipe(ex, fd) {}
};

LineReader::LineReader(host::Executor executor, int fd) : impl_(std::make_unique<Impl>(std::move(executor), fd)) {}
LineReader::~LineReader() = default;

// A read in progress is aborted, which read_line treats as end of input: an unfinished line in the
// buffer is still returned, but bytes left in the pipe are not fetched.
void LineReader::close() {
  boost::system::error_code ignored;
  impl_->pipe.close(ignored);
}

// Needs no read in progress: the flag alone makes the next read_line drain the pipe once before it
// reports the end.
void LineReader::finish() {
  Impl& s = *impl_;
  if (s.eof || s.finishing) return;
  s.finishing = true;
  // A read under way would wait for a writer that is gone: it ends, and the reader takes what
  // the pipe holds instead (see read_line).
  boost::system::error_code ignored;
  s.pipe.cancel(ignored);
}

namespace {

// Appends what the pipe holds at this moment, and no more: a writer still holding the pipe open
// cannot keep the reader here.
void take_what_the_pipe_holds(boost::asio::posix::stream_descriptor& pipe, std::span<char> chunk,
                              std::string& buffer) {
  int held = 0;
  if (::ioctl(pipe.native_handle(), FIONREAD, &held) != 0) return;
  while (held > 0) {
    // Asking for no more than `held` keeps read() from waiting for new data. With 100000 bytes
    // held, the first pass asks for 65536 and the second for the remaining 34464; a short read
    // just leaves more for later passes.
    const std::size_t want = std::min(chunk.size(), static_cast<std::size_t>(held));
    const ssize_t n = ::read(pipe.native_handle(), chunk.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    held -= static_cast<int>(n);
  }
}

}  // namespace

host::Task<std::optional<std::string>> LineReader::read_line() {
  Impl& s = *impl_;
  while (true) {
    // Resuming at `scanned` avoids searching a long partial line again after every chunk. If "ab"
    // was searched and "c\nd" arrives, the search starts at index 2, finds the newline at 3,
    // returns "abc" and leaves "d" with `scanned` back at 0.
    std::size_t end = s.buffer.find('\n', s.scanned);
    if (end != std::string::npos) {
      std::string line = s.buffer.substr(0, end);
      s.buffer.erase(0, end + 1);
      s.scanned = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    s.scanned = s.buffer.size();
    if (s.eof || !s.pipe.is_open()) {
      // Text without a final newline still counts as a line; the call after it finds the buffer
      // empty and returns nullopt.
      if (s.buffer.empty()) co_return std::nullopt;
      std::string line = std::move(s.buffer);
      s.buffer.clear();
      s.scanned = 0;
      co_return line;
    }
    // Tested only while no line end is buffered and before reading more, so the buffer can pass
    // the limit by at most one chunk.
    if (s.buffer.size() > MAX_LINE_BYTES) throw host::ConnectionError("Line longer than the limit of the pipe reader");
    if (s.finishing) {
      take_what_the_pipe_holds(s.pipe, s.chunk, s.buffer);
      // Set after a single drain, so the loop then serves the buffered lines and ends without
      // waiting on the pipe again.
      s.eof = true;
      continue;
    }
    try {
      std::size_t n = co_await host::translate_cancellation(
          s.pipe.async_read_some(boost::asio::buffer(s.chunk), boost::asio::use_awaitable));
      s.buffer.append(s.chunk.data(), n);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::eof) {
        s.eof = true;
      } else if (e.code() == boost::asio::error::bad_descriptor || e.code() == boost::asio::error::operation_aborted) {
        // Setting `eof` during finish() would end the loop before the drain above and lose what
        // the pipe still holds.
        if (!s.finishing) s.eof = true;  // closed on our side; else cut short by finish()
      } else {
        throw host::ConnectionError(std::string("Reading the pipe failed: ") + e.code().message());
      }
    }
  }
}

struct LineWriter::Impl {
  boost::asio::posix::stream_descriptor pipe;
  host::AsyncLock lock;
  // Set as soon as close() is called, while `pipe` may stay open until the running write
  // completes.
  bool closed = false;
  Impl(host::Executor ex, int fd) : pipe(ex, fd) {}
};

LineWriter::LineWriter(host::Executor executor, int fd) : impl_(std::make_unique<Impl>(std::move(executor), fd)) {
  ignore_sigpipe();
}
LineWriter::~LineWriter() = default;

bool LineWriter::is_closed() const noexcept { return impl_->closed; }

void LineWriter::close() {
  if (impl_->closed) return;
  impl_->closed = true;
  // A write in progress holds the lock; closing under it would cut a line in half, so the
  // descriptor closes when the last write is done (see write) or right away when none runs.
  if (!impl_->lock.locked()) {
    boost::system::error_code ignored;
    impl_->pipe.close(ignored);
  }
}

host::Task<void> LineWriter::write(std::string text) {
  Impl& s = *impl_;
  if (s.closed) throw host::ConnectionError("The pipe is closed");
  auto guard = co_await s.lock.scoped_lock();
  // Checked again because close() may have been called while this write waited for the lock; the
  // write ahead of it then closed the descriptor.
  if (!s.pipe.is_open()) throw host::ConnectionError("The pipe is closed");
  try {
    co_await host::translate_cancellation(
        boost::asio::async_write(s.pipe, boost::asio::buffer(text), boost::asio::use_awaitable));
  } catch (const boost::system::system_error& e) {
    throw host::ConnectionError(std::string("Writing the pipe failed: ") + e.code().message());
  }
  if (s.closed) {
    boost::system::error_code ignored;
    s.pipe.close(ignored);
  }
}

}  // namespace detail

JsonLineReadStream::JsonLineReadStream(std::shared_ptr<detail::LineReader> reader, std::function<void()> on_end)
    : reader_(std::move(reader)), on_end_(std::move(on_end)) {}

// Runs the callback at most once. The flag is set first, so a callback that leads back here
// returns at once, and moving the function out releases what it captured after the call.
void JsonLineReadStream::ended() {
  if (ended_) return;
  ended_ = true;
  if (auto fn = std::move(on_end_)) fn();
}

host::Task<std::optional<host::JsonObject>> JsonLineReadStream::receive() {
  // Queued messages go out before the end is considered. A line holding three messages serves
  // three calls with one read; blank lines, and lines that fail to parse, just lead to the next
  // read.
  while (batch_.empty()) {
    if (ended_) co_return std::nullopt;
    std::optional<std::string> line;
    try {
      line = co_await reader_->read_line();
    } catch (const std::exception&) {
      // The read error reaches the caller once; later calls see `ended_` and return nullopt.
      ended();
      throw;
    }
    if (!line) {
      ended();
      co_return std::nullopt;
    }
    if (line->find_first_not_of(" \t") == std::string::npos) continue;
    try {
      for (auto& message : parse_messages(*line)) batch_.push_back(std::move(message));
    } catch (const std::exception& e) {
      pipe_io_logger().warning("Skipping a line that is not JSON-RPC: {}", e.what());
    }
  }
  host::JsonObject message = std::move(batch_.front());
  batch_.pop_front();
  co_return message;
}

host::Task<void> JsonLineWriteStream::send(host::JsonObject message) {
  std::string text = host::to_json_text(message);
  // The newline is what the reading side splits on, and it goes out in the same write as the text
  // so that no other message can come between them.
  text += '\n';
  co_await writer_->write(std::move(text));
}

StdioStreams open_stdio_streams() { return open_stdio_streams(STDIN_FILENO, STDOUT_FILENO); }

StdioStreams open_stdio_streams(int in_fd, int out_fd) {
  // Works on duplicates numbered 3 or higher, so closing a stream leaves the caller's descriptor
  // open, and close-on-exec keeps the duplicates out of programs started later.
  int in = ::fcntl(in_fd, F_DUPFD_CLOEXEC, 3);
  int out = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0) throw host::OSError(std::string("Cannot use standard input and output: ") + std::strerror(errno));
  host::Executor ex = host::current_executor();
  auto reader = std::make_shared<detail::LineReader>(ex, in);
  auto writer = std::make_shared<detail::LineWriter>(ex, out);
  return StdioStreams{std::make_shared<JsonLineReadStream>(reader), std::make_shared<JsonLineWriteStream>(writer)};
}

}  // namespace mcp
