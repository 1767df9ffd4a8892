#include "host/context.hpp"

#include <boost/asio/io_context.hpp>

namespace host {

namespace {

std::atomic<std::uint64_t> next_context_id{1};
std::atomic<std::size_t> next_var_index{0};

std::uint64_t new_context_id() noexcept {
  return next_context_id.fetch_add(1, std::memory_order_relaxed);
}

thread_local detail::CurrentState current;

}  // namespace

Context::Context() noexcept : id_(new_context_id()) {}
Context::Context(const Context& other) : slots_(other.slots_), id_(new_context_id()) {}
Context& Context::operator=(const Context& other) {
  if (this != &other) slots_ = other.slots_;
  return *this;
}
// A moved-to context keeps the identity of the moved-from one, so tokens stay valid.
Context::Context(Context&& other) noexcept
    : slots_(std::move(other.slots_)), id_(std::exchange(other.id_, new_context_id())) {}
Context& Context::operator=(Context&& other) noexcept {
  if (this != &other) {
    slots_ = std::move(other.slots_);
    id_ = std::exchange(other.id_, new_context_id());
  }
  return *this;
}
Context::~Context() = default;

std::size_t Context::size() const noexcept {
  std::size_t n = 0;
  for (const auto& s : slots_) n += s ? 1 : 0;
  return n;
}

Context copy_context() { return Context(detail::current_context()); }

namespace detail {

CurrentState& current_state() noexcept { return current; }

Context& default_context() noexcept {
  // One per thread: threads outside tasks (an application's threads calling blocking entry points,
  // a reporter's sending thread) set and copy it at the same time. It is made on first use and
  // freed when the thread ends; code that runs later still, in the destructors of the main
  // thread's statics, gets a fresh one that is never freed.
  thread_local Context* context = nullptr;
  if (!context) {
    context = new Context();
    struct Release {
      Context** slot;
      ~Release() { delete std::exchange(*slot, nullptr); }
    };
    thread_local Release release{&context};
  }
  return *context;
}

std::shared_ptr<TaskEnv> make_task_env(Context context, Executor loop) {
  return std::make_shared<TaskEnv>(std::move(context), std::move(loop));
}

namespace {

// The io_context executors a task's executor is seen as: the loop's own (untracked, as tasks are
// started with) and the work-tracking one Asio prefers while an operation is pending.
using LoopUntracked = boost::asio::io_context::executor_type;
using LoopTracked = std::decay_t<decltype(boost::asio::prefer(
    std::declval<LoopUntracked>(), boost::asio::execution::outstanding_work.tracked))>;
using OnLoopUntracked = BasicContextExecutor<LoopUntracked>;
using OnLoopTracked = BasicContextExecutor<LoopTracked>;

static_assert(sizeof(OnLoopUntracked) <= sizeof(boost::asio::detail::shared_ptr<void>) + sizeof(void*),
              "a task's executor must fit host::Executor's inline storage");
static_assert(sizeof(OnLoopTracked) <= sizeof(boost::asio::detail::shared_ptr<void>) + sizeof(void*),
              "a task's executor must fit host::Executor's inline storage");

}  // namespace

Executor context_executor(const Executor& loop, std::shared_ptr<TaskEnv> env) {
  if (const auto* io = loop.target<LoopUntracked>()) return OnLoopUntracked(*io, std::move(env));
  if (const auto* io = loop.target<LoopTracked>()) return OnLoopTracked(*io, std::move(env));
  return ContextExecutor(loop, std::move(env));
}

TaskEnv* context_env_of(const Executor& ex) noexcept {
  if (const auto* c = ex.target<OnLoopUntracked>()) return c->env().get();
  if (const auto* c = ex.target<OnLoopTracked>()) return c->env().get();
  if (const auto* c = ex.target<ContextExecutor>()) return c->env().get();
  return nullptr;
}

Executor context_inner(const Executor& ex) {
  if (const auto* c = ex.target<OnLoopUntracked>()) return c->inner();
  if (const auto* c = ex.target<OnLoopTracked>()) return c->inner();
  if (const auto* c = ex.target<ContextExecutor>()) return c->inner();
  return ex;
}

}  // namespace detail

ContextVarBase::ContextVarBase(std::string name)
    : index_(next_var_index.fetch_add(1, std::memory_order_relaxed)), name_(std::move(name)) {}

ContextToken ContextVarBase::set_erased(detail::ErasedValue value) {
  Context& c = detail::current_context();
  if (c.slots_.size() <= index_) c.slots_.resize(index_ + 1);
  detail::ErasedValue old = std::exchange(c.slots_[index_], std::move(value));
  return ContextToken(c.id_, index_, std::move(old));
}

void ContextVarBase::reset_erased(ContextToken& token) {
  if (token.used_) throw RuntimeError("Token has already been used once");
  if (token.var_index_ != index_) throw ValueError("Token was created by a different ContextVar");
  Context& c = detail::current_context();
  if (token.context_id_ != c.id_) throw ValueError("Token was created in a different Context");
  token.used_ = true;
  if (c.slots_.size() <= index_) c.slots_.resize(index_ + 1);
  c.slots_[index_] = std::move(token.old_value_);
}

void ContextVarBase::throw_missing() const {
  throw LookupError("<ContextVar name='" + name_ + "'>");
}

}  // namespace host
