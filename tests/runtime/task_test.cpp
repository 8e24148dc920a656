// The task layer's cancellation model, its waits and its first-come lock,
// each shown on a real loop driven from the test thread (which is then the
// loop's thread).
#include "runtime/task.h"
#include "tests/support/lock_probe.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using runtime::awaitable;
using runtime::Cancelled;
using runtime::Completion;
using runtime::FifoLock;
using runtime::spawn;
using runtime::Task;

using Log = std::vector<std::string>;

// Counts the live copies of itself, so a test sees whether a frame is gone.
struct Probe {
  // The constructor and the copy constructor count up and the destructor counts down, so live is
  // the number of Probe objects in existence; a frame holding a Probe parameter keeps it at one
  // until the frame is destroyed.
  explicit Probe(int* l) : live(l) { ++*live; }
  Probe(const Probe& o) : live(o.live) { ++*live; }
  ~Probe() { --*live; }
  int* live;
};

// ---- bodies (coroutine functions: their parameters live in the frame) ----

awaitable<void> note(Log* log, std::string text) {
  // The string was moved into the frame at the call, so it stays valid however late the body runs.
  log->push_back(std::move(text));
  co_return;
}

awaitable<void> note_with_probe(Log* log, std::string text, Probe) {
  log->push_back(std::move(text));
  co_return;
}

awaitable<void> park_forever() {
  // The start function drops its Completion, so nothing can complete this wait; only a
  // cancellation or the loop's destruction ends the task.
  co_await runtime::wait_for([](Completion) {});
}

// Ends holding the lock, with no task left to release it; tests release it from outside or leave
// it held.
awaitable<void> take_lock(FifoLock* lock) { co_await lock->lock(); }

// Records how `wait` ended.
awaitable<void> outcome_of(awaitable<void> wait, std::string* outcome) {
  // Cancelled is caught first, so it is reported as such even if it derives from one of the
  // broader types below; exceptions of any other type escape.
  try {
    co_await std::move(wait);
    *outcome = "returned";
  } catch (const Cancelled&) {
    *outcome = "Cancelled";
  } catch (const std::system_error& e) {
    *outcome = std::string("system_error: ") + e.what();
  } catch (const std::exception& e) {
    *outcome = std::string("error: ") + e.what();
  }
}

awaitable<void> store_and_wait(Completion* slot) {
  // Hands the Completion to the test; the wait ends only when the stored one is called or the task
  // is cancelled.
  co_await runtime::wait_for([slot](Completion c) { *slot = std::move(c); });
}

// Waits for the lock, notes its name once it holds it, gives the others a
// turn and passes the lock on.
awaitable<void> locker(FifoLock* lock, Log* log, std::string name) {
  try {
    co_await lock->lock();
  } catch (const Cancelled&) {
    // A cancellation while queued is logged, then rethrown so the task still ends cancelled.
    log->push_back(name + " cancelled");
    throw;
  }
  log->push_back(name);
  // Yields while holding the lock, so the others get a turn but can only stay queued; the log then
  // shows the hand-over order, not just the spawn order.
  co_await runtime::sleep(0);
  lock->unlock();
}

// A body with an ending, like a playback sequence: a long playback wait,
// then (however it ended) an ending made of a pause, a callback-style wait
// and a turn; a cancellation goes on after the ending.
awaitable<void> with_ending(Log* log, Completion* ending_slot, double ending_pause) {
  // Remembers the first cancellation, which the first catch swallows so that the ending runs, to
  // rethrow it after the ending.
  bool cancelled = false;
  try {
    co_await runtime::sleep(30);
    log->push_back("woke");
  } catch (const Cancelled&) {
    cancelled = true;
    log->push_back("cancelled");
  }
  try {
    // Short in most tests, so the ending finishes on a real timer; 30 in the test that cuts the
    // ending at this pause.
    co_await runtime::sleep(ending_pause);
    log->push_back("paused");
    co_await store_and_wait(ending_slot);
    log->push_back("ending waited");
    co_await runtime::sleep(0);
    log->push_back("ending done");
  } catch (const Cancelled&) {
    log->push_back("ending cut");
    throw;
  }
  // Rethrown only once the ending has finished, so a cancelled task still ends with Cancelled, not
  // as a normal return.
  if (cancelled) throw Cancelled();
}

awaitable<void> throws_error() {
  // Yields first, so the error is thrown from a resumed body, not at the task's first step.
  co_await runtime::sleep(0);
  throw std::runtime_error("boom");
}

// ---- fixture ----

class TaskTest : public ::testing::Test {
 protected:
  // Runs every handler that is ready now; never waits for a timer.
  void settle() {
    for (;;) {
      // restart is needed before each poll because a poll that runs out of ready handlers leaves
      // the loop stopped; polling until nothing runs also catches handlers that earlier ones
      // posted.
      loop.restart();
      if (loop.poll() == 0) return;
    }
  }

  // Runs the loop until `cond` holds; false after a generous limit.
  bool run_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop.restart();
      // Blocks up to 10 ms for one handler, so timers do fire here, and cond is checked after
      // each; the deadline keeps a condition that never holds from hanging the test.
      loop.run_one_for(10ms);
    }
    return true;
  }

  // Declared before the loop, so they outlive the frames it destroys.
  Log log;
  // Count of live Probe objects; see Probe.
  int live = 0;
  FifoLock lock;
  runtime::Loop loop;
};

// ---- 1. one thread, switches only at waits ----

enum class YieldKind { Sleep0, WaitForCompletedInStart };

void PrintTo(YieldKind k, std::ostream* os) {
  *os << (k == YieldKind::Sleep0 ? "Sleep0" : "WaitForCompletedInStart");
}

