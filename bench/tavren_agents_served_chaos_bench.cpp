// Served weather tasks under load and faults, every answer checked: the weather agent of the
// served weather benchmark (served_weather_processes.hpp) on 8 io threads, its model the
// scripted model server behind a counter of model calls, and client processes on one loop
// thread each that mix, by weights:
//   stream, send   plain message/stream and message/send tasks: completed, with the answer
//   burst_stream,  --burst senders at one moment with one new client-chosen taskId: one run
//   burst_send     accepted, the rest refused; one user message and one answer stored; one
//                  conversation's model calls
//   cancel         tasks/cancel while the run finishes, at a random event, or after the end: a
//                  task that completed stays completed, and a cancel that says canceled did cancel
//   resubscribe    tasks/resubscribe the same ways: each event once, none after the end, and it
//                  ends as tasks/get says the task did
//   get            tasks/get of a task the client saw end: as it ended
//   disconnect     a stream dropped mid-way, whose task must still complete
// Every stream's events must be of its own task. It prints, per operation, how many ran and how
// many broke a rule; tasks per second; what cancels and resubscriptions met; and each kind of
// violation with its count and the first one seen. Exits 1 when a violation was seen.
//
//   build/default/bench/tavren_agents_served_chaos_bench [--seconds 180] [--io-threads 8]
//       [--clients 240] [--client-processes 4] [--burst 16] [--model-threads 2] [--mix
//       stream=2,send=2,burst_stream=2,burst_send=2,cancel=8,resubscribe=6,get=2,disconnect=1]
//
// Roles (this program again): model (the scripted model server), counter (between the agent and
// the model server: handlers on several io threads, the counts under a mutex), server (the
// agent), clients (one loop thread, printing its tally). The driver starts them and adds up.
#include "served_weather_processes.hpp"
// (first: it includes the agent headers, which name the SDK as a2a:: inside tavren_agents)

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/codec.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "net/connection_pool.hpp"
#include "net/http_client.hpp"
#include "net/sse.hpp"
#include "prepared_requests.hpp"
#include "served_chaos_checks.hpp"

namespace {

using namespace served_weather;
using namespace served_chaos;

// ---- the model-call counter: between the agent and the model server, it counts the calls that
// carry a tag in their conversation, so that a task's runs can be counted where they cost.

std::string plain_text() {
  return "What is the weather in Jakarta?";
}
std::string counted_text(const std::string& tag) {
  return plain_text() + " [count " + tag + "]";
}

std::optional<std::string> counted_tag(std::string_view body) {
  constexpr std::string_view mark = "[count ";
  const auto at = body.find(mark);
  if (at == std::string_view::npos) return std::nullopt;
  const auto end = body.find(']', at + mark.size());
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(body.substr(at + mark.size(), end - at - mark.size()));
}

// `--upstream URL --io-threads N`: POST /v1/chat/completions goes on to URL/chat/completions;
// GET /count/{tag} answers the calls seen for the tag so far and forgets them.
int counter_role(const std::map<std::string, std::string>& args) {
  const std::string upstream = arg(args, "--upstream", "");
  const unsigned threads = static_cast<unsigned>(std::stoul(arg(args, "--io-threads", "2")));
  struct Counts {
    std::mutex mutex;
    std::unordered_map<std::string, long long> by_tag;
  };
  auto counts = std::make_shared<Counts>();
  host::run_blocking([&]() -> host::Task<void> {
    net::HttpServer server(co_await boost::asio::this_coro::executor,
                           net::ServerOptions{.io_threads = threads});
    server.add_route(
        {"POST", "/v1/chat/completions",
         [counts, upstream](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
           if (auto tag = counted_tag(request.body)) {
             const std::lock_guard lock(counts->mutex);
             ++counts->by_tag[*tag];
           }
           co_return co_await forward_model_call(upstream, request);
         }});
    server.add_route({"GET", "/count/{tag}",
                      [counts](net::ServerRequest& request) -> host::Task<net::ServerResponse> {
                        long long seen = 0;
                        {
                          const std::lock_guard lock(counts->mutex);
                          auto found = counts->by_tag.find(request.path_params.at("tag"));
                          if (found != counts->by_tag.end()) {
                            seen = found->second;
                            counts->by_tag.erase(found);
                          }
                        }
                        co_return net::ServerResponse::text(std::to_string(seen));
                      }});
    server.listen("127.0.0.1", 0);
    co_await until_signalled(server.base_url());
    co_await server.stop();
  }());
  return 0;
}

// ---- JSON-RPC over HTTP

net::RequestOptions request_options() {
  net::RequestOptions options;
  options.timeout = 60.0;
  options.connect_timeout = 10.0;
  return options;
}

host::JsonObject user_message(const std::string& text, const std::string& task_id) {
  host::JsonObject message{
      {"role", "user"},
      {"messageId", host::uuid4()},
      {"kind", "message"},
      {"parts", host::JsonArray{host::JsonObject{{"kind", "text"}, {"text", text}}}}};
  if (!task_id.empty()) message["taskId"] = task_id;
  return message;
}

std::string rpc_text(std::string_view method, host::JsonObject params) {
  static long long next_id = 0;  // each client process runs on one thread
  return host::to_json_text(host::JsonObject{
      {"jsonrpc", "2.0"}, {"id", ++next_id}, {"method", method}, {"params", std::move(params)}});
}

std::string send_text(std::string_view method, const std::string& text,
                      const std::string& task_id) {
  return rpc_text(method, host::JsonObject{{"message", user_message(text, task_id)}});
}

std::string id_text(std::string_view method, const std::string& task_id) {
  return rpc_text(method, host::JsonObject{{"id", task_id}});
}

host::Task<Reply> call(std::string url, std::string body) {
  net::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers = {{"Content-Type", "application/json"}};
  request.options = request_options();
  net::Response response = co_await net::HttpClient().request(std::move(request));
  if (!response.ok()) throw host::RuntimeError("HTTP status " + std::to_string(response.status));
  co_return reply_of(response.body);
}

struct RpcStream {
  net::StreamedResponse response;
  host::AsyncGenerator<net::SseEvent> events;

