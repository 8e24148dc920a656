// The worker loop's cooperative tasks and their cancellation. Where each
// call may be made is said in the terms of runtime/threading.h.
//
// All tasks of a loop share its one thread and switch only where a task waits
// (a pause, another task's end, a FifoLock, a callback-style operation).
// Cancelling a task reaches it once, at the wait where it stands: that wait
// throws Cancelled at once. Later waits run normally again, so the task can
// run its ending (for example a stop burst); a second cancellation cuts the
// ending at its current wait. A task cancelled before its first step never
// runs its body. Cancelling an ended task does nothing.
//
// A wait counts as "where the task stands" until the task has resumed from
// it: a cancellation that comes after the wait's operation finished but
// before the task ran again still makes that wait throw Cancelled, and the
// operation's outcome is given up. Cancellations that arrive before the task
// has resumed from its wait count as one. A task that cancels itself gets
// the Cancelled at its next wait.
//
// Task bodies are asio::awaitable<void> values made by calling a coroutine
// function; its parameters are copied into the coroutine frame. Never make a
// body from a lambda coroutine with captures: the captures would die with the
// lambda object before the body runs.
//
// With g++ 12, a lambda written inside a co_await expression is destroyed
// twice, so one that captures anything with a destructor (a shared_ptr, a
// string, a std::function) corrupts memory:
//     co_await runtime::wait_for([client](Completion c) { ... });   // wrong
// Name the lambda, or the awaitable, first:
//     auto start = [client](Completion c) { ... };
//     co_await runtime::wait_for(std::move(start));
// Lambdas that capture only pointers and references are harmless.
//
// Bodies wait only through the waits below (sleep, Task::join, FifoLock::lock,
// wait_for, and attempt over them), which turn a cancellation into Cancelled; an asio operation
// awaited directly is aborted by a cancellation too, but reports it its own
// way.
//
// Because a finished wait resumes its task through the loop, every wait that
// suspends gives the other tasks a turn, also when its operation finishes at
// once.
//
// Destroying the loop destroys the frames of the tasks still suspended on it
// (their Task handles then report done). Completions that outlive the loop
// may still be called; they do nothing.
#pragma once

#include "runtime/threading.h"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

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

// Handle of a task; copies refer to the same task. Loop only.
class Task {
 public:
  Task() = default;
  explicit operator bool() const { return static_cast<bool>(state_); }

  // The task has ended: its body returned or threw, or it was cancelled
  // before its first step. An empty handle counts as ended.
  bool done() const;

  // Requests the task's end (see the header comment). No-op when done.
  void cancel() const;

  // Waits, as a wait of the calling task, until this task has ended, its
  // ending included. Never rethrows the task's own error. Returns at once
  // when the task has already ended. The wait keeps the task's state alive
  // by itself, so the handle may go away meanwhile.
  awaitable<void> join() const;

 private:
  friend Task spawn(Loop&, awaitable<void>);
  explicit Task(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts body as a new task. Loop only. The body's first step
// runs at a later turn of the loop, never inside spawn. Its result and any
// error it ends with are dropped.
Task spawn(Loop& loop, awaitable<void> body);

// Hands body to the loop from any thread, without blocking: the loop starts
// it as a new task at a later turn, bodies in the order they were submitted.
// Nothing keeps the handle; the outcome is dropped. Any thread, the loop's
// own included, also before the loop runs.
void submit(Loop& loop, awaitable<void> body);

// Pauses the calling task for the given seconds on the loop's steady clock.
// A pause that is not positive (or not a number) still gives the other tasks
// a turn; a pause of more than about thirty years is cut to that. Inside a
// task.
awaitable<void> sleep(double seconds);

// Waits for one callback-style operation. `start` is called at once with a
// completion that the operation calls once, on the loop's thread; an
// exception passed to it is rethrown here. If the waiting task is cancelled
// first, the wait throws Cancelled and a later completion is ignored. Calls
// after the first, and calls after the loop is gone, are ignored too. A
// completion called inside `start` resumes the task at a later turn. An
// exception thrown by `start` is rethrown by the wait. A completion that is
// dropped without being called leaves the task waiting until it is cancelled
// or the loop is destroyed. Inside a task.
using Completion = std::function<void(std::exception_ptr)>;
awaitable<void> wait_for(std::function<void(Completion)> start);

// Waits for `op` and hands back how it failed instead of throwing: an empty
// pointer when it succeeded, else its error. A cancellation is no failure of
// the operation: it passes through as Cancelled, so that the task still
// ends. Inside a task.
awaitable<std::exception_ptr> attempt(awaitable<void> op);

// The outcome of an operation with a result: `value` is the result when it
// succeeded, and value-initialised when `failure` holds its error.
template <class T>
struct Attempted {
  T value{};
  std::exception_ptr failure;
};

namespace detail {
template <class T>
awaitable<void> store(awaitable<T> op, T& into) {
  into = co_await std::move(op);
}
}  // namespace detail

// The same for an operation with a result. Inside a task.
template <class T>
requires(!std::is_void_v<T>) awaitable<Attempted<T>> attempt(awaitable<T> op) {
  Attempted<T> out;
  out.failure = co_await attempt(detail::store(std::move(op), out.value));
  co_return out;
}

// A loop-side lock, handed over in first-come order: whoever asks while it is
// held, or while others are still queued for it, gets it after all who asked
// before. Waiting for it is a wait of the calling task; a waiter cancelled
// while queued leaves the queue, and one cancelled after the lock was handed
// to it passes it on. Taking a free lock does not suspend. Loop only (lock:
// inside a task); it must outlive the tasks waiting for it.
class FifoLock {
 public:
  FifoLock();
  ~FifoLock();
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;

  awaitable<void> lock();
  // By the holder: hands the lock to the first queued waiter, or frees it.
  // Throws std::logic_error when the lock is not held.
  void unlock();

  // Holds the lock until it goes, on every way out of its scope (an error,
  // or the frame destroyed while it waits, included). Unlocking does not
  // wait, so a destructor can do it. Loop only.
  class Held {
   public:
    explicit Held(FifoLock& lock) : lock_(&lock) {}
    Held(Held&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (lock_) lock_->unlock();
    }

   private:
    FifoLock* lock_;
  };

  // Waits as lock() does; the lock is then held for the life of the guard.
  // Inside a task.
  [[nodiscard]] awaitable<Held> hold();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
