// Tests: objects that tell when they are destroyed, to see that a coroutine frame or a callable
// held elsewhere has gone (or not yet).
#pragma once

#include <atomic>
#include <future>

namespace host::testing {

// Sets the promise as it is destroyed: a thread can wait for the destruction.
struct SetsWhenDestroyed {
  std::promise<void>* gone;
  ~SetsWhenDestroyed() { gone->set_value(); }
};

// Raises the flag as it is destroyed.
struct MarksWhenDestroyed {
  std::atomic<bool>* gone;
  ~MarksWhenDestroyed() { *gone = true; }
};

}  // namespace host::testing