  // The next reply; none at the end of the stream.
  host::Task<std::optional<Reply>> next() {
    std::optional<net::SseEvent> event = co_await events.next();
    if (!event) co_return std::nullopt;
    co_return reply_of(event->data);
  }
};

host::Task<RpcStream> open_rpc_stream(std::string url, std::string body) {
  net::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  request.options = request_options();
  net::StreamedResponse response = co_await net::HttpClient().open_stream(std::move(request));
  if (!response.ok()) throw host::RuntimeError("HTTP status " + std::to_string(response.status()));
  auto events = response.sse_events();
  co_return RpcStream{std::move(response), std::move(events)};
}

// Reads a stream to its end into `events`; false when it was refused (the reply is in `refusal`).
host::Task<bool> read_stream(RpcStream& stream, TaskEvents& events, Reply* refusal) {
  while (std::optional<Reply> reply = co_await stream.next()) {
    if (reply->is_error) {
      if (refusal) *refusal = std::move(*reply);
      co_return false;
    }
    events.take(reply->result);
  }
  co_return true;
}

// A plain task's stream must end completed with the weather answer.
void expect_answered(Check& check, const TaskEvents& events) {
  if (!events.ended()) {
    check.fail("stream unfinished",
               "task " + events.task_id() + " stopped at '" + events.state() + "'");
  } else if (events.state() != "completed") {
    check.fail("not completed", "task " + events.task_id() + " ended '" + events.state() + "'");
  } else if (!events.answered()) {
    check.fail("wrong answer",
               "task " + events.task_id() + " completed without the weather answer");
  }
}

// ---- the clients

struct ClientSettings {
  std::string url;
  std::string counter_url;
  int burst = 16;
  std::vector<std::pair<std::string, double>> mix;
};

struct Client {
  const ClientSettings& settings;
  Tally& tally;
  std::mt19937_64 random;
  struct Ended {
    std::string task_id;
    std::string state;
  };
  std::deque<Ended> ended;  // the latest tasks the client saw end, for tasks/get

  void saw_end(const std::string& task_id, const std::string& state) {
    if (task_id.empty() || !is_terminal(state)) return;
    ended.push_back({task_id, state});
    if (ended.size() > 64) ended.pop_front();
  }
  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(random); }
  int below(int n) { return static_cast<int>(random() % static_cast<unsigned long long>(n)); }

  // Seconds from a stream's tool result to its end, in the last stream that completed: the
  // model's answer, mostly, and under load anything from a few to a hundred milliseconds.
  double tail = 0.003;
};

// The weather agent's stream: seven events before the final one, the one numbered 4 telling the
// tool's result; from there to the end is the model's answer.
constexpr int kEventsBeforeFinal = 7;
constexpr int kToolResultEvent = 4;

