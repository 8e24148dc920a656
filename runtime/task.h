// The worker loop's cooperative tasks and their cancellation.
//
// All tasks of a loop share its one thread and switch only where a task waits
// (a pause, another task's end, a FifoLock, a callback-style operation).
// Cancelling a task reaches it once, at the wait where it stands: that wait
// throws Cancelled at once. Later waits run normally again, so the task can
// run its ending (for example a stop burst); a second cancellation cuts the
// ending at its current wait. A task cancelled before its first step never
// runs its body. Cancelling an ended task does nothing.
//
// Task bodies are asio::awaitable<void> values made by calling a coroutine
// function; its parameters are copied into the coroutine frame. Never make a
// body from a lambda coroutine with captures: the captures would die with the
// lambda object before the body runs.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>

namespace runtime {

using Loop = asio::io_context;
template <class T = void>
using awaitable = asio::awaitable<T>;

// Thrown at the wait where a cancellation reaches a task.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("cancelled") {}
};

namespace detail {
struct TaskState;
}

// Handle of a task. Only on the loop's thread.
class Task {
 public:
  Task() = default;
  explicit operator bool() const { return static_cast<bool>(state_); }

  // The task has ended: its body returned or threw, or it was cancelled
  // before its first step.
  bool done() const;

  // Requests the task's end (see the header comment). No-op when done.
  void cancel() const;

  // Waits, as a wait of the calling task, until this task has ended, its
  // ending included. Never rethrows the task's own error.
  awaitable<void> join() const;

 private:
  friend Task spawn(Loop&, awaitable<void>);
  explicit Task(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts body as a new task. Only on the loop's thread. The body's first step
// runs at a later turn of the loop, never inside spawn. Its result and any
// error it ends with are dropped.
Task spawn(Loop& loop, awaitable<void> body);

// Hands body to the loop from any thread, without blocking: the loop starts
// it as a new task at a later turn, bodies in the order they were submitted.
// Nothing keeps the handle; the outcome is dropped.
void submit(Loop& loop, awaitable<void> body);

// Pauses the calling task for the given seconds on its loop's clock.
awaitable<void> sleep(double seconds);

// Waits for one callback-style operation. `start` is called at once with a
// completion that the operation calls once, on the loop's thread; an
// exception passed to it is rethrown here. If the waiting task is cancelled
// first, the wait throws Cancelled and a later completion is ignored.
using Completion = std::function<void(std::exception_ptr)>;
awaitable<void> wait_for(std::function<void(Completion)> start);

// A loop-side lock, handed over in first-come order. Waiting for it is a
// wait of the calling task. Only on the loop's thread.
class FifoLock {
 public:
  FifoLock();
  ~FifoLock();
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;

  awaitable<void> lock();
  void unlock();
  bool locked() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
