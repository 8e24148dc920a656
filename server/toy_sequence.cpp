// Playback sequencing: at most one sequence drives the toy, the last command
// wins, and every playback ends with the stop burst.
//
// Replacements and stops queue on the loop-side `_seq_lock` in the order of
// their submission. Each raises `_seq_generation` before it cancels the
// running sequence, so a cancelled sequence is never current by the time its
// ending checks, and it leaves the pair to whoever replaced or stopped it.
#include "server/toy_manager.h"

#include "device/common.h"

#include <exception>
#include <memory>
#include <utility>

namespace server {
namespace {

// Ends `previous` if it has not ended yet and waits until its ending (its
// stop burst included) is over. A task that never started is dropped without
// running. Worker loop, inside the caller's task.
runtime::awaitable<void> end_task(runtime::Task previous) {
  if (!previous || previous.done()) co_return;
  previous.cancel();
  co_await previous.join();
}

runtime::FifoLock& sequencing_lock(std::unique_ptr<runtime::FifoLock>& lock) {
  if (!lock) lock = std::make_unique<runtime::FifoLock>();
  return *lock;
}

}  // namespace

runtime::awaitable<void> ToyManager::_send_stop() {
  for (int round = 0; round < STOP_REPEATS; ++round) {
    try {
      co_await _write(0, 0, false, false);
    } catch (const runtime::Cancelled&) {
      throw;
    } catch (...) {
      // Only the report of a failed write can throw here (the event could
      // not be written); the link is already down by then. The burst is what
      // brings the toy to rest, so it keeps its rounds and pauses.
    }
    if (round + 1 < STOP_REPEATS) co_await runtime::sleep(device::SEND_PERIOD_S);
  }
}

runtime::awaitable<bool> ToyManager::_end_sequence(std::uint64_t generation) {
  co_await _send_stop();
  if (generation != _seq_generation) co_return false;
  assign_pair(ZERO_TARGET, Owner::Ui);
  co_return true;
}

void ToyManager::_submit_sequence(SequenceFactory factory) {
  submit(_replace_sequence(std::move(factory)));
}

runtime::awaitable<void> ToyManager::_replace_sequence(SequenceFactory factory) {
  runtime::FifoLock& lock = sequencing_lock(_seq_lock);
  co_await lock.lock();
  // co_await is not allowed in a handler, and the lock must be released on
  // every way out: keep the error and rethrow it after the release.
  std::exception_ptr failure;
  try {
    const std::uint64_t generation = ++_seq_generation;
    co_await end_task(_seq_task);
    assign_owner(Owner::Seq);
    _seq_task = runtime::spawn(*loop, factory(generation));
  } catch (...) {
    failure = std::current_exception();
  }
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

runtime::awaitable<void> ToyManager::_stop() {
  runtime::FifoLock& lock = sequencing_lock(_seq_lock);
  co_await lock.lock();
  std::exception_ptr failure;
  try {
    ++_seq_generation;
    co_await end_task(_seq_task);
    _seq_task = runtime::Task();
    assign_pair(ZERO_TARGET, Owner::Ui);
    // Still under the lock: the next replacement or stop waits for the whole
    // burst.
    co_await _send_stop();
  } catch (...) {
    failure = std::current_exception();
  }
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace server