// When a stream's watcher acts: while the run finishes (at random moments between the tool's
// result and the end the last stream had), at a random event, or after the end. Timing cannot do
// better: under load the run's end moves by milliseconds from one task to the next, and the
// faults it looks for open for microseconds.
struct Aim {
  enum class At { finishing, event, end } at = At::finishing;
  int event = 0;
  double delay = 0;
  int volley = 1;

  // The delays of what to send now that event `number` has arrived; none when not now.
  std::vector<double> fire(Client& c, const host::JsonObject& event_json, int number) const {
    std::vector<double> delays;
    if (at == At::finishing && number == kToolResultEvent) {
      for (int i = 0; i < volley; ++i) delays.push_back(c.uniform() * c.tail);
    } else if (at == At::event && number == this->event) {
      delays.push_back(delay);
    } else if (at == At::end && host::get_bool(event_json, "final")) {
      delays.push_back(0);
    }
    return delays;
  }
};

Aim pick_aim(Client& c, double finishing, double at_end, int volley) {
  Aim aim;
  const double roll = c.uniform();
  aim.at = roll < finishing            ? Aim::At::finishing
           : roll < finishing + at_end ? Aim::At::end
                                       : Aim::At::event;
  aim.volley = volley;
  aim.event = c.below(kEventsBeforeFinal);
  aim.delay = c.uniform() < 0.5 ? 0.0 : c.uniform() * 0.001;
  return aim;
}

std::string aim_name(const Aim& aim) {
  switch (aim.at) {
    case Aim::At::finishing:
      return "while the run finishes";
    case Aim::At::event:
      return "at a random event";
    case Aim::At::end:
      return "after the end";
  }
  return {};
}

// Learns the stream's tail from a task that ran to completion.
void learn_tail(Client& c, const TaskEvents& events, long long tool_result_ns) {
  if (tool_result_ns && events.ended() && events.state() == "completed")
    c.tail = static_cast<double>(now_ns() - tool_result_ns) / 1e9;
}

host::Task<Reply> get_task(const Client& c, const std::string& task_id) {
  std::string body = id_text("tasks/get", task_id);
  co_return co_await call(c.settings.url, std::move(body));
}

host::Task<void> plain_stream(Client& c, Check& check) {
  std::string body = send_text("message/stream", plain_text(), "");
  RpcStream stream = co_await open_rpc_stream(c.settings.url, std::move(body));
  TaskEvents events(check, "message/stream", "");
  Reply refusal;
  if (!co_await read_stream(stream, events, &refusal)) {
    check.fail("request refused", "message/stream answered " + refusal.describe());
    co_return;
  }
  check.ran_tasks(1);
  expect_answered(check, events);
  c.saw_end(events.task_id(), events.state());
}

host::Task<void> plain_send(Client& c, Check& check) {
  std::string body = send_text("message/send", plain_text(), "");
  Reply reply = co_await call(c.settings.url, std::move(body));
  if (reply.is_error) {
    check.fail("request refused", "message/send answered " + reply.describe());
    co_return;
  }
  check.ran_tasks(1);
  const std::string id = host::get_string(reply.result, "id");
  if (host::get_string(reply.result, "kind") != "task" || state_of(reply.result) != "completed") {
    check.fail("not completed", "message/send answered a " +
                                    host::get_string(reply.result, "kind") + " " +
                                    task_summary(reply.result));
  } else if (!has_answer(reply.result)) {
    check.fail("wrong answer", "task " + id + " completed without the weather answer");
  }
  c.saw_end(id, state_of(reply.result));
}

// One sender of a burst, on a connection of its own.
struct Sender {
  enum class Outcome { accepted, refused, failed } outcome = Outcome::failed;
  std::string state;
  bool answered = false;
  std::string detail;
};

// What a sender's response says: a run accepted (with how it ended) or refused.
void read_sender(Check& check, const std::string& task_id, bool streaming,
                 const prepared_requests::Response& response, Sender& sender) {
  if (response.status != 200)
    throw host::ConnectionError("HTTP status " + std::to_string(response.status));
  if (!streaming) {
    const Reply reply = reply_of(response.body);
    sender.outcome = reply.is_error ? Sender::Outcome::refused : Sender::Outcome::accepted;
    sender.detail = reply.describe();
    sender.state = state_of(reply.result);
    sender.answered = has_answer(reply.result);
    return;
  }
  net::SseParser parser;
  std::vector<net::SseEvent> events = parser.feed(response.body);
  if (auto last = parser.finish()) events.push_back(std::move(*last));
  TaskEvents taken(check, "message/stream", task_id);
  for (const auto& event : events) {
    const Reply reply = reply_of(event.data);
    if (reply.is_error) {
      // A refusal comes before any event; one after events is a run that failed.
      sender.outcome = taken.count() ? Sender::Outcome::accepted : Sender::Outcome::refused;
      sender.detail = reply.describe();
      sender.state = taken.state();
      return;
    }
    taken.take(reply.result);
  }
  sender.outcome = Sender::Outcome::accepted;
  sender.state = taken.ended() ? taken.state() : "unfinished";
  sender.answered = taken.answered();
}

