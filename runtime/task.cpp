// How the task layer is built on Asio's coroutines.
//
// Every task runs as one co_spawn'd coroutine thread whose cancellation slot
// is fed by the task's own signal. Asio keeps a cancellation in the thread's
// state until the state is reset ("sticky"); here that state is the task's
// pending cancellation: a wait that finds it set resets it and throws
// Cancelled, so each cancellation is delivered exactly once, and Asio's own
// throw-on-cancelled is switched off for the whole task. The emitted signal
// also aborts the operation the task is parked on, so the wait ends at once.
//
// Parked waits (join, FifoLock, wait_for) keep their resume handler in a
// service of the loop, so that destroying the loop destroys the parked
// frames with it, whoever still holds the completion.
#include "runtime/task.h"

#include "runtime/scope_exit.h"

#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace runtime {
namespace detail {

// One party waiting to be resumed: a joiner or a lock waiter.
struct Waiter {
  Completion resume;
  bool granted = false;  // a lock waiter that has been handed the lock
};

struct TaskState {
  bool started = false;
  bool done = false;
  asio::cancellation_signal cancel_signal;
  std::vector<std::shared_ptr<Waiter>> joiners;

  void finish() {
    if (done) return;
    done = true;
    auto joiners_now = std::move(joiners);
    joiners.clear();
    for (auto& j : joiners_now) j->resume(nullptr);
  }
};

namespace {

// What a parked wait resumes with.
struct Outcome {
  std::exception_ptr error;
};

using ResumeHandler = asio::async_result<asio::use_awaitable_t<>, void(Outcome)>::handler_type;

class ParkingLot;

// A task parked on a wait until its completion or its cancellation.
struct Parked {
  Parked(ResumeHandler h, ParkingLot& l) : handler(std::move(h)), lot(&l) {}
  std::optional<ResumeHandler> handler;  // empty once finished
  ParkingLot* lot;

  void finish(std::exception_ptr error);
};

// Owns the parked waits of one loop; the loop destroys them when it shuts
// down, before its scheduler, so their frames are unwound through it.
class ParkingLot final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ParkingLot(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<Parked>& p) { parked_.emplace(p.get(), p); }
  void remove(Parked* p) { parked_.erase(p); }

 private:
  void shutdown() override {
    while (!parked_.empty()) {
      auto node = parked_.extract(parked_.begin());
      node.mapped()->handler.reset();
    }
  }

  std::unordered_map<Parked*, std::shared_ptr<Parked>> parked_;
};

void Parked::finish(std::exception_ptr error) {
  if (!handler) return;
  auto h = std::move(*handler);
  handler.reset();
  auto ex = h.get_executor();
  asio::post(ex, [h = std::move(h), error]() mutable { std::move(h)(Outcome{error}); });
  lot->remove(this);  // the caller holds a reference
}

// Delivers a pending cancellation of the calling task: resets it and throws.
awaitable<void> take_cancellation() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() == asio::cancellation_type::none) co_return;
  co_await asio::this_coro::reset_cancellation_state();
  throw Cancelled();
}

// Parks the calling task until the completion given to `start` is called or
// the task is cancelled.
awaitable<void> park(std::function<void(Completion)> start) {
  co_await take_cancellation();
  Outcome out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [&start](ResumeHandler h) {
        auto slot = asio::get_associated_cancellation_slot(h);
        auto& lot =
            asio::use_service<ParkingLot>(asio::query(h.get_executor(), asio::execution::context));
        auto p = std::make_shared<Parked>(std::move(h), lot);
        lot.add(p);
        std::weak_ptr<Parked> weak = p;
        if (slot.is_connected()) {
          slot.assign([weak](asio::cancellation_type) {
            if (auto q = weak.lock()) q->finish(nullptr);
          });
        }
        Completion resume = [weak](std::exception_ptr e) {
          if (auto q = weak.lock()) q->finish(e);
        };
        try {
          start(std::move(resume));
        } catch (...) {
          p->finish(std::current_exception());
        }
      },
      asio::use_awaitable);
  co_await take_cancellation();
  if (out.error) std::rethrow_exception(out.error);
}

awaitable<void> run(std::shared_ptr<TaskState> state, awaitable<void> body) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Marks the task ended however its frame goes: return, error, or the loop
  // destroying it while it waits.
  const ScopeExit ended([state] { state->finish(); });
  try {
    co_await std::move(body);
  } catch (...) {
    // A task's outcome is nobody's business: dropped.
  }
}

