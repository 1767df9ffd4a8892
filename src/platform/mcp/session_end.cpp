#include "platform/mcp/session_end.hpp"

#include <algorithm>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace mcp {

namespace {

// The transport's logger: these lines are about its sessions.
host::Logger& session_end_logger() {
  static host::Logger& l = host::get_logger("mcp.streamable_http_client");
  return l;
}

// The most a DELETE that ends a session waits, connecting included: well inside the clean-up a
// program makes at its exit, which closes its transports.
constexpr double kEndSessionSeconds = 5.0;
// DELETEs waiting for their server, kept at the most: a server that never comes back would
// otherwise keep them here for ever (it ends the sessions itself after their idle time).
constexpr std::size_t kKeptDeletes = 64;

// A kept DELETE handed out to be sent. Dropped before its sending came to an end (its task
// cancelled before it began, or dropped with its loop before it ran), it is let go, for another to
// send.
class ClaimedEnd {
 public:
  ClaimedEnd(std::uint64_t id, net::Request end) : id_(id), end_(std::move(end)) {}
  ClaimedEnd(ClaimedEnd&& other) noexcept
      : id_(other.id_), end_(std::move(other.end_)), held_(std::exchange(other.held_, false)) {}
  ClaimedEnd& operator=(ClaimedEnd&&) = delete;
  ~ClaimedEnd();

  const net::Request& request() const { return end_; }
  // Its server answered it (or refused it): `reached`; or it did not reach the server after all.
  void settle(bool reached);

 private:
  std::uint64_t id_;
  net::Request end_;
  bool held_ = true;
};

// The DELETEs that could not reach their server, or would not have (see the header): sent then,
// they are lost, and the server keeps the sessions for their idle time. They are due once a
// transport to the same URL has its handshake answered, and leave the list only once their server
// has answered them (or refused them). Each is handed out once at a time, to the one task that
// sends it; a DELETE on its way is not handed out again, for its server may have it already.
// A transport's own DELETE is put here on its way, whether its close waits for it or not, so that
// it is sent all the same when its task is dropped before it ran. Transports on any loop keep and send them,
// under the lock.
class KeptDeletes {
 public:
  static KeptDeletes& instance() {
    static KeptDeletes* const kept = new KeptDeletes();  // used as late as a static's destructor
    return *kept;
  }
  void keep(net::Request end) {
    const std::lock_guard lock(mutex_);
    make_room_locked();
    entries_.push_back(Entry{next_id_++, std::move(end)});
  }
  // A DELETE whose server was reached a moment ago, handed out at once to the task that sends it.
  ClaimedEnd on_its_way(net::Request end) {
    const std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    entries_.push_back(Entry{id, end, true, true});
    return ClaimedEnd(id, std::move(end));
  }
  struct Reached {
    std::uint64_t sender = 0;  // when not 0: no task sends its DELETEs yet, one is to start under this token
    std::size_t dropped = 0;   // given way to newer ones since the server was last reached
  };
  // The server at `url` has answered a handshake: its DELETEs are due.
  Reached reached(const std::string& url) {
    const std::lock_guard lock(mutex_);
    Reached out;
    bool waiting = false;
    for (Entry& entry : entries_) {
      if (entry.end.url != url) continue;
      entry.due = true;
      waiting = waiting || !entry.sending;
    }
    if (waiting && senders_.emplace(url, next_id_).second) out.sender = next_id_++;
    if (auto dropped = dropped_.find(url); dropped != dropped_.end()) {
      out.dropped = dropped->second;
      dropped_.erase(dropped);
    }
    return out;
  }
  // The next due DELETE for `url` that no task sends, for the task that sends them under `sender`;
  // with none left, that task is through.
  std::optional<ClaimedEnd> next_due(const std::string& url, std::uint64_t sender) {
    const std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
      if (entry.end.url != url || !entry.due || entry.sending) continue;
      entry.sending = true;
      return ClaimedEnd(entry.id, entry.end);
    }
    stop_sending_locked(url, sender);
    return std::nullopt;
  }
  // The task that sent them under `sender` has ended, whether it ran or not.
  void stop_sending(const std::string& url, std::uint64_t sender) {
    const std::lock_guard lock(mutex_);
    stop_sending_locked(url, sender);
  }
  // Every due DELETE that no task sends yet: what an exit sends.
  std::vector<ClaimedEnd> all_due() {
    const std::lock_guard lock(mutex_);
    std::vector<ClaimedEnd> out;
    for (Entry& entry : entries_) {
      if (!entry.due || entry.sending) continue;
      entry.sending = true;
      out.emplace_back(entry.id, entry.end);
    }
    return out;
  }
  // What became of sending `id`: answered (or refused) by its server, it leaves the list; not
  // reached after all, it waits for the server's next handshake.
  void sent(std::uint64_t id, bool reached) {
    const std::lock_guard lock(mutex_);
    const auto entry = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (entry == entries_.end()) return;
    if (reached) {
      entries_.erase(entry);
      return;
    }
    // Kept from now on, as one that could not be sent at all.
    make_room_locked();
    for (Entry& kept : entries_)
      if (kept.id == id) kept.due = kept.sending = false;
  }
  // The task that was to send `id` ended before it began: another may take it.
  void let_go(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    for (Entry& entry : entries_)
      if (entry.id == id) entry.sending = false;
  }
  // Sessions and the servers they are open at, for a line of the log.
  struct Sessions {
    std::size_t count = 0;
    std::vector<std::string> servers;  // in the order first seen, without credentials
    void add(const std::string& url, std::size_t sessions) {
      count += sessions;
      std::string server = net::redact_url(url);
      if (std::find(servers.begin(), servers.end(), server) == servers.end()) servers.push_back(std::move(server));
    }
  };
  // The sessions whose DELETEs nobody sends: kept, or given way to newer ones.
  Sessions unsent() {
    const std::lock_guard lock(mutex_);
    Sessions out;
    for (const Entry& entry : entries_)
      if (!entry.sending) out.add(entry.end.url, 1);
    for (const auto& [url, dropped] : dropped_) out.add(url, dropped);
    return out;
  }
  // The sessions whose DELETEs are on their way.
  Sessions on_their_way() {
    const std::lock_guard lock(mutex_);
    Sessions out;
    for (const Entry& entry : entries_)
      if (entry.sending) out.add(entry.end.url, 1);
    return out;
  }