host::Task<void> await_sender(Check& check, const std::string& task_id, bool streaming,
                              prepared_requests::tcp::socket& socket, std::string unsent,
                              Sender& sender) {
  try {
    co_await prepared_requests::send_rest(socket, std::move(unsent));
    host::Task<prepared_requests::Response> reading = prepared_requests::read_response(socket);
    const prepared_requests::Response response = co_await host::wait_for(std::move(reading), 60.0);
    read_sender(check, task_id, streaming, response, sender);
  } catch (const std::exception& e) {
    sender.outcome = Sender::Outcome::failed;
    sender.detail = e.what();
  }
}

host::Task<std::optional<prepared_requests::tcp::socket>> open_connection(
    prepared_requests::Origin origin) {
  co_return co_await prepared_requests::connect(std::move(origin));
}

host::Task<long long> model_calls(const Client& c, const std::string& tag) {
  net::Request request;
  request.url = c.settings.counter_url + "/count/" + tag;
  request.options = request_options();
  net::Response response = co_await net::HttpClient().request(std::move(request));
  co_return std::stoll(response.body);
}

host::Task<void> burst(Client& c, Check& check, bool streaming) {
  const std::string task_id = host::uuid4();
  const std::string tag = host::uuid4_hex();
  const prepared_requests::Origin origin = prepared_requests::origin_of(c.settings.url);
  const std::size_t count = static_cast<std::size_t>(c.settings.burst);
  std::vector<std::string> requests;
  std::vector<host::Task<std::optional<prepared_requests::tcp::socket>>> connecting;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string body =
        send_text(streaming ? "message/stream" : "message/send", counted_text(tag), task_id);
    requests.push_back(prepared_requests::json_post(origin, body, streaming));
    connecting.push_back(open_connection(origin));
  }
  std::vector<std::optional<prepared_requests::tcp::socket>> sockets =
      co_await host::gather(std::move(connecting));
  // The barrier: every request leaves in this one stretch of the loop.
  std::vector<std::string> unsent;
  for (std::size_t i = 0; i < count; ++i)
    unsent.push_back(prepared_requests::send_now(*sockets[i], requests[i]));
  std::vector<Sender> senders(count);
  std::vector<host::Task<void>> waiting;
  for (std::size_t i = 0; i < count; ++i)
    waiting.push_back(
        await_sender(check, task_id, streaming, *sockets[i], std::move(unsent[i]), senders[i]));
  co_await host::gather(std::move(waiting));

  int accepted = 0, refused = 0;
  for (const auto& s : senders) {
    if (s.outcome == Sender::Outcome::failed) {
      check.fail("request failed", "a sender for task " + task_id + ": " + s.detail);
      continue;
    }
    if (s.outcome == Sender::Outcome::refused) {
      ++refused;
      continue;
    }
    ++accepted;
    if (s.state != "completed") {
      check.fail("not completed",
                 "an accepted sender for task " + task_id + " ended '" + s.state + "' " + s.detail);
    } else if (!s.answered) {
      check.fail("wrong answer", "an accepted sender for task " + task_id +
                                     " completed without the weather answer");
    }
  }
  check.ran_tasks(accepted);
  check.note(std::to_string(accepted) + " of " + std::to_string(senders.size()) +
             " senders accepted");
  if (accepted > 1)
    check.fail("run doubled", std::to_string(accepted) + " of " + std::to_string(senders.size()) +
                                  " senders accepted for task " + task_id);
  if (accepted == 0)
    check.fail("no sender accepted", std::to_string(refused) + " refused for task " + task_id);

  Reply stored = co_await get_task(c, task_id);
  if (stored.is_error) {
    check.fail("task lost", "tasks/get of task " + task_id + " answered " + stored.describe());
  } else {
    if (std::string fault = history_fault(stored.result); !fault.empty())
      check.fail("history doubled", "task " + task_id + ": " + fault);
    if (array_of(stored.result, "artifacts").size() != 1 || !has_answer(stored.result))
      check.fail("artifacts doubled", "task " + task_id + ": " + task_summary(stored.result));
    c.saw_end(task_id, state_of(stored.result));
  }
  // Every accepted sender has heard its run end, so every run has made its model calls.
  const long long calls = co_await model_calls(c, tag);
  if (calls != 2)
    check.fail("model calls not one conversation",
               std::to_string(calls) + " model calls (2 in a conversation) for task " + task_id);
}