// Two ways to wait: a zero sleep, and a wait_for whose start completes at once; both must still
// let other tasks run before resuming.
awaitable<void> yield_of(YieldKind kind) {
  switch (kind) {
    case YieldKind::Sleep0: co_await runtime::sleep(0); break;
    case YieldKind::WaitForCompletedInStart:
      co_await runtime::wait_for([](Completion c) { c(nullptr); });
      break;
  }
}

awaitable<void> two_steps(Log* log, YieldKind kind) {
  log->push_back("a1");
  log->push_back("a2");
  co_await yield_of(kind);
  log->push_back("a3");
}

class YieldTest : public TaskTest, public ::testing::WithParamInterface<YieldKind> {};

TEST_P(YieldTest, TaskRunsAloneBetweenWaitsAndLetsOthersRunAtThem) {
  spawn(loop, two_steps(&log, GetParam()));
  spawn(loop, note(&log, "b1"));
  // spawn only queues the task; the body runs once the loop does.
  EXPECT_TRUE(log.empty()) << "spawn must not run the body";
  ASSERT_TRUE(run_until([&] { return log.size() == 4; }));
  // a1 and a2 run with no switch between them, b1 runs at a's wait, and a3 only after it.
  EXPECT_EQ(log, (Log{"a1", "a2", "b1", "a3"}));
}

INSTANTIATE_TEST_SUITE_P(Waits, YieldTest,
                         ::testing::Values(YieldKind::Sleep0, YieldKind::WaitForCompletedInStart));

awaitable<void> note_thread(std::vector<std::thread::id>* ids, std::atomic<int>* count) {
  ids->push_back(std::this_thread::get_id());
  co_await runtime::sleep(0);
  ids->push_back(std::this_thread::get_id());
  ++*count;
}

awaitable<void> count_in(std::vector<int>* seen, int i, std::atomic<int>* count) {
  seen->push_back(i);
  ++*count;
  co_return;
}

TEST(SubmitTest, TasksFromManyThreadsRunInSubmissionOrderOnTheLoopThread) {
  runtime::Loop loop;
  // The work guard keeps run() from returning while the queue is briefly empty between
  // submissions.
  auto guard = asio::make_work_guard(loop);
  std::thread worker([&] { loop.run(); });

  constexpr int PER_THREAD = 200;
  std::vector<int> seen[2];  // touched only on the loop thread
  // Atomic because the test thread reads it while the loop thread writes it.
  std::atomic<int> count{0};
  std::vector<std::thread::id> ids;
  std::thread producers[2];
  for (int p = 0; p < 2; ++p) {
    producers[p] = std::thread([&, p] {
      // Each producer submits 0..199 in order; the loop must keep that order per producer, though
      // the two producers interleave.
      for (int i = 0; i < PER_THREAD; ++i) runtime::submit(loop, count_in(&seen[p], i, &count));
    });
  }
  runtime::submit(loop, note_thread(&ids, &count));
  const auto worker_id = worker.get_id();
  for (auto& t : producers) t.join();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits up to 5 s for all 401 bodies: 2 × 200 counters plus note_thread.
  while (count < 2 * PER_THREAD + 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  // Dropping the guard lets run() return once the queue empties, so the worker can be joined.
  guard.reset();
  worker.join();

  ASSERT_EQ(count, 2 * PER_THREAD + 1);
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<size_t>(PER_THREAD));
    for (int i = 0; i < PER_THREAD; ++i) EXPECT_EQ(s[i], i);
  }
  ASSERT_EQ(ids.size(), 2u);
  // Both halves of note_thread, before and after its wait, ran on the worker thread that runs the
  // loop.
  EXPECT_EQ(ids[0], worker_id);
  EXPECT_EQ(ids[1], worker_id);
}

// ---- 2. a cancellation ends the wait where the task stands ----

enum class WaitKind { Sleep, WaitFor, Lock, Join };

void PrintTo(WaitKind k, std::ostream* os) {
  switch (k) {
    case WaitKind::Sleep: *os << "Sleep"; return;
    case WaitKind::WaitFor: *os << "WaitFor"; return;
    case WaitKind::Lock: *os << "Lock"; return;
    case WaitKind::Join: *os << "Join"; return;
  }
}

struct WaitEnv {
  FifoLock* lock;
  Task other;  // never ends
};

awaitable<void> wait_of(WaitKind kind, WaitEnv* env) {
  switch (kind) {
    case WaitKind::Sleep: co_await runtime::sleep(30); break;
    case WaitKind::WaitFor: co_await runtime::wait_for([](Completion) {}); break;
    case WaitKind::Lock: co_await env->lock->lock(); break;
    case WaitKind::Join: co_await env->other.join(); break;
  }
}

class CancelAtWaitTest : public TaskTest, public ::testing::WithParamInterface<WaitKind> {
 protected:
  void SetUp() override {
    env.lock = &lock;
    // The lock is taken and never released, so every Lock wait in these tests queues for good.
    spawn(loop, take_lock(&lock));  // held by nobody that will let it go
    env.other = spawn(loop, park_forever());
    // Brings both helpers to their waits before each test spawns its own tasks.
    settle();
  }
  WaitEnv env;
};

TEST_P(CancelAtWaitTest, WaitEndsAtOnceWithCancelled) {
  std::string outcome;
  Task t = spawn(loop, outcome_of(wait_of(GetParam(), &env), &outcome));
  settle();
  // After settling, the task is parked at its wait: no outcome yet and not done.
  ASSERT_EQ(outcome, "");
  EXPECT_FALSE(t.done());

  t.cancel();
  settle();  // never waits for a timer: the wait must end without its pause
  EXPECT_EQ(outcome, "Cancelled");
  EXPECT_TRUE(t.done());
}

