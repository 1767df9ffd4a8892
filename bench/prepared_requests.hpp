// HTTP/1.1 requests written by hand on connections opened beforehand, for loads that must send
// several requests at one moment: with the connections open and the bytes ready, sending is one
// write each, so a dozen requests leave within microseconds of each other, as they would from as
// many machines. Through the library's client each would first go through its own serialisation
// and pool, and a dozen would leave over a millisecond or more.
//
// Only for our own servers on loopback: no TLS, no redirects, the response read whole.
// Everything here belongs to the loop it runs on.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <string>

#include "host/errors.hpp"
#include "host/task.hpp"

namespace prepared_requests {

using boost::asio::ip::tcp;

struct Origin {
  std::string host;
  unsigned short port = 0;
};

// "http://127.0.0.1:8080" (any path after it is ignored).
inline Origin origin_of(const std::string& url) {
  const auto start = url.find("://");
  const std::string rest = url.substr(start == std::string::npos ? 0 : start + 3);
  const std::string authority = rest.substr(0, rest.find('/'));
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) throw host::ValueError("no port in '" + url + "'");
  return {authority.substr(0, colon),
          static_cast<unsigned short>(std::stoul(authority.substr(colon + 1)))};
}

// A POST of a JSON body to "/", on a connection that closes after it.
inline std::string json_post(const Origin& origin, const std::string& body, bool event_stream) {
  return "POST / HTTP/1.1\r\nHost: " + origin.host + ":" + std::to_string(origin.port) +
         "\r\nContent-Type: application/json\r\n" +
         (event_stream ? "Accept: text/event-stream\r\n" : "") +
         "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline host::Task<tcp::socket> connect(Origin origin) {
  tcp::socket socket(co_await boost::asio::this_coro::executor);
  const tcp::endpoint endpoint(boost::asio::ip::make_address(origin.host), origin.port);
  co_await socket.async_connect(endpoint, boost::asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  socket.non_blocking(true);
  co_return socket;
}

// Writes as much of `bytes` as the socket takes at once, without waiting; returns what is left
// (nothing, for a request of a few kilobytes on a fresh connection).
inline std::string send_now(tcp::socket& socket, const std::string& bytes) {
  boost::system::error_code error;
  const std::size_t sent = socket.write_some(boost::asio::buffer(bytes), error);
  if (error && error != boost::asio::error::would_block)
    throw host::ConnectionError("cannot send a prepared request: " + error.message());
  return bytes.substr(error ? 0 : sent);
}

inline host::Task<void> send_rest(tcp::socket& socket, std::string rest) {
  if (!rest.empty())
    co_await boost::asio::async_write(socket, boost::asio::buffer(rest),
                                      boost::asio::use_awaitable);
}

struct Response {
  int status = 0;
  std::string body;  // transfer coding removed
};

namespace detail {

// Appends what arrives next; false at the end of the stream.
inline host::Task<bool> read_more(tcp::socket& socket, std::string& data) {
  std::array<char, 16384> chunk;
  boost::system::error_code error;
  const std::size_t n = co_await socket.async_read_some(
      boost::asio::buffer(chunk), boost::asio::redirect_error(boost::asio::use_awaitable, error));
  if (error == boost::asio::error::eof) co_return false;
  if (error == boost::asio::error::operation_aborted) throw host::CancelledError();
  if (error) throw host::ConnectionError("reading a response: " + error.message());
  data.append(chunk.data(), n);
  co_return true;
}

inline host::Task<void> need(tcp::socket& socket, std::string& data, std::size_t size,
                             const char* where) {
  while (data.size() < size) {
    const bool more = co_await read_more(socket, data);
    if (!more) throw host::ConnectionError(std::string("the response ended ") + where);
  }
  co_return;
}

}  // namespace detail

// Reads one response to its end: by Content-Length, chunked, or until the server closes.
inline host::Task<Response> read_response(tcp::socket& socket) {
  std::string data;
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
    co_await detail::need(socket, data, data.size() + 1, "in its head");
  std::string head = data.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  Response response;
  if (head.size() < 12 || head.compare(0, 5, "http/") != 0)
    throw host::ConnectionError("not an HTTP response");
  response.status = std::stoi(head.substr(head.find(' ') + 1, 3));
  std::size_t at = head_end + 4;
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      std::size_t line_end;
      while ((line_end = data.find("\r\n", at)) == std::string::npos)
        co_await detail::need(socket, data, data.size() + 1, "in a chunk's size");
      const std::size_t size = std::stoul(data.substr(at, line_end - at), nullptr, 16);
      at = line_end + 2;
      if (size == 0) break;
      co_await detail::need(socket, data, at + size + 2, "in a chunk");
      response.body.append(data, at, size);
      at += size + 2;
    }
  } else if (const auto length = head.find("\r\ncontent-length:"); length != std::string::npos) {
    const std::size_t size = std::stoul(head.substr(length + 17));
    co_await detail::need(socket, data, at + size, "in its body");
    response.body = data.substr(at, size);
  } else {
    for (bool more = true; more;) more = co_await detail::read_more(socket, data);
    response.body = data.substr(at);
  }
  co_return response;
}

}  // namespace prepared_requests