host::Task<void> burst_stream(Client& c, Check& check) {
  co_await burst(c, check, true);
}
host::Task<void> burst_send(Client& c, Check& check) {
  co_await burst(c, check, false);
}

// Runs a new task's stream to its end into `events`, starting `act(task id, delay)` as tasks of
// their own when `aim` fires, and returns what they came to once all have ended: they hold the
// client and the check, so a stream that fails is rethrown only then. `act` catches its own
// failures.
template <class T, class Act>
host::Task<std::vector<T>> stream_acting(Client& c, Check& check, Aim aim, TaskEvents& events,
                                         Act act) {
  std::string body = send_text("message/stream", plain_text(), "");
  RpcStream stream = co_await open_rpc_stream(c.settings.url, std::move(body));
  std::vector<host::TaskHandle<T>> acting;
  long long tool_result_ns = 0;
  int number = 0;
  std::exception_ptr broken;
  try {
    while (std::optional<Reply> reply = co_await stream.next()) {
      if (reply->is_error) {
        check.fail("request refused", "message/stream answered " + reply->describe());
        break;
      }
      events.take(reply->result);
      if (number == kToolResultEvent) tool_result_ns = now_ns();
      if (acting.empty())
        for (double delay : aim.fire(c, reply->result, number))
          acting.push_back(host::create_task(act(events.task_id(), delay)));
      ++number;
    }
  } catch (const std::exception&) {
    broken = std::current_exception();
  }
  std::vector<T> outcomes;
  for (auto& handle : acting) outcomes.push_back(co_await handle.result());
  if (broken) std::rethrow_exception(broken);
  learn_tail(c, events, tool_result_ns);
  co_return outcomes;
}

// Catches its failure: the stream it watches may fail first, and must not leave it running.
host::Task<Reply> cancel_later(Client& c, std::string task_id, double delay) {
  Reply reply;
  try {
    if (delay > 0) co_await host::sleep(delay);
    std::string body = id_text("tasks/cancel", task_id);
    reply = co_await call(c.settings.url, std::move(body));
  } catch (const std::exception& e) {
    reply.failure = e.what();
  }
  co_return reply;
}

host::Task<void> cancel_finishing(Client& c, Check& check) {
  const Aim aim = pick_aim(c, 0.7, 0.1, 4);
  TaskEvents events(check, "message/stream", "");
  auto cancel = [&c](std::string task_id, double delay) {
    return cancel_later(c, std::move(task_id), delay);
  };
  std::vector<Reply> answers = co_await stream_acting<Reply>(c, check, aim, events, cancel);
  const std::string id = events.task_id();
  if (id.empty()) co_return;
  check.ran_tasks(1);
  if (answers.empty()) {
    Reply late = co_await cancel_later(c, id, 0);
    answers.push_back(std::move(late));
  }
  check.note(aim_name(aim) + ", ended " + events.state());
  const Reply stored = co_await get_task(c, id);
  const std::string stored_state = stored.is_error ? stored.describe() : state_of(stored.result);

  int canceled = 0;
  for (const auto& answer : answers) {
    if (!answer.failure.empty()) {
      check.fail("request failed", "tasks/cancel of task " + id + ": " + answer.failure);
    } else if (!answer.is_error && state_of(answer.result) == "canceled") {
      ++canceled;
      check.note("cancel answered canceled");
    } else if (answer.is_error && answer.code == kTaskNotCancelable) {
      check.note("cancel refused as not cancelable");
    } else {
      check.fail("cancel answer", "tasks/cancel of task " + id + " answered " + answer.describe() +
                                      " " + (answer.is_error ? "" : task_summary(answer.result)));
    }
  }
  if (!events.ended()) {
    check.fail("stream unfinished", "task " + id + " stopped at '" + events.state() + "'");
  } else if (events.state() == "completed") {
    if (canceled)
      check.fail("canceled a completed task",
                 std::to_string(canceled) + " of " + std::to_string(answers.size()) +
                     " tasks/cancel answered canceled, the stream of task " + id +
                     " ended completed");
    if (stored.is_error || stored_state != "completed" || !has_answer(stored.result))
      check.fail("completed task overwritten",
                 "the stream of task " + id + " ended completed, tasks/get shows " +
                     (stored.is_error ? stored_state : task_summary(stored.result)));
    if (!events.answered())
      check.fail("wrong answer", "task " + id + " completed without the weather answer");
  } else if (events.state() == "canceled") {
    if (!canceled)
      check.fail("cancel answer",
                 "the stream of task " + id + " ended canceled, no tasks/cancel answered canceled");
    if (stored_state != "canceled")
      check.fail("store differs from stream",
                 "task " + id + " ended canceled, tasks/get shows " + stored_state);
  } else {
    check.fail("not completed", "task " + id + " ended '" + events.state() + "'");
  }
  c.saw_end(id, stored_state);
}