TEST_P(CancelAtWaitTest, CancellingTheCallerOfAnotherWaitLeavesTheOthersAlone) {
  std::string first, second;
  Task a = spawn(loop, outcome_of(wait_of(GetParam(), &env), &first));
  Task b = spawn(loop, outcome_of(wait_of(GetParam(), &env), &second));
  settle();
  // Both tasks wait on the same thing; cancelling a must not wake b, so second stays empty.
  a.cancel();
  settle();
  EXPECT_EQ(first, "Cancelled");
  EXPECT_EQ(second, "");
  EXPECT_FALSE(b.done());
}

INSTANTIATE_TEST_SUITE_P(Waits, CancelAtWaitTest,
                         ::testing::Values(WaitKind::Sleep, WaitKind::WaitFor, WaitKind::Lock,
                                           WaitKind::Join),
                         ::testing::PrintToStringParamName());

TEST_F(TaskTest, CancelAfterTheWaitFinishedButBeforeTheTaskResumedStillThrowsCancelled) {
  Completion c;
  std::string outcome;
  Task t = spawn(loop, outcome_of(store_and_wait(&c), &outcome));
  settle();
  ASSERT_TRUE(c);
  // The wait is now complete but the task has not resumed; the cancellation in the same turn still
  // wins, and the completion's outcome is dropped.
  c(nullptr);
  t.cancel();  // same turn: the task still stands at the wait
  settle();
  EXPECT_EQ(outcome, "Cancelled");
}

awaitable<void> cancels_itself(Log* log, Task* self) {
  // A cancel while running does not interrupt the body: the next statement still runs, and the
  // cancellation arrives at the next wait.
  self->cancel();
  log->push_back("still running");
  try {
    co_await runtime::sleep(0);
    log->push_back("slept");
  } catch (const Cancelled&) {
    log->push_back("cancelled at next wait");
  }
  // The cancellation is delivered once, so this later wait ends normally.
  co_await runtime::sleep(0);
  log->push_back("later wait normal");
}

TEST_F(TaskTest, TaskThatCancelsItselfGetsItAtItsNextWait) {
  Task self;
  // self is assigned after spawn returns; this works because spawn does not run the body, which
  // reads self only when it first runs.
  self = spawn(loop, cancels_itself(&log, &self));
  ASSERT_TRUE(run_until([&] { return self.done(); }));
  EXPECT_EQ(log, (Log{"still running", "cancelled at next wait", "later wait normal"}));
}

// ---- 3. delivered once; the ending runs; a second cancellation cuts it ----

TEST_F(TaskTest, AfterOneCancellationTheEndingsWaitsRunToTheirEnd) {
  Completion ending;
  // 0.001 is a real timer, so these tests use run_until; settle never waits for a timer.
  Task t = spawn(loop, with_ending(&log, &ending, 0.001));
  settle();
  t.cancel();
  ASSERT_TRUE(run_until([&] { return static_cast<bool>(ending); }));
  // ending being set shows the ending reached its callback wait; the task is not done while its
  // ending waits.
  EXPECT_FALSE(t.done());
  ending(nullptr);
  ASSERT_TRUE(run_until([&] { return t.done(); }));
  EXPECT_EQ(log, (Log{"cancelled", "paused", "ending waited", "ending done"}));
}

TEST_F(TaskTest, CancellationsBeforeTheTaskResumesCountAsOne) {
  Completion ending;
  Task t = spawn(loop, with_ending(&log, &ending, 0.001));
  settle();
  t.cancel();
  // A second cancellation before the task resumes; the log matches the single-cancellation test,
  // so only one is delivered.
  t.cancel();
  ASSERT_TRUE(run_until([&] { return static_cast<bool>(ending); }));
  ending(nullptr);
  ASSERT_TRUE(run_until([&] { return t.done(); }));
  EXPECT_EQ(log, (Log{"cancelled", "paused", "ending waited", "ending done"}));
}

TEST_F(TaskTest, SecondCancellationCutsTheEndingAtItsPause) {
  Completion ending;
  // A 30 s ending pause holds the task there after the first cancellation.
  Task t = spawn(loop, with_ending(&log, &ending, 30));
  settle();
  t.cancel();
  settle();  // now in the ending's long pause
  ASSERT_EQ(log, (Log{"cancelled"}));
  t.cancel();
  settle();
  EXPECT_EQ(log, (Log{"cancelled", "ending cut"}));
  EXPECT_TRUE(t.done());
}

TEST_F(TaskTest, SecondCancellationCutsTheEndingAtItsCallbackWaitAndTheLateCompletionIsIgnored) {
  Completion ending;
  Task t = spawn(loop, with_ending(&log, &ending, 0.001));
  settle();
  t.cancel();
  ASSERT_TRUE(run_until([&] { return static_cast<bool>(ending); }));
  // This cancellation arrives while the ending waits on its Completion.
  t.cancel();
  settle();
  EXPECT_EQ(log, (Log{"cancelled", "paused", "ending cut"}));
  EXPECT_TRUE(t.done());
  // Calling the Completion after the task has ended must not resume or log anything.
  ending(nullptr);
  settle();
  EXPECT_EQ(log, (Log{"cancelled", "paused", "ending cut"}));
}

// ---- 4. cancelled before its first step ----

