// Runs a function when the scope ends, on every way out: a return, an error,
// or the destruction of a coroutine frame that waits (the loop shutting
// down). Where the ending must not wait, as in a destructor. The function
// must not throw. Where it may be called is up to the function.
#pragma once

#include <utility>

namespace runtime {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F on_exit) : on_exit_(std::move(on_exit)) {}
  ~ScopeExit() { on_exit_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F on_exit_;
};

}  // namespace runtime
