/*
 * Keeps conversation memories in the Mem0 service and renders search hits as a block for a prompt.
 * Construction converts the keyword arguments, reads the key from the environment and makes a
 * client, trying a second kind if the first fails; errors there reach the caller. Afterwards
 * add_message, search and save_interaction run the client's tasks through loops_ and turn a
 * std::exception into a debug line, so a failing service costs the memories but not the
 * conversation. No messages are held locally: get_messages is empty and clear raises.
 */
#include "tavren_agents/memory/mem0_memory.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "host/errors.hpp"
#include "host/pyformat.hpp"
#include "host/task.hpp"
#include "host/unicode.hpp"
#include "host/blocking_loops.hpp"
#include "platform/mem0/memory.hpp"
#include "platform/mem0/memory_client.hpp"
#include "tavren_agents/utils/logger_manager.hpp"

namespace tavren_agents::memory {

namespace {

host::Logger& mem0_memory_logger() {
  static host::Logger& instance =
      utils::LoggerManager::instance().get_logger("tavren_agents.memory.mem0_memory");
  return instance;
}

// A value made only of whitespace counts as missing. Any other value is returned exactly as set,
// not stripped.
std::optional<std::string> read_api_key_if_present() {
  const char* value = std::getenv("MEM0_API_KEY");
  if (!value || host::strip(value).empty()) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_base_url() {
  const char* value = std::getenv("MEM0_BASE_URL");
  // An empty value counts as unset, so the client makers receive no base URL instead of an empty
  // one.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The first `count` characters, with the slice rules of text (a negative count drops from the end).
std::string cut(std::string_view text, std::int64_t count) {
  // Only the end of the slice is given: on "hello" a count of 3 keeps "hel", and a count of -2
  // keeps "hel" too.
  return host::utf8_slice(text, std::nullopt, static_cast<std::ptrdiff_t>(count));
}

// Lengths are counted in characters, so no multi-byte character is split. A text of 100 characters
// comes back whole; one of 101 becomes its first 100 and "...".
std::string log_preview(std::string_view text) {
  const auto limit = static_cast<std::size_t>(MemoryDefaults::LOG_PREVIEW_LENGTH);
  if (host::utf8_length(text) <= limit) return std::string(text);
  return std::string(host::utf8_prefix(text, limit)) + "...";
}

host::JsonObject message_record(std::string_view role, std::string_view content, std::int64_t max_chars) {
  host::JsonObject record;
  record["role"] = role;
  record["content"] = cut(content, max_chars);
  return record;
}

// Converts a keyword value to a signed 64-bit integer. Booleans become 1 or 0, fractions are
// dropped toward zero (100.9 gives 100), and text must be a decimal integer, with whitespace
// around it allowed. Numbers that do not fit and unreadable text raise ValueError; null, lists and
// maps raise TypeError. Messages carry the argument's name.
std::int64_t whole_number(const host::Json& value, std::string_view name) {
  switch (value.kind()) {
    case boost::json::kind::int64: return value.get_int64();
    case boost::json::kind::uint64:
      if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw host::ValueError("'" + std::string(name) + "' is out of range: " + host::py_repr(value));
      return static_cast<std::int64_t>(value.get_uint64());
    case boost::json::kind::bool_: return value.get_bool() ? 1 : 0;
    case boost::json::kind::double_:
      // This must come before the range check: a NaN compares false with any bound and would slip
      // through to the cast.
      if (!std::isfinite(value.get_double()))
        throw host::ValueError("'" + std::string(name) + "' cannot be " + host::py_float_repr(value.get_double()));
      // The bound of the agents' own memory options: past it the conversion is undefined.
      if (std::fabs(value.get_double()) >= 9.2e18)
        throw host::ValueError("'" + std::string(name) + "' is out of range: " + host::py_repr(value));
      return static_cast<std::int64_t>(value.get_double());
    case boost::json::kind::string: {
      const std::string text(host::strip(value.get_string()));
      char* end = nullptr;
      // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would
      // reject a good number.
      errno = 0;
      const long long parsed = std::strtoll(text.c_str(), &end, 10);
      // The end check refuses trailing characters, as in "7.5" or "12abc". Empty text needs its
      // own test, because parsing it stops at the terminator just as a complete number does.
      if (text.empty() || *end != '\0' || errno == ERANGE)
        throw host::ValueError("'" + std::string(name) + "' is not a whole number: " + host::py_repr(value));
      return parsed;
    }
    default:
      throw host::TypeError("'" + std::string(name) + "' must be a whole number, not " + host::py_repr(value));
  }
}

}  // namespace

// Returned by mutable reference: assigning a maker changes which client later constructions get,
// while existing memories keep the client they hold.
Mem0Memory::ClientMakers& Mem0Memory::client_makers() {
  static ClientMakers makers{
      [](const std::string& api_key, const std::optional<std::string>& base_url) {
        return std::make_shared<mem0::MemoryClient>(api_key, base_url);
      },
      [](mem0::MemoryConfig config) { return std::make_shared<mem0::Memory>(std::move(config)); },
  };
  return makers;
}

// The constructor calls this, so the key is also checked for a memory built directly, without the
// factory's validate_env step.
std::string _validate_mem0_api_key() {
  auto key = read_api_key_if_present();
  if (!key)
    throw host::ValueError(
        "MEM0_API_KEY is required for Mem0 cloud. Set it in the environment before initializing Mem0Memory.");
  return *key;
}

// Tries the hosted client first and falls back to a general memory configured with the "mem0"
// provider. Each failure is only logged at debug level; RuntimeError is raised when both have
// failed. The log lines show a fixed mask in place of the key.
std::shared_ptr<mem0::MemoryService> _create_mem0_client(const std::string& api_key) {
  const std::optional<std::string> base_url = read_base_url();
  try {
    auto client = Mem0Memory::client_makers().hosted(api_key, base_url);
    mem0_memory_logger().info("Mem0Memory: Initialized MemoryClient (cloud) with api_key=***");
    return client;
  } catch (const std::exception& e) {
    mem0_memory_logger().debug("Failed to initialize MemoryClient: {}", e.what());
  }
  try {
    mem0::VectorStoreConfig store;
    store.provider = "mem0";
    store.config["api_key"] = api_key;
    // The entry is left out entirely when no base URL is set.
    if (base_url) store.config["base_url"] = *base_url;
    auto memory = Mem0Memory::client_makers().configured(mem0::MemoryConfig{std::move(store)});
    mem0_memory_logger().info("Mem0Memory: Initialized Memory (cloud) with api_key=***");
    return memory;
  } catch (const std::exception& e) {
    mem0_memory_logger().debug("Failed to initialize Memory with cloud config: {}", e.what());
  }
  throw host::RuntimeError(
      "Failed to initialize Mem0 cloud client. Ensure 'mem0ai' SDK supports cloud configuration with api_key.");
}

Mem0Memory::Mem0Memory(std::optional<std::string> namespace_, std::int64_t limit, std::int64_t max_chars)
    : loops_(std::make_shared<host::BlockingLoops>()),
      client_(_create_mem0_client(_validate_mem0_api_key())),
      namespace_(std::move(namespace_)),
      limit_(limit),
      max_chars_(max_chars) {}

// The constructor takes whole numbers, so `limit` and `max_chars` are converted here, before the
// key is checked and the client made: a value that is no number fails without a client.
std::shared_ptr<Mem0Memory> Mem0Memory::from_kwargs(const MemoryKwargs& kwargs) {
  // Arguments that are not given keep these values: no namespace, 5 memories per search and 1500
  // characters per text. A null namespace means the same as none.
  std::optional<std::string> memory_namespace;
  std::int64_t limit = MemoryDefaults::RETRIEVAL_LIMIT;
  std::int64_t max_chars = MemoryDefaults::MAX_CHARS;
  for (const auto& [name, value] : kwargs) {
    if (name == "namespace") {
      if (value.is_string()) memory_namespace = std::string(value.get_string());
      else if (!value.is_null()) throw host::TypeError("'namespace' must be a text or null, not " + host::py_repr(value));
    } else if (name == "limit") {
      limit = whole_number(value, name);
    } else if (name == "max_chars") {
      max_chars = whole_number(value, name);
    } else {
      throw host::TypeError("Mem0Memory got an unexpected keyword argument '" + std::string(name) + "'");
    }
  }
  return std::make_shared<Mem0Memory>(std::move(memory_namespace), limit, max_chars);
}

// Checks only that a key is present and makes no client, so the factory can report a missing
// setting before it constructs anything.
void Mem0Memory::validate_env() {
  if (!read_api_key_if_present())
    throw host::ValueError("MEM0_API_KEY is required but not set. Add it to your .env file and environment.");
}

// Each call returns a new empty list, so messages added earlier do not show up here and changes to
// the list do not reach the service.
MessageList Mem0Memory::get_messages() { return std::make_shared<std::vector<ChatMessage>>(); }

void Mem0Memory::clear() {
  throw host::NotImplementedError(
      "clear() is not implemented for Mem0Memory. Use mem0's native delete methods if memory clearing is needed.");
}

// Keep these names in step with the overrides below; callers probe here before using an optional
// operation.
bool Mem0Memory::has_method(std::string_view name) const {
  return name == MemoryMethod::SEARCH || name == MemoryMethod::SAVE_INTERACTION || name == MemoryMethod::FORMAT_HITS;
}

// The interface passes no user, so the message is stored under the default user id. Because errors
// are swallowed, add_messages goes on to the next message after one fails.
void Mem0Memory::add_message(const ChatMessage& message) {
  try {
    host::JsonArray messages{message_record(message.role, message.content, max_chars_)};
    loops_->run(client_->add(std::move(messages), std::string(MemoryDefaults::DEFAULT_USER_ID)));
  } catch (const std::exception& e) {
    mem0_memory_logger().debug(std::string("Mem0Memory.add_message ignored error: ") + e.what());
  }
}

host::JsonArray Mem0Memory::search(std::string_view query, const std::string& user_id,
                                   std::optional<std::int64_t> limit) {
  try {
    // Only a missing limit falls back to the configured one; an explicit 0 is passed on as 0.
    const std::int64_t k = limit.value_or(limit_);
    mem0_memory_logger().info("Mem0Memory: Searching memories for user_id='" + user_id + "' with query='" +
                              std::string(query) + "' (limit=" + std::to_string(k) + ")");
    const host::Json reply = loops_->run(client_->search(std::string(query), user_id, k));

    // Two reply shapes are accepted: a map with a list under "results", or a bare list. Anything
    // else counts as nothing retrieved. The pointer refers into `reply`, which therefore has to
    // outlive it.
    const host::JsonArray* found = nullptr;
    if (reply.is_object()) {
      const host::Json* results = host::find(reply.get_object(), "results");
      if (results && results->is_array()) found = &results->get_array();
    } else if (reply.is_array()) {
      found = &reply.get_array();
    }
    if (!found) {
      mem0_memory_logger().info("Mem0Memory: No memories retrieved for user_id='" + user_id + "'");
      return {};
    }

    const host::JsonArray& hits = *found;
    host::JsonArray shown;
    // This loop only builds the log line from the first three hits; the full list is returned. The
    // throw for a hit that is not a map lands in the catch below, so the search then returns an
    // empty list.
    for (std::size_t i = 0; i < hits.size() && i < 3; ++i) {
      if (!hits[i].is_object()) throw host::TypeError("a search hit is not a map: " + host::py_repr(hits[i]));
      const host::JsonObject& hit = hits[i].get_object();
      // Presence of the key is enough here, even with an empty value, whereas format_hits skips
      // empty values.
      if (const host::Json* memory = host::find(hit, "memory")) shown.push_back(*memory);
      else if (const host::Json* text = host::find(hit, "text")) shown.push_back(*text);
      else shown.push_back(boost::json::string(host::py_str(hit)));
    }
    mem0_memory_logger().info("Mem0Memory: Retrieved " + std::to_string(hits.size()) + " memories for user_id='" +
                              user_id + "': " + host::py_repr(shown));
    return hits;
  } catch (const std::exception& e) {
    mem0_memory_logger().debug(std::string("Mem0Memory.search ignored error: ") + e.what());
    return {};
  }
}

void Mem0Memory::save_interaction(std::string_view user_text, std::string_view ai_text, const std::string& user_id) {
  try {
    // Both sides of the turn go to the service in one call, each cut to max_chars_ on its own.
    host::JsonArray messages{message_record("user", user_text, max_chars_),
                             message_record("assistant", ai_text, max_chars_)};
    mem0_memory_logger().info("Mem0Memory: Saving interaction for user_id='" + user_id + "' - User: '" +
                              log_preview(user_text) + "' AI: '" + log_preview(ai_text) + "'");
    mem0_memory_logger().debug("Mem0Memory: Full interaction for user_id='" + user_id + "' - User: '" + std::string(user_text) +
                   "' AI: '" + std::string(ai_text) + "'");
    loops_->run(client_->add(std::move(messages), user_id));
    mem0_memory_logger().info("Mem0Memory: Successfully saved interaction for user_id='" + user_id + "'");
  } catch (const std::exception& e) {
    mem0_memory_logger().debug(std::string("Mem0Memory.save_interaction ignored error: ") + e.what());
  }
}

std::string Mem0Memory::format_hits(const host::JsonArray& hits, std::int64_t max_items) {
  const auto size = static_cast<std::int64_t>(hits.size());
  // A negative max_items drops hits from the end, as a slice would. With 5 hits, 8 gives 5, 3
  // gives 3, -2 gives 3 and -9 gives 0.
  const std::int64_t count = max_items >= 0 ? std::min(max_items, size) : std::max<std::int64_t>(size + max_items, 0);
  std::vector<std::string> lines;
  for (std::int64_t i = 0; i < count; ++i) {
    const host::Json& hit = hits[static_cast<std::size_t>(i)];
    std::string text;
    bool picked = false;
    if (hit.is_object()) {
      for (std::string_view key : {"memory", "text", "content"}) {
        const host::Json* value = host::find(hit.get_object(), key);
        // An empty or null value does not end the search for a text: a hit with "memory" empty and
        // "text" set to "likes tea" gives "- likes tea".
        if (value && host::truthy(*value)) {
          text = host::py_str(*value);
          picked = true;
          break;
        }
      }
    }
    // A hit that is not a map, or has none of the three keys filled, is rendered whole.
    if (!picked) text = host::py_str(hit);
    lines.push_back("- " + text);
  }
  // With no lines the result is an empty string, so a prompt gets no empty pair of tags.
  if (lines.empty()) {
    mem0_memory_logger().info("Mem0Memory: No memories to format for prompt");
    return "";
  }
  // Two hits "a" and "b" give the opening tag, "- a", "- b" and the closing tag on lines of their
  // own, then a blank line that separates the block from whatever follows it.
  std::string block = std::string(MemoryDefaults::MEMORY_TAG_OPEN) + "\n";
  for (std::size_t i = 0; i < lines.size(); ++i) block += (i ? "\n" : "") + lines[i];
  block += "\n" + std::string(MemoryDefaults::MEMORY_TAG_CLOSE) + "\n\n";
  // The trailing newlines are stripped for the log only; the returned block keeps them.
  mem0_memory_logger().info("Mem0Memory: Formatted " + std::to_string(lines.size()) +
                            " memories for prompt: " + std::string(host::strip(block)));
  return block;
}

// validate_env is static and not virtual, so the table must name Mem0Memory's own version;
// BaseMemory's would check nothing.
MemoryModule load_mem0_memory_module() {
  mem0_memory_logger();  // the module's logger is taken when the module loads
  return {{"Mem0Memory",
           MemoryClass{&Mem0Memory::validate_env,
                       [](const MemoryKwargs& kwargs) -> std::shared_ptr<BaseMemory> {
                         return Mem0Memory::from_kwargs(kwargs);
                       }}}};
}

}  // namespace tavren_agents::memory