TEST_F(TaskTest, TaskCancelledBeforeItsFirstStepNeverRunsItsBody) {
  Task t = spawn(loop, note_with_probe(&log, "ran", Probe(&live)));
  EXPECT_FALSE(t.done());
  // The Probe temporary is gone once spawn returns; the one copy left lives in the unstarted
  // frame.
  EXPECT_EQ(live, 1);
  t.cancel();
  // done turns true at once, without running the loop.
  EXPECT_TRUE(t.done());
  settle();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(live, 0) << "the unstarted body is dropped";
}

// Like two replacements handed over back to back: the first starts a task,
// the second cancels it before the loop has given it its first step.
awaitable<void> starts_task(runtime::Loop* loop, Log* log, Task* slot) {
  *slot = spawn(*loop, note(log, "first sequence ran"));
  co_return;
}
awaitable<void> cancels_and_joins(Log* log, Task* slot) {
  // Cancels the task before its first step, then joins it; the join must still end, and the log
  // shows the note never ran.
  slot->cancel();
  co_await slot->join();
  log->push_back("joined");
}

TEST_F(TaskTest, TaskCancelledByAnotherTaskBeforeItsFirstStepNeverRuns) {
  Task slot;
  // Queued in order: the first task spawns the note task, and the second cancels it before the
  // loop reaches the note's first step.
  runtime::submit(loop, starts_task(&loop, &log, &slot));
  runtime::submit(loop, cancels_and_joins(&log, &slot));
  settle();
  EXPECT_EQ(log, (Log{"joined"}));
}

// ---- 5. ended tasks ----

TEST_F(TaskTest, CancellingAnEndedTaskDoesNothing) {
  Task t = spawn(loop, note(&log, "ran"));
  settle();
  ASSERT_TRUE(t.done());
  // A cancel after the end changes nothing, and a later join returns at once.
  t.cancel();
  EXPECT_TRUE(t.done());
  std::string outcome;
  spawn(loop, outcome_of(t.join(), &outcome));
  settle();
  EXPECT_EQ(outcome, "returned");
  EXPECT_EQ(log, (Log{"ran"}));
}

TEST_F(TaskTest, EmptyHandleCountsAsEnded) {
  Task t;
  // A default Task converts to false, counts as done, ignores cancel and joins at once.
  EXPECT_FALSE(t);
  EXPECT_TRUE(t.done());
  t.cancel();
  std::string outcome;
  spawn(loop, outcome_of(t.join(), &outcome));
  settle();
  EXPECT_EQ(outcome, "returned");
}

TEST_F(TaskTest, DoneOnlyOnceTheBodyHasEnded) {
  Completion c;
  Task t = spawn(loop, store_and_wait(&c));
  EXPECT_FALSE(t.done());
  settle();
  // Not done while parked at a wait; done only once c resumes it and the body returns.
  EXPECT_FALSE(t.done());
  c(nullptr);
  settle();
  EXPECT_TRUE(t.done());
}

// ---- 6. join ----

awaitable<void> cancel_then_join(Task target, Log* log) {
  // target is a copy of the handle; cancelling and joining it act on the spawned task, as the log
  // below requires.
  target.cancel();
  co_await target.join();
  log->push_back("joined");
}

TEST_F(TaskTest, JoinResumesOnlyAfterTheCancelledTasksEnding) {
  Completion ending;
  Task target = spawn(loop, with_ending(&log, &ending, 0.001));
  settle();
  spawn(loop, cancel_then_join(target, &log));
  ASSERT_TRUE(run_until([&] { return static_cast<bool>(ending); }));
  // The joiner has not resumed while the target's ending waits.
  EXPECT_EQ(log, (Log{"cancelled", "paused"}));
  ending(nullptr);
  ASSERT_TRUE(run_until([&] { return log.size() == 5; }));
  // joined comes after the ending has finished, so join waits for the whole body, ending included.
  EXPECT_EQ(log, (Log{"cancelled", "paused", "ending waited", "ending done", "joined"}));
}

TEST_F(TaskTest, JoinNeverRethrowsTheTasksErrorAndWakesEveryJoiner) {
  Task target = spawn(loop, throws_error());
  std::string first, second;
  // Two joiners on a task that throws; both must be woken and neither sees the error.
  spawn(loop, outcome_of(target.join(), &first));
  spawn(loop, outcome_of(target.join(), &second));
  ASSERT_TRUE(run_until([&] { return !first.empty() && !second.empty(); }));
  EXPECT_EQ(first, "returned");
  EXPECT_EQ(second, "returned");
}

TEST_F(TaskTest, CancelledJoinerLeavesTheTaskRunning) {
  Completion c;
  Task target = spawn(loop, store_and_wait(&c));
  std::string outcome;
  Task joiner = spawn(loop, outcome_of(target.join(), &outcome));
  settle();
  // Cancelling the joiner ends only its join; target keeps waiting on c.
  joiner.cancel();
  settle();
  EXPECT_EQ(outcome, "Cancelled");
  EXPECT_FALSE(target.done());
  c(nullptr);
  settle();
  EXPECT_TRUE(target.done());
}

// ---- 7. FifoLock ----

TEST_F(TaskTest, LockIsHandedOverInFirstComeOrder) {
  spawn(loop, take_lock(&lock));
  settle();
  ASSERT_FALSE(test::lock_is_free(lock));
  // Spawned as w1, w2, w3, they queue in that order behind the held lock.
  for (auto name : {"w1", "w2", "w3"}) spawn(loop, locker(&lock, &log, name));
  settle();
  EXPECT_TRUE(log.empty());
  // Unlocking from the test releases the lock take_lock left held; it then passes down the queue,
  // each locker unlocking after its turn.
  lock.unlock();
  ASSERT_TRUE(run_until([&] { return test::lock_is_free(lock); }));
  EXPECT_EQ(log, (Log{"w1", "w2", "w3"}));
}