struct Resubscription {
  std::string state;
  bool ended = false;
  bool refused = false;
  bool began_ended = false;  // with a snapshot of the task ended
  std::string detail;
  std::string failure;
};

// Catches its failure, as cancel_later does.
host::Task<Resubscription> resubscribe_later(Client& c, std::string task_id, double delay,
                                             Check& check) {
  Resubscription r;
  try {
    if (delay > 0) co_await host::sleep(delay);
    std::string body = id_text("tasks/resubscribe", task_id);
    RpcStream stream = co_await open_rpc_stream(c.settings.url, std::move(body));
    TaskEvents events(check, "tasks/resubscribe", task_id);
    Reply refusal;
    r.refused = !co_await read_stream(stream, events, &refusal);
    r.detail = refusal.describe();
    r.state = events.state();
    r.ended = events.ended();
    r.began_ended = events.began_ended();
  } catch (const std::exception& e) {
    r.failure = e.what();
  }
  co_return r;
}

host::Task<void> resubscribe(Client& c, Check& check) {
  const Aim aim = pick_aim(c, 0.5, 0.1, 2);
  TaskEvents events(check, "message/stream", "");
  auto resubscribe = [&c, &check](std::string task_id, double delay) {
    return resubscribe_later(c, std::move(task_id), delay, check);
  };
  std::vector<Resubscription> outcomes =
      co_await stream_acting<Resubscription>(c, check, aim, events, resubscribe);
  if (events.task_id().empty()) co_return;
  check.ran_tasks(1);
  check.note(aim_name(aim));
  expect_answered(check, events);
  if (outcomes.empty()) {
    Resubscription late = co_await resubscribe_later(c, events.task_id(), 0, check);
    outcomes.push_back(std::move(late));
  }
  const Reply stored = co_await get_task(c, events.task_id());
  const std::string stored_state = stored.is_error ? stored.describe() : state_of(stored.result);
  for (const auto& r : outcomes) {
    check.note(r.began_ended ? "resubscribed after the end" : "resubscribed before the end");
    if (!r.failure.empty()) {
      check.fail("request failed",
                 "tasks/resubscribe of task " + events.task_id() + ": " + r.failure);
    } else if (r.refused) {
      check.fail("resubscribe refused", "task " + events.task_id() + ": " + r.detail);
    } else if (!r.ended) {
      check.fail("resubscribe unfinished",
                 "task " + events.task_id() + " stopped at '" + r.state + "'");
    } else if (r.state != stored_state || r.state != events.state()) {
      check.fail("resubscribe end differs", "task " + events.task_id() + ": resubscribe ended '" +
                                                r.state + "', its stream '" + events.state() +
                                                "', tasks/get '" + stored_state + "'");
    }
  }
  c.saw_end(events.task_id(), events.state());
}

host::Task<void> read_back(Client& c, Check& check) {
  if (c.ended.empty()) {
    // Nothing to read yet: a task to read later.
    co_await plain_stream(c, check);
    co_return;
  }
  const Client::Ended task =
      c.ended[static_cast<std::size_t>(c.below(static_cast<int>(c.ended.size())))];
  const Reply stored = co_await get_task(c, task.task_id);
  if (stored.is_error) {
    check.fail("read differs", "tasks/get of task " + task.task_id + " (ended '" + task.state +
                                   "') answered " + stored.describe());
  } else if (state_of(stored.result) != task.state ||
             (task.state == "completed" && !has_answer(stored.result))) {
    check.fail("read differs", "task " + task.task_id + " ended '" + task.state +
                                   "', tasks/get shows " + task_summary(stored.result));
  } else if (std::string fault = history_fault(stored.result); !fault.empty()) {
    check.fail("history doubled", "task " + task.task_id + ": " + fault);
  }
}

