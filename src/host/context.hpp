// Task-local variables.
//
// A Context maps variables to values. Every task runs with its own Context, installed by the
// context-carrying executor whenever the task's code runs; code outside any task sees the default
// context of its thread (each thread has its own, empty at first). Starting a task copies the
// current context: the copy holds the very same values (a std::shared_ptr<Record> stays one
// shared record), and later set()s on either side do not cross.
//
// Threads: a ContextVar may be used from any thread; what it reads and sets is the context of
// the calling task or thread. A Context is used by one thread at a time (its task's, or its own
// thread's); copies of it may go anywhere. The values a copy shares are shared between threads
// too, so a value that is changed after it was set must guard itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "host/errors.hpp"

namespace host {

using Executor = boost::asio::any_io_executor;

class Context;
class ContextToken;
template <class T>
class ContextVar;

namespace detail {
struct TaskEnv;
// Type-erased stored value; null means "no value".
using ErasedValue = std::shared_ptr<const void>;
}  // namespace detail

// The bindings of all context variables for one task (or for code outside tasks). Copying a
// Context copies the bindings; the bound values themselves are shared, never copied.
class Context {
 public:
  Context() noexcept;
  Context(const Context& other);
  Context& operator=(const Context& other);
  Context(Context&& other) noexcept;
  Context& operator=(Context&& other) noexcept;
  ~Context();

  // Runs fn with this context installed as the current one, then restores the previous one.
  template <class F>
  decltype(auto) run(F&& fn);

  // Number of variables that hold a value here.
  std::size_t size() const noexcept;

 private:
  friend class ContextVarBase;
  friend class ContextToken;

  std::vector<detail::ErasedValue> slots_;
  std::uint64_t id_;
};

// A copy of the current context.
Context copy_context();

// Returned by ContextVar::set; hands the previous binding back to ContextVar::reset. One use only.
class ContextToken {
 public:
  ContextToken(ContextToken&&) noexcept = default;
  ContextToken& operator=(ContextToken&&) noexcept = default;
  ContextToken(const ContextToken&) = delete;
  ContextToken& operator=(const ContextToken&) = delete;

  // True when the variable had no value before the set() that made this token.
  bool was_missing() const noexcept { return !old_value_; }

 private:
  friend class ContextVarBase;
  ContextToken(std::uint64_t context_id, std::size_t var_index, detail::ErasedValue old_value)
      : context_id_(context_id), var_index_(var_index), old_value_(std::move(old_value)) {}

  std::uint64_t context_id_;
  std::size_t var_index_;
  detail::ErasedValue old_value_;
  bool used_ = false;
};

namespace detail {

// What the running code sees: its context and, inside a task, the task's environment.
struct CurrentState {
  Context* context = nullptr;  // null: the thread's default context
  TaskEnv* env = nullptr;      // null: not inside a host task
};
CurrentState& current_state() noexcept;
Context& default_context() noexcept;

inline Context& current_context() noexcept {
  Context* c = current_state().context;
  return c ? *c : default_context();
}

// Installs a context (and task environment) for the lifetime of the scope.
class ContextScope {
 public:
  ContextScope(Context* context, TaskEnv* env) noexcept : saved_(current_state()) {
    CurrentState& s = current_state();
    s.context = context;
    s.env = env;
  }
  ~ContextScope() { current_state() = saved_; }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  CurrentState saved_;
};

// The environment shared by all code of one task: its context and the loop it runs on.
struct TaskEnv : std::enable_shared_from_this<TaskEnv> {
  TaskEnv(Context ctx, Executor lp) : context(std::move(ctx)), loop(std::move(lp)) {}
  Context context;
  Executor loop;
};

std::shared_ptr<TaskEnv> make_task_env(Context context, Executor loop);

}  // namespace detail

template <class F>
decltype(auto) Context::run(F&& fn) {
  detail::ContextScope scope(this, detail::current_state().env);
  return std::forward<F>(fn)();
}

class ContextVarBase {
 public:
  const std::string& name() const noexcept { return name_; }

 protected:
  explicit ContextVarBase(std::string name);
  ContextVarBase(const ContextVarBase&) = delete;
  ContextVarBase& operator=(const ContextVarBase&) = delete;

  // The binding in the current context, or null.
  const void* lookup() const noexcept {
    const Context& c = detail::current_context();
    if (index_ < c.slots_.size()) return c.slots_[index_].get();
    return nullptr;
  }
  ContextToken set_erased(detail::ErasedValue value);
  void reset_erased(ContextToken& token);
  [[noreturn]] void throw_missing() const;