 private:
  struct Entry {
    std::uint64_t id;
    net::Request end;
    bool due = false;      // its server has been reached since it was kept
    bool sending = false;  // a task has it
  };
  // Room for one more kept DELETE. Those on their way leave within their bound: only those that
  // nobody sends count, and give way, the oldest first.
  void make_room_locked() {
    if (std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.sending; }) <
        static_cast<std::ptrdiff_t>(kKeptDeletes))
      return;
    const auto oldest = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.sending; });
    ++dropped_[oldest->end.url];
    entries_.erase(oldest);
  }
  void stop_sending_locked(const std::string& url, std::uint64_t sender) {
    if (auto it = senders_.find(url); it != senders_.end() && it->second == sender) senders_.erase(it);
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
  std::map<std::string, std::size_t> dropped_;  // by URL
  std::map<std::string, std::uint64_t> senders_;  // the task sending the due DELETEs of each URL
  std::uint64_t next_id_ = 1;
};

ClaimedEnd::~ClaimedEnd() {
  if (held_) KeptDeletes::instance().let_go(id_);
}

void ClaimedEnd::settle(bool reached) {
  held_ = false;
  KeptDeletes::instance().sent(id_, reached);
}

// Sends the DELETE that ends a session; false when it did not reach the server, which is then
// to be kept for the next transport that does. Any other failure is only noted.
host::Task<bool> send_session_end(net::HttpClient& client, net::Request end) {
  try {
    auto response = co_await client.request(std::move(end));
    if (gateway_says_not_up(response.status)) co_return false;
    if (!response.ok() && response.status != 405)
      session_end_logger().debug("Ending the session answered HTTP {}", response.status);
  } catch (const host::OSError& e) {
    if (server_not_heard(e)) co_return false;  // a DELETE has no effect to repeat
    session_end_logger().debug("Ending the session failed: {}", e.what());
  } catch (const std::exception& e) {
    session_end_logger().debug("Ending the session failed: {}", e.what());
  }
  co_return true;
}

// Sends one kept DELETE to its end, in a task of its own that no cancellation stops (a program's
// exit cancels every task of its loop): cut off on its way, it might have reached its server or
// not, and neither sent again nor dropped is right. It is bounded all the same (kEndSessionSeconds).
host::Task<void> send_kept(ClaimedEnd claimed) {
  co_await boost::asio::this_coro::reset_cancellation_state(
      [](boost::asio::cancellation_type) { return boost::asio::cancellation_type::none; });
  net::HttpClient client;
  claimed.settle(co_await send_session_end(client, claimed.request()));
}