host::Task<void> disconnect(Client& c, Check& check) {
  const int keep = 1 + c.below(6);
  std::string id;
  bool ended = false;
  {
    std::string body = send_text("message/stream", plain_text(), "");
    RpcStream stream = co_await open_rpc_stream(c.settings.url, std::move(body));
    TaskEvents events(check, "message/stream", "");
    while (events.count() < keep && !events.ended()) {
      std::optional<Reply> reply = co_await stream.next();
      if (!reply) break;
      if (reply->is_error) {
        check.fail("request refused", "message/stream answered " + reply->describe());
        co_return;
      }
      events.take(reply->result);
    }
    id = events.task_id();
    ended = events.ended();
    stream.response.close();
  }
  if (id.empty()) co_return;
  check.ran_tasks(1);
  check.note(ended ? "stream ended before the disconnect" : "disconnected mid-stream");
  // The task runs on without its stream.
  std::string state;
  Reply stored;
  for (int tries = 0; tries < 1500; ++tries) {
    stored = co_await get_task(c, id);
    state = stored.is_error ? stored.describe() : state_of(stored.result);
    if (stored.is_error || is_terminal(state)) break;
    co_await host::sleep(0.02);
  }
  if (state != "completed" || !has_answer(stored.result))
    check.fail("lost after disconnect",
               "task " + id + " after the disconnect: " +
                   (stored.is_error ? state : task_summary(stored.result)));
  c.saw_end(id, state);
}

struct Operation {
  const char* name;
  host::Task<void> (*run)(Client&, Check&);
};

constexpr Operation kOperations[] = {
    {"stream", plain_stream},   {"send", plain_send},         {"burst_stream", burst_stream},
    {"burst_send", burst_send}, {"cancel", cancel_finishing}, {"resubscribe", resubscribe},
    {"get", read_back},         {"disconnect", disconnect},
};

const Operation* operation_named(const std::string& name) {
  for (const auto& op : kOperations)
    if (name == op.name) return &op;
  return nullptr;
}

std::vector<std::pair<std::string, double>> parse_mix(const std::string& text) {
  std::vector<std::pair<std::string, double>> mix;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    const auto eq = item.find('=');
    const std::string name = item.substr(0, eq);
    if (!operation_named(name)) throw host::ValueError("no operation '" + name + "' in --mix");
    const double weight = eq == std::string::npos ? 1.0 : std::stod(item.substr(eq + 1));
    if (weight > 0) mix.emplace_back(name, weight);
  }
  if (mix.empty()) throw host::ValueError("--mix names no operation");
  return mix;
}

const Operation& pick_operation(Client& c) {
  double total = 0;
  for (const auto& [name, weight] : c.settings.mix) total += weight;
  double roll = c.uniform() * total;
  for (const auto& [name, weight] : c.settings.mix) {
    if (roll < weight) return *operation_named(name);
    roll -= weight;
  }
  return *operation_named(c.settings.mix.back().first);
}

host::Task<void> client_loop(Client& c, long long start_ns, long long end_ns) {
  while (now_ns() < start_ns) co_await host::sleep(0.001);
  while (now_ns() < end_ns) {
    const Operation& op = pick_operation(c);
    Check check(c.tally, op.name);
    try {
      co_await op.run(c, check);
    } catch (const std::exception& e) {
      check.fail("request failed", e.what());
    }
  }
}

// `--url URL --counter-url URL --clients N --start-ns T --end-ns T --burst K --mix M`: prints its
// tally.
int clients_role(const std::map<std::string, std::string>& args) {
  ClientSettings settings;
  settings.url = arg(args, "--url", "");
  settings.counter_url = arg(args, "--counter-url", "");
  settings.burst = std::stoi(arg(args, "--burst", "16"));
  settings.mix = parse_mix(arg(args, "--mix", ""));
  const int count = std::stoi(arg(args, "--clients", "8"));
  const long long start_ns = std::stoll(arg(args, "--start-ns", "0"));
  const long long end_ns = std::stoll(arg(args, "--end-ns", "0"));
  Tally tally;
  std::random_device seed;
  std::vector<Client> clients;
  for (int i = 0; i < count; ++i)
    clients.push_back(Client{settings, tally, std::mt19937_64(seed()), {}});
  host::run_blocking([&]() -> host::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // A client may hold a burst's senders and a stream's watchers open at once: no client may
    // wait for another's connections.
    const std::size_t most =
        static_cast<std::size_t>(count) * static_cast<std::size_t>(settings.burst + 3) + 16;
    net::ConnectionPool::of(executor).set_limits(
        net::PoolLimits{.max_per_origin = most, .max_total = most});
    std::vector<host::Task<void>> loops;
    for (auto& client : clients) loops.push_back(client_loop(client, start_ns, end_ns));
    co_await host::gather(std::move(loops));
  }());
  tally.print();
  return 0;
}