void start(Loop& loop, const std::shared_ptr<TaskState>& state, awaitable<void> body) {
  if (state->done) return;  // cancelled before its first step: the body is dropped
  state->started = true;
  asio::co_spawn(
      loop, run(state, std::move(body)),
      asio::bind_cancellation_slot(state->cancel_signal.slot(), [state](std::exception_ptr) {}));
}

std::shared_ptr<TaskState> post_start(Loop& loop, awaitable<void> body) {
  auto state = std::make_shared<TaskState>();
  // The start owns the body, so a body that never starts goes with it, also
  // when the loop is destroyed first.
  asio::post(loop, [&loop, state, body = std::move(body)]() mutable {
    start(loop, state, std::move(body));
  });
  return state;
}

// Parks the calling task as `w`, which the caller has just queued, until `w`
// is resumed. A wait that fails (a cancellation) first calls `leave`, which
// takes `w` back out of where it stands, and then passes the failure on.
awaitable<void> wait_as(std::shared_ptr<Waiter> w, std::function<void()> leave) {
  auto parked = park([w](Completion c) { w->resume = std::move(c); });  // named: see task.h
  try {
    co_await std::move(parked);
  } catch (...) {
    leave();
    throw;
  }
}

awaitable<void> join_state(std::shared_ptr<TaskState> state) {
  co_await take_cancellation();
  if (!state || state->done) co_return;
  auto w = std::make_shared<Waiter>();
  state->joiners.push_back(w);
  auto joined = wait_as(w, [state, w] { std::erase(state->joiners, w); });  // named: see task.h
  co_await std::move(joined);
}

asio::steady_timer::duration pause_length(double seconds) {
  constexpr double LONGEST = 1e9;  // about 31 years; far inside the clock's range
  if (!(seconds > 0)) return asio::steady_timer::duration::zero();
  return std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::duration<double>(std::min(seconds, LONGEST)));
}

}  // namespace
}  // namespace detail

bool Task::done() const { return !state_ || state_->done; }

void Task::cancel() const {
  if (!state_ || state_->done) return;
  if (!state_->started) {
    state_->finish();
    return;
  }
  state_->cancel_signal.emit(asio::cancellation_type::terminal);
}

awaitable<void> Task::join() const { return detail::join_state(state_); }

Task spawn(Loop& loop, awaitable<void> body) {
  return Task(detail::post_start(loop, std::move(body)));
}

void submit(Loop& loop, awaitable<void> body) { detail::post_start(loop, std::move(body)); }

awaitable<void> sleep(double seconds) {
  co_await detail::take_cancellation();
  asio::steady_timer timer(co_await asio::this_coro::executor, detail::pause_length(seconds));
  asio::error_code ec;  // aborted only by a cancellation, which the next line reports
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await detail::take_cancellation();
}

awaitable<void> wait_for(std::function<void(Completion)> start) {
  return detail::park(std::move(start));
}

awaitable<std::exception_ptr> attempt(awaitable<void> op) {
  std::exception_ptr failure;
  try {
    co_await std::move(op);
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

struct FifoLock::Impl {
  bool held = false;
  // Empty whenever the lock is free: only a held lock queues a waiter, and
  // unlock frees the lock only once no one is queued, else hands it on.
  std::deque<std::shared_ptr<detail::Waiter>> queue;
};

FifoLock::FifoLock() : impl_(std::make_unique<Impl>()) {}
FifoLock::~FifoLock() = default;

awaitable<void> FifoLock::lock() {
  co_await detail::take_cancellation();
  if (!impl_->held) {
    impl_->held = true;
    co_return;
  }
  auto w = std::make_shared<detail::Waiter>();
  impl_->queue.push_back(w);
  // A waiter that gives up after the lock was handed to it passes it on.
  auto leave = [this, w] {
    if (w->granted)
      unlock();
    else
      std::erase(impl_->queue, w);
  };
  auto taken = detail::wait_as(w, std::move(leave));  // named: see task.h
  co_await std::move(taken);
}

awaitable<FifoLock::Held> FifoLock::hold() {
  co_await lock();
  co_return Held(*this);
}

void FifoLock::unlock() {
  if (!impl_->held) throw std::logic_error("FifoLock::unlock: not locked");
  if (impl_->queue.empty()) {
    impl_->held = false;
    return;
  }
  auto next = std::move(impl_->queue.front());
  impl_->queue.pop_front();
  next->granted = true;
  next->resume(nullptr);
}

}  // namespace runtime
