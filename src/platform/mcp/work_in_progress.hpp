// Work that a stopping server lets finish: each piece of it holds a token while it runs, and the
// stop waits until none is held. Tokens may outlive the count they were taken from.
//
// Threads: for one loop, like the server ends that use it.
#pragma once

#include <cstddef>
#include <memory>

#include "host/sync.hpp"
#include "host/task.hpp"

namespace mcp {

class WorkInProgress {
  struct Count {
    std::size_t held = 0;
    host::AsyncEvent none;
    Count() { none.set(); }
  };

 public:
  class Token {
   public:
    Token() = default;
    explicit Token(std::shared_ptr<Count> count) : count_(std::move(count)) {
      if (count_->held++ == 0) count_->none.clear();
    }
    Token(Token&&) noexcept = default;
    Token& operator=(Token&& other) noexcept {
      if (this != &other) {
        release();
        count_ = std::move(other.count_);
      }
      return *this;
    }
    ~Token() { release(); }

   private:
    void release() {
      if (count_ && --count_->held == 0) count_->none.set();
      count_.reset();
    }
    std::shared_ptr<Count> count_;
  };

  Token begin() { return Token(count_); }
  std::size_t count() const { return count_->held; }
  // Returns once no token is held.
  host::Task<void> finished() {
    auto count = count_;
    while (count->held > 0) co_await count->none.wait();
  }

 private:
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace mcp
