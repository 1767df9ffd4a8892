// The turns of runs that share stored state: runs that read one thread's state and write their own
// over it (one checkpointer, one namespace, one thread id; or one agent object's own per-thread
// state) go one at a time, whatever their kind and whichever agent object runs them. A run waits
// until the one before it has let go of the turn; an entry exists only while some run holds or
// waits for its turn, so nothing grows per thread.
//
// A wait that could never end is refused with host::RecursionError. A turn is held until its run
// has ended, and a run that awaits another ends only after it: when the holder of the wanted
// turn, or a run nested in it, waits for a turn that this run or a run it is nested in holds,
// neither would ever go on. Nesting follows awaiting, not where code runs: a generator's body runs
// in its maker's context and a task starts with a copy of its starter's, though neither awaits
// the other. So a run hands its turns on only by name: it carries them in its graph
// configuration (carry), and a delegation that awaits a sub-agent's run names that configuration
// (Awaiting); the next run that takes its turns from there is nested in it. Any other run, one a
// tool starts and leaves running, say, is nested in nothing and waits its turn.
//
// A run that holds its turn while it waits for a reader (a plain stream's, which reads no further
// ahead of its reader than a piece) would keep its thread for as long as the reader keeps the
// stream unread, so it learns when another run waits for its turn (when_waited_for) and then runs
// on to its end without the reader. A run that waits long for a turn says so, once, in a warning.
//
// Threads: runs take turns on every loop (a server's io threads, the loops of blocking runs), so
// the table of turns is guarded by a mutex; a waiter is resumed on its own loop.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/context.hpp"
#include "host/task.hpp"
#include "platform/langchain_core/runnable_config.hpp"

namespace tavren_agents::agent {

class ThreadTurns {
 public:
  // What runs share: the state of `thread_id` in `name_space` of `owner`, a checkpointer or an
  // agent object that keeps per-thread state of its own.
  struct Key {
    const void* owner = nullptr;
    std::string name_space;
    std::string thread_id;
    auto operator<=>(const Key&) const = default;
  };

  // One run's hold on its turns, let go when the last copy of its Turn goes.
  struct Held;
  using Turn = std::shared_ptr<const Held>;

  // What takes the turns, as the warning of a run that waits long for them names it: a run, or a
  // stream that holds them until its reader has read it to its end.
  enum class Holder { run, stream };

  // Waits for the turn of each of `keys` in order (runs that share two stores take both in the
  // same order); the run is nested in the run an Awaiting of this context names, if it is the
  // first to take its turns there. host::RecursionError, naming `agent_name` and the thread, when
  // a wait would close a circle; the turns taken before it are let go. Never null, also without
  // keys: the turn still says which runs the run is nested in. A wait of kLongWaitSeconds writes
  // one warning, naming `agent_name`, the thread and namespace, and what holds the turn.
  static host::Task<Turn> take(std::vector<Key> keys, std::string agent_name, Holder holder = Holder::run);

  // Calls `run_on` once, as soon as another run waits for one of the turns that `turn`'s run
  // holds itself (at once when one waits already; never once the run has let go of them), on the
  // thread of whichever comes last.
  static void when_waited_for(const Turn& turn, std::function<void()> run_on);

  // Puts the turns of `turn`'s run and of the runs it is nested in among `objects`, those of the
  // run's graph configuration, which its nodes and tools get.
  static void carry(langchain_core::LiveObjects& objects, const Turn& turn);

  // While it lives, the code in this context awaits a run for the run whose configuration (or a
  // tool's copy of it) `config` is: the first run that takes its turns here, or in a task or
  // blocking run started from here, is nested in that run. Nothing for a configuration that
  // carries no turns. Made and destroyed in the same context, as a local.
  class Awaiting {
   public:
    explicit Awaiting(const langchain_core::RunnableConfig& config);
    ~Awaiting();
    Awaiting(const Awaiting&) = delete;
    Awaiting& operator=(const Awaiting&) = delete;

   private:
    std::optional<host::ContextToken> token_;
  };

  // A run that has waited this long for a turn says so, once, in a warning that names the turn
  // and what holds it: a wait that never ends (a tool that awaits a run on the thread its own run
  // holds) is no silent hang, while a run that must wait is still left to wait.
  static constexpr double kLongWaitSeconds = 10.0;
  // Sets that wait (for tests); kLongWaitSeconds restores it.
  static void set_long_wait_for_tests(double seconds);

  // Runs holding or waiting for a turn of `owner` (for tests).
  static std::size_t active(const void* owner);
};

}  // namespace tavren_agents::agent