// The tests above see whether the lock is free through a probe that asks for
// it; asking must leave a held lock and its queue as they were.
TEST_F(TaskTest, ProbingAHeldLockLeavesItAndItsQueueAlone) {
  spawn(loop, take_lock(&lock));
  for (auto name : {"w1", "w2"}) spawn(loop, locker(&lock, &log, name));
  settle();
  ASSERT_FALSE(test::lock_is_free(lock));
  // Two probes in a row must neither take the lock nor disturb the queue; w3 then queues behind w1
  // and w2.
  ASSERT_FALSE(test::lock_is_free(lock));
  spawn(loop, locker(&lock, &log, "w3"));
  settle();
  EXPECT_TRUE(log.empty());
  lock.unlock();
  ASSERT_TRUE(run_until([&] { return log.size() == 3; }));
  EXPECT_EQ(log, (Log{"w1", "w2", "w3"}));
  settle();
  EXPECT_TRUE(test::lock_is_free(lock));
}

// Holds the lock until `release` is called, then lets it go and at once asks
// for it again.
awaitable<void> release_and_ask_again(FifoLock* lock, Log* log, Completion* release) {
  co_await lock->lock();
  log->push_back("x first");
  co_await store_and_wait(release);
  // Releases and at once asks again in the same turn; w1, queued earlier, must get the lock first.
  lock->unlock();
  co_await lock->lock();
  log->push_back("x again");
  lock->unlock();
}

TEST_F(TaskTest, AskerArrivingInTheTurnOfTheReleaseQueuesBehindTheWaiters) {
  Completion release;
  spawn(loop, release_and_ask_again(&lock, &log, &release));
  settle();
  spawn(loop, locker(&lock, &log, "w1"));
  settle();
  ASSERT_TRUE(release);
  release(nullptr);
  ASSERT_TRUE(run_until([&] { return log.size() == 3 && test::lock_is_free(lock); }));
  EXPECT_EQ(log, (Log{"x first", "w1", "x again"}));
}

TEST_F(TaskTest, WaiterCancelledWhileQueuedLeavesTheQueue) {
  spawn(loop, take_lock(&lock));
  settle();
  Task w1 = spawn(loop, locker(&lock, &log, "w1"));
  spawn(loop, locker(&lock, &log, "w2"));
  settle();
  // w1 is cancelled while queued: it logs and leaves, and the lock later goes straight to w2.
  w1.cancel();
  settle();
  EXPECT_EQ(log, (Log{"w1 cancelled"}));
  lock.unlock();
  ASSERT_TRUE(run_until([&] { return test::lock_is_free(lock); }));
  EXPECT_EQ(log, (Log{"w1 cancelled", "w2"}));
}

TEST_F(TaskTest, WaiterCancelledAfterBeingHandedTheLockPassesItOn) {
  spawn(loop, take_lock(&lock));
  settle();
  Task w1 = spawn(loop, locker(&lock, &log, "w1"));
  spawn(loop, locker(&lock, &log, "w2"));
  settle();
  lock.unlock();  // hands it to w1, which has not run yet
  // Cancelled in the same turn, before w1 resumes: it sees Cancelled rather than the lock, and the
  // lock passes to w2.
  w1.cancel();
  ASSERT_TRUE(run_until([&] { return test::lock_is_free(lock); }));
  EXPECT_EQ(log, (Log{"w1 cancelled", "w2"}));
}

TEST_F(TaskTest, LastWaiterCancelledAfterBeingHandedTheLockFreesIt) {
  spawn(loop, take_lock(&lock));
  settle();
  Task w1 = spawn(loop, locker(&lock, &log, "w1"));
  settle();
  lock.unlock();
  // With no one queued behind w1, the lock handed to it must end up free.
  w1.cancel();
  settle();
  EXPECT_EQ(log, (Log{"w1 cancelled"}));
  EXPECT_TRUE(test::lock_is_free(lock));
}

// Holds the lock through its guard until `resume` is called, then leaves by
// `way`; a cancellation comes at that wait.
enum class Leave { returning, throwing, cancelled };

awaitable<void> hold_then_leave(FifoLock* lock, Leave way, Completion* resume) {
  // held is the guard; it releases the lock however the frame is left: return, throw, or a
  // cancellation at the wait below.
  const auto held = co_await lock->hold();
  co_await store_and_wait(resume);
  if (way == Leave::throwing) throw std::runtime_error("left");
}

class HeldLockTest : public TaskTest, public ::testing::WithParamInterface<Leave> {};

TEST_P(HeldLockTest, IsPassedOnWhicheverWayItsHolderLeaves) {
  Completion resume;
  Task holder = spawn(loop, hold_then_leave(&lock, GetParam(), &resume));
  settle();
  ASSERT_FALSE(test::lock_is_free(lock));
  spawn(loop, locker(&lock, &log, "next"));
  settle();
  EXPECT_TRUE(log.empty());
  // A cancelled holder is cut at its wait; the others are resumed and then return or throw.
  if (GetParam() == Leave::cancelled) {
    holder.cancel();
  } else {
    resume(nullptr);
  }
  ASSERT_TRUE(run_until([&] { return log.size() == 1; }));
  EXPECT_EQ(log, (Log{"next"}));
  EXPECT_TRUE(holder.done());
  settle();
  EXPECT_TRUE(test::lock_is_free(lock));
}

INSTANTIATE_TEST_SUITE_P(Ways, HeldLockTest,
                         ::testing::Values(Leave::returning, Leave::throwing, Leave::cancelled),
                         [](const auto& info) {
                           switch (info.param) {
                             case Leave::returning: return "Returning";
                             case Leave::throwing: return "Throwing";
                             case Leave::cancelled: return "Cancelled";
                           }
                           return "";
                         });