// ---- the driver

void print_report(const Tally& tally, double seconds) {
  std::printf("\n%-16s %12s %12s\n", "operation", "operations", "violating");
  for (const auto& [name, o] : tally.operations)
    std::printf("%-16s %12lld %12lld\n", name.c_str(), o.count, o.violating);
  std::printf("\ntasks %lld in %.1f s: %.0f tasks/s\n", tally.tasks, seconds,
              static_cast<double>(tally.tasks) / seconds);
  std::printf("\n%-56s %10s\n", "outcome", "count");
  for (const auto& [name, n] : tally.outcomes) std::printf("%-56s %10lld\n", name.c_str(), n);
  if (tally.violations.empty()) {
    std::printf("\nno violations\n");
    return;
  }
  std::printf("\n%-34s %10s  %s\n", "violation", "count", "first seen");
  for (const auto& [kind, v] : tally.violations)
    std::printf("%-34s %10lld  %s\n", kind.c_str(), v.count, v.first.c_str());
}

int driver(const std::map<std::string, std::string>& args) {
  const double seconds = std::stod(arg(args, "--seconds", "180"));
  const std::string io_threads = arg(args, "--io-threads", "8");
  const int clients = std::stoi(arg(args, "--clients", "240"));
  const int processes =
      std::max(1, std::min(clients, std::stoi(arg(args, "--client-processes", "4"))));
  const std::string burst = arg(args, "--burst", "16");
  const std::string model_threads = arg(args, "--model-threads", "2");
  const std::string mix =
      arg(args, "--mix",
          "stream=2,send=2,burst_stream=2,burst_send=2,cancel=8,resubscribe=6,get=2,disconnect=1");
  parse_mix(mix);

  Child model = spawn_self({"--role", "model", "--io-threads", model_threads}, true);
  const std::string model_url = read_url(model);
  Child counter = spawn_self(
      {"--role", "counter", "--upstream", model_url, "--io-threads", model_threads}, true);
  const std::string counter_url = read_url(counter);
  Child server = spawn_self(
      {"--role", "server", "--model-url", counter_url + "/v1", "--io-threads", io_threads}, true);
  const std::string url = read_url(server);
  std::printf(
      "served chaos: %d clients in %d processes, agent on %s io threads, %.0f s, bursts of %s "
      "senders\nmix %s\n",
      clients, processes, io_threads.c_str(), seconds, burst.c_str(), mix.c_str());
  std::fflush(stdout);

  // One task first, so that the server is known to answer before the clock starts.
  {
    Tally warm_up;
    ClientSettings settings{url, counter_url, 1, {}};
    Client client{settings, warm_up, std::mt19937_64(1), {}};
    host::run_blocking([&]() -> host::Task<void> {
      Check check(warm_up, "warm-up");
      co_await plain_stream(client, check);
    }());
    if (!warm_up.violations.empty()) {
      std::fprintf(stderr, "the agent did not answer its first task: %s\n",
                   warm_up.violations.begin()->second.first.c_str());
      return 1;
    }
  }

  const long long start_ns = now_ns() + 300'000'000;
  const long long end_ns = start_ns + static_cast<long long>(seconds * 1e9);
  std::vector<Child> drivers;
  for (int p = 0; p < processes; ++p) {
    const int share = clients / processes + (p < clients % processes ? 1 : 0);
    drivers.push_back(
        spawn_self({"--role", "clients", "--url", url, "--counter-url", counter_url, "--clients",
                    std::to_string(share), "--start-ns", std::to_string(start_ns), "--end-ns",
                    std::to_string(end_ns), "--burst", burst, "--mix", mix},
                   false));
  }
  Tally tally;
  for (auto& d : drivers) {
    for (std::string line = read_line(d); !line.empty() && line != "end"; line = read_line(d))
      tally.merge_line(line);
    reap(d);
  }
  const double measured = static_cast<double>(now_ns() - start_ns) / 1e9;
  stop(server);
  stop(counter);
  stop(model);
  std::printf("measured %.1f s (the window, and the operations running at its end)\n", measured);
  print_report(tally, seconds);
  return tally.violations.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return served_weather::run_role(argc, argv, "served chaos bench",
                                  {{"model", model_role},
                                   {"counter", counter_role},
                                   {"server", server_role},
                                   {"clients", clients_role},
                                   {"driver", driver}});
}