// The task that sends the due DELETEs of one server, one after another: its end, however it
// comes (before it ran included), lets another start for that server.
class KeptSender {
 public:
  KeptSender(std::string url, std::uint64_t token) : url_(std::move(url)), token_(token) {}
  KeptSender(KeptSender&& other) noexcept : url_(std::move(other.url_)), token_(std::exchange(other.token_, 0)) {}
  KeptSender& operator=(KeptSender&&) = delete;
  ~KeptSender() {
    if (token_) KeptDeletes::instance().stop_sending(url_, token_);
  }
  std::optional<ClaimedEnd> next() { return KeptDeletes::instance().next_due(url_, token_); }

 private:
  std::string url_;
  std::uint64_t token_;
};

// Ends the sessions whose DELETEs were kept for the server that a transport has just reached, one
// after another, in a task of its own that nobody waits for: that transport's requests go on
// beside them, whatever the server makes them wait. Cancelled, it leaves the DELETE on its way to
// finish and the others kept, for an exit's clean-up to send.
host::Task<void> end_kept_sessions(KeptSender sender) {
  while (std::optional<ClaimedEnd> next = sender.next()) co_await host::shield(send_kept(std::move(*next)));
}

}  // namespace

bool gateway_says_not_up(int status) { return status == 502 || status == 503 || status == 504; }

bool could_not_connect(const std::exception& e) {
  const std::optional<net::FailureKind> kind = net::failure_kind(e);
  return kind == net::FailureKind::connect_failed || kind == net::FailureKind::connect_timed_out;
}

bool server_not_heard(const std::exception& e) {
  return could_not_connect(e) || net::failure_kind(e) == net::FailureKind::cut_before_response;
}

net::Request session_end(std::string url, net::Headers headers, double timeout) {
  net::Request end;
  end.method = "DELETE";
  end.url = std::move(url);
  end.headers = std::move(headers);
  net::RequestOptions bounded;
  bounded.timeout = std::min(timeout, kEndSessionSeconds);
  bounded.connect_timeout = bounded.timeout;
  end.options = bounded;
  return end;
}

void keep_session_end(net::Request end) { KeptDeletes::instance().keep(std::move(end)); }

host::Task<void> end_session(net::Request end) {
  host::TaskHandle<void> sending = host::create_task(send_kept(KeptDeletes::instance().on_its_way(std::move(end))));
  if (session_ends_awaited.get()) co_await sending.state()->wait(false);
}

void end_kept_sessions_of(const std::string& url) {
  KeptDeletes::Reached reached = KeptDeletes::instance().reached(url);
  if (reached.dropped == 1)
    session_end_logger().warning(
        "1 session stays open at its server until it expires: its DELETE, kept while the server took no "
        "connection, gave way to newer ones (at most {} are kept)",
        kKeptDeletes);
  else if (reached.dropped > 1)
    session_end_logger().warning(
        "{} sessions stay open at their server until they expire: their DELETEs, kept while it took no "
        "connection, gave way to newer ones (at most {} are kept)",
        reached.dropped, kKeptDeletes);
  if (reached.sender)
    host::co_spawn_detached(host::current_executor(), end_kept_sessions(KeptSender(url, reached.sender)));
}

host::Task<void> end_sessions_of_servers_back() {
  std::vector<ClaimedEnd> due = KeptDeletes::instance().all_due();
  std::vector<host::Task<void>> sends;
  sends.reserve(due.size());
  for (ClaimedEnd& claimed : due) sends.push_back(send_kept(std::move(claimed)));
  if (!sends.empty()) co_await host::gather(std::move(sends));
  if (const KeptDeletes::Sessions unsent = KeptDeletes::instance().unsent(); unsent.count == 1)
    session_end_logger().warning(
        "1 session stays open at its server until it expires: its DELETE could not reach it before the "
        "program's exit ({})",
        fmt::join(unsent.servers, ", "));
  else if (unsent.count > 1)
    session_end_logger().warning(
        "{} sessions stay open at their servers until they expire: their DELETEs could not reach them before "
        "the program's exit ({})",
        unsent.count, fmt::join(unsent.servers, ", "));
}

void say_session_ends_on_their_way() {
  if (const KeptDeletes::Sessions on_their_way = KeptDeletes::instance().on_their_way(); on_their_way.count == 1)
    session_end_logger().info("The program's exit waits for the DELETE that ends 1 session, {} s at the most: {}",
                              kEndSessionSeconds, fmt::join(on_their_way.servers, ", "));
  else if (on_their_way.count > 1)
    session_end_logger().info("The program's exit waits for the DELETEs that end {} sessions, {} s at the most: {}",
                              on_their_way.count, kEndSessionSeconds, fmt::join(on_their_way.servers, ", "));
}

}  // namespace mcp