TEST_F(TaskTest, UnlockingAFreeLockIsAnError) {
  EXPECT_TRUE(test::lock_is_free(lock));
  // unlock on a free lock throws logic_error.
  EXPECT_THROW(lock.unlock(), std::logic_error);
}

// ---- 8. wait_for ----

struct WaitForCase {
  const char* name;
  bool complete_inside_start;
  bool with_error;
};

awaitable<void> wait_for_case(WaitForCase c, Log* log, Completion* slot) {
  // start completes either inside itself or later through slot; start returned is logged after an
  // inside completion, so the wait must not resume while start is still running.
  auto start = [=](Completion done) {
    if (c.complete_inside_start)
      done(c.with_error ? std::make_exception_ptr(std::runtime_error("write failed")) : nullptr);
    else
      *slot = std::move(done);
    log->push_back("start returned");
  };
  co_await runtime::wait_for(std::move(start));
}

void PrintTo(const WaitForCase& c, std::ostream* os) {
  *os << (c.complete_inside_start ? "completed inside start" : "completed later")
      << (c.with_error ? " with an error" : "");
}

class WaitForTest : public TaskTest, public ::testing::WithParamInterface<WaitForCase> {};

TEST_P(WaitForTest, ResumesWithTheCompletionsOutcome) {
  const WaitForCase c = GetParam();
  Completion slot;
  std::string outcome;
  spawn(loop, outcome_of(wait_for_case(c, &log, &slot), &outcome));
  settle();
  if (!c.complete_inside_start) {
    EXPECT_EQ(outcome, "");
    ASSERT_TRUE(slot);
    // Called from the test, outside any loop handler; the task must resume only at a later loop
    // turn, which settle then gives.
    slot(c.with_error ? std::make_exception_ptr(std::runtime_error("write failed")) : nullptr);
    EXPECT_EQ(outcome, "") << "resumes at a later turn, not inside the completion";
    settle();
  }
  EXPECT_EQ(log, (Log{"start returned"}));
  // An error passed as exception_ptr is rethrown at the wait, so outcome_of reports it as error.
  EXPECT_EQ(outcome, c.with_error ? "error: write failed" : "returned");
}

