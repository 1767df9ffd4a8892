// The conversation memory kept in the mem0 service: memories are searched for a query, rendered
// as a block for the prompt and saved turn by turn, separated by user id. Search and saving never
// raise. Each service call blocks until the service has answered; from a task on the event loop,
// run it through host::to_thread. The calls run on loops the memory keeps (host::BlockingLoops), so
// that one call reuses the connection an earlier one left open.
//
// Thread-safety: search, add_message and save_interaction may be called from several threads at
// once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavren_agents/memory/base.hpp"
#include "tavren_agents/memory/factory.hpp"

namespace mem0 {
class MemoryService;
struct MemoryConfig;
}  // namespace mem0

namespace host {
class BlockingLoops;
}

namespace tavren_agents::memory {

class Mem0Memory : public BaseMemory {
 public:
  // Reads MEM0_API_KEY (required) and MEM0_BASE_URL (optional) and sets up the service client.
  explicit Mem0Memory(std::optional<std::string> namespace_ = std::nullopt,
                      std::int64_t limit = MemoryDefaults::RETRIEVAL_LIMIT,
                      std::int64_t max_chars = MemoryDefaults::MAX_CHARS);
  // The factory's road in: "namespace", "limit" and "max_chars" by name; limit and max_chars are
  // taken as whole numbers (numbers, or text holding one); any other name is a host::TypeError.
  static std::shared_ptr<Mem0Memory> from_kwargs(const MemoryKwargs& kwargs);

  // host::ValueError when MEM0_API_KEY is unset or blank.
  static void validate_env();

  // Always a new empty list: the service is not asked.
  MessageList get_messages() override;
  // Sends one message under MemoryDefaults::DEFAULT_USER_ID. Never raises.
  void add_message(const ChatMessage& message) override;
  // host::NotImplementedError.
  void clear() override;

  bool has_method(std::string_view name) const override;
  // The user's memories for the query (limit: the field `limit` when not given). Never raises:
  // on failure the result is empty. A hit among the first three (the log preview) that is not a
  // map fails the search; later hits are handed on as they came.
  host::JsonArray search(std::string_view query, const std::string& user_id,
                         std::optional<std::int64_t> limit = std::nullopt) override;
  // Sends the turn (each text cut to max_chars characters) as one "add". Never raises: a failure
  // is logged at DEBUG.
  void save_interaction(std::string_view user_text, std::string_view ai_text, const std::string& user_id) override;
  // The memory block for the prompt, or the empty text when there is nothing to render.
  std::string format_hits(const host::JsonArray& hits, std::int64_t max_items = MemoryDefaults::MAX_ITEMS) override;

  std::string_view class_name() const override { return "Mem0Memory"; }

  const std::optional<std::string>& memory_namespace() const noexcept { return namespace_; }
  std::int64_t limit() const noexcept { return limit_; }
  std::int64_t max_chars() const noexcept { return max_chars_; }
  mem0::MemoryService& client() const noexcept { return *client_; }

  // How the two kinds of service client are made: the hosted client from a key and an optional
  // base URL, else the configured memory. Replaceable, so that tests can make either fail.
  struct ClientMakers {
    std::function<std::shared_ptr<mem0::MemoryService>(const std::string& api_key,
                                                       const std::optional<std::string>& base_url)>
        hosted;
    std::function<std::shared_ptr<mem0::MemoryService>(mem0::MemoryConfig config)> configured;
  };
  static ClientMakers& client_makers();

 private:
  std::shared_ptr<host::BlockingLoops> loops_;
  std::shared_ptr<mem0::MemoryService> client_;
  std::optional<std::string> namespace_;
  std::int64_t limit_;
  std::int64_t max_chars_;
};

// The key as read (blanks kept); host::ValueError when it is unset or blank.
std::string _validate_mem0_api_key();
// The hosted client, else the configured memory; host::RuntimeError when neither can be made.
std::shared_ptr<mem0::MemoryService> _create_mem0_client(const std::string& api_key);

// The module "tavren_agents.memory.mem0_memory" as the memory factory loads it.
MemoryModule load_mem0_memory_module();

}  // namespace tavren_agents::memory