 private:
  std::size_t index_;
  std::string name_;
};

// A task-local variable. Declare it once (usually `inline` at namespace scope); each context
// holds its own binding.
template <class T>
class ContextVar : public ContextVarBase {
 public:
  explicit ContextVar(std::string name) : ContextVarBase(std::move(name)) {}
  ContextVar(std::string name, T default_value)
      : ContextVarBase(std::move(name)), default_(std::move(default_value)) {}

  // The value in the current context, else the default; LookupError when there is neither.
  T get() const {
    if (const T* v = get_if()) return *v;
    throw_missing();
  }
  // The value in the current context, else `fallback` (the variable's default is not used).
  T get(T fallback) const {
    if (const void* p = lookup()) return *static_cast<const T*>(p);
    return fallback;
  }
  // The value or the default, or null. The pointer stays valid until the next set()/reset() of
  // this variable in this context.
  const T* get_if() const noexcept {
    if (const void* p = lookup()) return static_cast<const T*>(p);
    return default_ ? &*default_ : nullptr;
  }
  std::optional<T> get_optional() const {
    if (const T* v = get_if()) return *v;
    return std::nullopt;
  }
  bool has_value() const noexcept { return lookup() != nullptr; }

  // Binds `value` in the current context; the token restores the previous binding.
  ContextToken set(T value) { return set_erased(std::make_shared<const T>(std::move(value))); }
  // Restores the binding the token's set() replaced. ValueError when the token belongs to
  // another variable or another context, RuntimeError when it was used already.
  void reset(ContextToken& token) { reset_erased(token); }

 private:
  std::optional<T> default_;
};

// An executor that installs a task's context around every stretch of the task's code it runs.
// It wraps the loop's executor and converts to host::Executor; properties are forwarded to the
// wrapped executor and the result re-wrapped. Build one with detail::context_executor(), which
// picks the form host::Executor holds without allocating (it is wrapped at every operation and
// resumption). Copies may be made and dropped on any thread: the environment is ref-counted.
template <class Inner>
class BasicContextExecutor {
 public:
  BasicContextExecutor(Inner inner, std::shared_ptr<detail::TaskEnv> env) noexcept
      : inner_(std::move(inner)), env_(std::move(env)) {}

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<detail::TaskEnv>& env() const noexcept { return env_; }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(Run<std::decay_t<F>>{env_, std::forward<F>(f)});
  }

  template <class Property,
            class = std::enable_if_t<boost::asio::can_query<const Inner&, Property>::value>>
  decltype(auto) query(const Property& p) const
      noexcept(boost::asio::is_nothrow_query<const Inner&, Property>::value) {
    return boost::asio::query(inner_, p);
  }

  template <class Property,
            class = std::enable_if_t<boost::asio::can_require<const Inner&, Property>::value>>
  auto require(const Property& p) const {
    using Required = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return BasicContextExecutor<Required>(boost::asio::require(inner_, p), env_);
  }

  template <class Property,
            class = std::enable_if_t<boost::asio::can_prefer<const Inner&, Property>::value>>
  auto prefer(const Property& p) const {
    using Preferred = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
    return BasicContextExecutor<Preferred>(boost::asio::prefer(inner_, p), env_);
  }

  friend bool operator==(const BasicContextExecutor& a, const BasicContextExecutor& b) noexcept {
    return a.env_ == b.env_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const BasicContextExecutor& a, const BasicContextExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class F>
  struct Run {
    std::shared_ptr<detail::TaskEnv> env;
    F f;
    void operator()() {
      detail::ContextScope scope(env ? &env->context : nullptr, env.get());
      f();
    }
  };

  Inner inner_;
  std::shared_ptr<detail::TaskEnv> env_;
};

// The general form, for a loop of any kind.
using ContextExecutor = BasicContextExecutor<Executor>;

namespace detail {

// `loop` with `env` installed around everything run through it. For an io_context's executor the
// result fits host::Executor's inline storage, so building and copying it allocates nothing.
Executor context_executor(const Executor& loop, std::shared_ptr<TaskEnv> env);
// The environment a context-carrying executor installs; null for any other executor.
TaskEnv* context_env_of(const Executor& ex) noexcept;
// The executor under a context-carrying one; `ex` itself for any other executor.
Executor context_inner(const Executor& ex);

}  // namespace detail

}  // namespace host