INSTANTIATE_TEST_SUITE_P(Completions, WaitForTest,
                         ::testing::Values(WaitForCase{"Later", false, false},
                                           WaitForCase{"LaterWithError", false, true},
                                           WaitForCase{"InsideStart", true, false},
                                           WaitForCase{"InsideStartWithError", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TaskTest, WaitForRethrowsWhatStartThrows) {
  std::string outcome;
  // An exception thrown by start itself reaches the waiter as the wait's error.
  spawn(loop, outcome_of(runtime::wait_for([](Completion) { throw std::runtime_error("refused"); }),
                         &outcome));
  settle();
  EXPECT_EQ(outcome, "error: refused");
}

awaitable<void> two_waits(Log* log, Completion* first, Completion* second) {
  co_await store_and_wait(first);
  log->push_back("first");
  co_await store_and_wait(second);
  log->push_back("second");
}

TEST_F(TaskTest, ACompletionResumesOnlyOnce) {
  Completion first, second;
  spawn(loop, two_waits(&log, &first, &second));
  settle();
  first(nullptr);
  // Called twice; only the first call counts.
  first(nullptr);
  settle();
  EXPECT_EQ(log, (Log{"first"}));
  // A third call while the task waits on second must not move it on.
  first(nullptr);
  settle();
  EXPECT_EQ(log, (Log{"first"}));
  second(nullptr);
  settle();
  EXPECT_EQ(log, (Log{"first", "second"}));
}

TEST_F(TaskTest, CompletionAfterTheCancelledWaitIsIgnored) {
  Completion c;
  std::string outcome;
  Task t = spawn(loop, outcome_of(store_and_wait(&c), &outcome));
  settle();
  t.cancel();
  settle();
  ASSERT_EQ(outcome, "Cancelled");
  // Late calls, with or without an error, are ignored once the wait was cancelled.
  c(std::make_exception_ptr(std::runtime_error("late")));
  c(nullptr);
  settle();
  EXPECT_EQ(outcome, "Cancelled");
}

// ---- 9. submit and dropped errors ----

TEST(SubmitTest, SubmittedBeforeTheLoopRunsStartInOrderOnceItRuns) {
  runtime::Loop loop;
  Log log;
  std::thread producer([&] {
    // Submitted from another thread before the loop runs; submit itself runs nothing.
    for (int i = 0; i < 20; ++i) runtime::submit(loop, note(&log, std::to_string(i)));
  });
  producer.join();
  EXPECT_TRUE(log.empty());
  // run returns once all 20 have run, since nothing else keeps the loop busy.
  loop.run();
  ASSERT_EQ(log.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(log[i], std::to_string(i));
}

awaitable<void> submits_from_the_loop(runtime::Loop* loop, Log* log) {
  // Submitting from the loop thread does not run the body inline: submit returned is logged first,
  // and the submitted body runs before this task's sleep(0) resumes.
  runtime::submit(*loop, note(log, "submitted ran"));
  log->push_back("submit returned");
  co_await runtime::sleep(0);
  log->push_back("after wait");
}

TEST_F(TaskTest, SubmitFromTheLoopThreadRunsTheBodyLater) {
  spawn(loop, submits_from_the_loop(&loop, &log));
  ASSERT_TRUE(run_until([&] { return log.size() == 3; }));
  EXPECT_EQ(log, (Log{"submit returned", "submitted ran", "after wait"}));
}

awaitable<void> throws_int() {
  throw 7;
  // co_return after the throw makes this a coroutine, so the int is thrown inside the task's body,
  // not at the call.
  co_return;
}

TEST_F(TaskTest, ErrorsThatEndATaskAreDropped) {
  runtime::submit(loop, throws_error());
  runtime::submit(loop, throws_int());
  Task t = spawn(loop, throws_error());
  // The errors, including one that is no std::exception, end their tasks without stopping the
  // loop, so this note still runs.
  runtime::submit(loop, note(&log, "loop goes on"));
  ASSERT_TRUE(run_until([&] { return t.done() && log.size() == 1; }));
  EXPECT_EQ(log, (Log{"loop goes on"}));
}

// ---- 10. sleep ----

awaitable<void> timed_sleep(Log* log, std::string name, double seconds, double* took) {
  const auto t0 = std::chrono::steady_clock::now();
  co_await runtime::sleep(seconds);
  *took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  log->push_back(name);
}

TEST_F(TaskTest, SleepPausesForAtLeastItsLengthAndShorterPausesEndFirst) {
  double took_long = 0, took_short = 0;
  spawn(loop, timed_sleep(&log, "long", 0.05, &took_long));
  // long is spawned first but short must log first; each took is measured on the steady clock and
  // must be at least the length asked for.
  spawn(loop, timed_sleep(&log, "short", 0.01, &took_short));
  ASSERT_TRUE(run_until([&] { return log.size() == 2; }));
  EXPECT_EQ(log, (Log{"short", "long"}));
  EXPECT_GE(took_long, 0.05);
  EXPECT_GE(took_short, 0.01);
}

awaitable<void> sleep_between(Log* log, double seconds) {
  log->push_back("a1");
  co_await runtime::sleep(seconds);
  log->push_back("a2");
}

class OddPauseTest : public TaskTest, public ::testing::WithParamInterface<double> {};

// Zero, negative, NaN and minus-infinity pauses all still yield, so b1 runs between a1 and a2.
TEST_P(OddPauseTest, PauseThatIsNotPositiveStillYields) {
  spawn(loop, sleep_between(&log, GetParam()));
  spawn(loop, note(&log, "b1"));
  ASSERT_TRUE(run_until([&] { return log.size() == 3; }));
  EXPECT_EQ(log, (Log{"a1", "b1", "a2"}));
}

INSTANTIATE_TEST_SUITE_P(Pauses, OddPauseTest,
                         ::testing::Values(0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                                           -std::numeric_limits<double>::infinity()));

TEST_F(TaskTest, HugePauseIsCappedAndStillCancellable) {
  // 1e300 s and infinity must neither end at once nor fail; the task stays parked until cancelled.
  for (double s : {1e300, std::numeric_limits<double>::infinity()}) {
    std::string outcome;
    Task t = spawn(loop, outcome_of(runtime::sleep(s), &outcome));
    settle();
    EXPECT_EQ(outcome, "") << s;
    t.cancel();
    settle();
    EXPECT_EQ(outcome, "Cancelled") << s;
  }
}

// ---- 11. nothing leaks ----

enum class EndKind { Returns, Throws, CancelledAtWait, CancelledBeforeStart };

void PrintTo(EndKind k, std::ostream* os) {
  switch (k) {
    case EndKind::Returns: *os << "Returns"; return;
    case EndKind::Throws: *os << "Throws"; return;
    case EndKind::CancelledAtWait: *os << "CancelledAtWait"; return;
    case EndKind::CancelledBeforeStart: *os << "CancelledBeforeStart"; return;
  }
}

awaitable<void> ending_with_probe(EndKind kind, Probe) {
  if (kind == EndKind::Throws) throw std::runtime_error("boom");
  // Throws before any wait, and only CancelledAtWait reaches one; the co_await keeps this a
  // coroutine in every case, so the Probe is in the frame.
  if (kind == EndKind::CancelledAtWait) co_await runtime::sleep(30);
}

class FrameTest : public TaskTest, public ::testing::WithParamInterface<EndKind> {};

TEST_P(FrameTest, FrameIsDestroyedWhenTheTaskEnds) {
  Task t = spawn(loop, ending_with_probe(GetParam(), Probe(&live)));
  // Cancelled before the loop gives it a first step.
  if (GetParam() == EndKind::CancelledBeforeStart) t.cancel();
  settle();
  if (GetParam() == EndKind::CancelledAtWait) {
    // Still parked, so the Probe copy in the frame is alive.
    EXPECT_EQ(live, 1);
    t.cancel();
    settle();
  }
  EXPECT_TRUE(t.done());
  // Each way of ending destroys the frame and its Probe.
  EXPECT_EQ(live, 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, FrameTest,
                         ::testing::Values(EndKind::Returns, EndKind::Throws,
                                           EndKind::CancelledAtWait,
                                           EndKind::CancelledBeforeStart));

// Puts a Probe in the frame of any wait, so the test sees when that frame is destroyed.
awaitable<void> wait_with_probe(awaitable<void> wait, Probe) { co_await std::move(wait); }

TEST(LoopEndTest, DestroyingTheLoopDestroysSuspendedTasksWhateverTheyWaitFor) {
  int live = 0;
  FifoLock outliving_lock;  // outlives the loop
  Completion held_outside;
  std::vector<Task> tasks;
  Completion ending;
  Log log;
  {
    runtime::Loop loop;
    auto dying_lock = std::make_unique<FifoLock>();
    // Same as TaskTest::settle, on the local loop.
    auto settle = [&] {
      for (;;) {
        loop.restart();
        if (loop.poll() == 0) return;
      }
    };
    // Both locks are taken for good, so the Lock waits below queue.
    spawn(loop, take_lock(&outliving_lock));
    spawn(loop, take_lock(dying_lock.get()));
    Task forever = spawn(loop, park_forever());
    tasks.push_back(spawn(loop, wait_with_probe(runtime::sleep(30), Probe(&live))));
    tasks.push_back(spawn(loop, wait_with_probe(store_and_wait(&held_outside), Probe(&live))));
    tasks.push_back(spawn(loop, wait_with_probe(outliving_lock.lock(), Probe(&live))));
    tasks.push_back(spawn(loop, wait_with_probe(dying_lock->lock(), Probe(&live))));
    // forever never ends, so this join waits.
    tasks.push_back(spawn(loop, wait_with_probe(forever.join(), Probe(&live))));
    Task in_ending = spawn(loop, with_ending(&log, &ending, 30));
    tasks.push_back(in_ending);
    settle();
    in_ending.cancel();
    // in_ending is now in its 30 s ending pause.
    settle();
    ASSERT_EQ(log, (Log{"cancelled"}));
    tasks.push_back(spawn(loop, note_with_probe(&log, "never", Probe(&live))));  // not started
    // Six Probe frames: the five waits plus the unstarted note task; the with_ending task carries
    // none.
    EXPECT_EQ(live, 6);
    dying_lock.reset();  // its waiter stays parked on the loop
  }
  // Destroying the loop destroyed every suspended frame, and the ending logged nothing on the way
  // out.
  EXPECT_EQ(live, 0);
  EXPECT_EQ(log, (Log{"cancelled"}));
  held_outside(nullptr);  // the loop is gone: ignored
  // The handles outlive the loop, and cancel on them is still allowed; the check then covers all
  // but the last task.
  for (auto& t : tasks) t.cancel();
  for (size_t i = 0; i + 1 < tasks.size(); ++i) EXPECT_TRUE(tasks[i].done()) << i;
}

// ---- 12. attempt: a failure as a value, a cancellation as ever ----

awaitable<void> fails_with(std::string text) {
  co_await runtime::sleep(0);
  throw std::runtime_error(text);
}

awaitable<int> forty_two() {
  co_await runtime::sleep(0);
  co_return 42;
}

awaitable<int> fails_instead_of_a_number() {
  co_await runtime::sleep(0);
  throw std::runtime_error("no number");
}

awaitable<void> rethrown(std::exception_ptr failure) {
  // co_return makes this a coroutine, so the failure is rethrown inside the body when awaited, not
  // at the call.
  std::rethrow_exception(failure);
  co_return;
}

// How `attempt` saw an operation fail, in the words of outcome_of.
awaitable<std::string> seen(std::exception_ptr failure) {
  std::string outcome = "no failure";
  // Rethrows the failure through outcome_of to describe it in the same words as the other tests.
  if (failure) co_await outcome_of(rethrown(failure), &outcome);
  co_return outcome;
}

// Notes the failure that `attempt` hands back, then that the task went on.
awaitable<void> note_attempt(Log* log, awaitable<void> op) {
  // For a void operation attempt gives back only the failure, null when the operation succeeded.
  const std::exception_ptr failure = co_await runtime::attempt(std::move(op));
  log->push_back(co_await seen(failure));
  co_await runtime::sleep(0);
  log->push_back("went on");
}

awaitable<void> note_valued_attempt(Log* log, awaitable<int> op) {
  // For a valued operation it gives back the value and the failure; the log requires the value to
  // be 0 when the operation failed.
  const auto [value, failure] = co_await runtime::attempt(std::move(op));
  log->push_back(std::to_string(value) + ", " + co_await seen(failure));
}

TEST_F(TaskTest, AttemptHandsBackTheFailureAndTheTaskGoesOn) {
  // A succeeding and then a failing operation; after either one, the task goes on to its next
  // wait.
  spawn(loop, note_attempt(&log, runtime::sleep(0)));
  settle();
  spawn(loop, note_attempt(&log, fails_with("boom")));
  settle();
  EXPECT_EQ(log, (Log{"no failure", "went on", "error: boom", "went on"}));
}

TEST_F(TaskTest, AttemptWithAResultHandsBackTheValueOrTheFailure) {
  spawn(loop, note_valued_attempt(&log, forty_two()));
  settle();
  spawn(loop, note_valued_attempt(&log, fails_instead_of_a_number()));
  settle();
  EXPECT_EQ(log, (Log{"42, no failure", "0, error: no number"}));
}

TEST_F(TaskTest, AttemptLetsACancellationThrough) {
  std::string outcome;
  // park_forever never completes, so only a cancellation ends the attempt; it passes through
  // attempt and ends the task, leaving the log empty.
  Task task = spawn(loop, outcome_of(note_attempt(&log, park_forever()), &outcome));
  settle();
  task.cancel();
  settle();
  EXPECT_TRUE(task.done());
  EXPECT_EQ(outcome, "Cancelled");
  EXPECT_TRUE(log.empty()) << "the cancellation is no failure of the operation";
}

// ---- 13. loop only, checked ----

TEST_F(TaskTest, LoopOnlyHoldsInsideTheLoopsHandlersAndFailsOutsideInDebugBuilds) {
  bool checked = false;
  asio::post(loop, [&] {
    // Inside a handler posted to the loop and run by settle, the check passes.
    runtime::assert_on_loop(loop);
    checked = true;
  });
  settle();
  EXPECT_TRUE(checked);
  // Release builds check nothing, and the call returns.
  EXPECT_DEBUG_DEATH(runtime::assert_on_loop(loop), "loop only");
}

}  // namespace
