// Playback sequencing: at most one sequence drives the toy, the last command
// wins, and every playback ends with the stop burst.
//
// Replacements and stops queue on the loop-side `_seq_lock` in the order of
// their submission. Each raises `_seq_generation` before it cancels the
// running sequence, so a cancelled sequence is never current by the time its
// ending checks, and it leaves the pair to whoever replaced or stopped it.
//
// A replacement or stop holds the lock for about one stop burst, so commands
// that come faster than that would pile up and play out, long after, what
// nobody wants any more. The requests of the command paths (the replacement
// of a playback command; the stop of "stop", "shutdown" and a lost link; every
// disconnect) therefore take a place in line as they reach the loop, and one
// that a later request has made pointless by the time it gets the lock stands
// down at once: a replacement before any later request, a stop before a later
// stop or disconnect, which does the same. The stop of a disconnect runs in
// full, before it closes the link. The newest request is never skipped, so
// the last command wins; and one that finds the lock free always runs, so a
// single command, or two in a row, play exactly as without this rule. (That
// is why the place is taken on the loop and not at submission: two commands
// sent together are both submitted before the first reaches the loop.)
//
// So that a flood costs no memory, a request that arrives while the newest
// one waits for the lock, and is of its kind, joins it: the waiting
// replacement plays the later factory instead (nothing can come between the
// two) and the waiting stop counts for both, each joiner ending at once; a
// disconnect waits for the waiting disconnect's close and then reports its
// own state. A superseded replacement drops its factory, and with it its
// generator, as soon as the later request arrives.
#include "server/toy_manager.h"

#include "device/common.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace server {
namespace {

// Ends `previous` if it has not ended yet and waits until its ending (its
// stop burst included) is over. A task that never started is dropped without
// running. Inside a task.
runtime::awaitable<void> end_task(runtime::Task previous) {
  if (!previous || previous.done()) co_return;
  previous.cancel();
  co_await previous.join();
}

}  // namespace

runtime::awaitable<void> ToyManager::_send_stop() {
  runtime::assert_on_loop(*loop);
  for (int round = 0; round < STOP_REPEATS; ++round) {
    // Only the report of a failed write can fail here (the event could not
    // be written); the link is already down by then. The burst is what
    // brings the toy to rest, so it keeps its rounds and pauses.
    co_await runtime::attempt(_write(0, 0, false, false, WriteKind::Stop));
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
  submit(_queued_replacement(std::move(factory)));
}

void ToyManager::_submit_stop() { submit(_stop()); }

std::shared_ptr<QueuedRequest> ToyManager::_seq_arrive(SeqRequest kind, SequenceFactory factory) {
  runtime::assert_on_loop(*loop);
  const std::uint64_t ticket = ++_seq_newest;
  if (kind != SeqRequest::Replacement) _seq_newest_stop = ticket;
  if (_seq_waiting && _seq_waiting->kind == kind) {
    // Nothing has come between the two, so the waiting request does all that
    // this one would: it takes over this one's place (and a replacement its
    // factory), and what waits before it stands down as it would for this
    // one.
    _seq_waiting->ticket = ticket;
    if (kind == SeqRequest::Replacement) _seq_waiting->factory = std::move(factory);
    ++_seq_owed;
    return nullptr;
  }
  if (_seq_waiting && _seq_waiting->kind == SeqRequest::Replacement) {
    // Superseded: its generator goes now, not when its turn comes.
    _seq_waiting->factory = nullptr;
  }
  _seq_waiting = std::make_shared<QueuedRequest>(QueuedRequest{kind, ticket, std::move(factory)});
  return _seq_waiting;
}

runtime::awaitable<std::optional<runtime::FifoLock::Held>> ToyManager::_seq_turn(
    std::shared_ptr<QueuedRequest> request) {
  if (!_seq_lock) _seq_lock = std::make_unique<runtime::FifoLock>();
  runtime::FifoLock::Held held = co_await _seq_lock->hold();
  if (_seq_waiting == request) _seq_waiting.reset();
  // A replacement is pointless once any later request has come, a stop once
  // a later stop or disconnect has; a disconnect always runs.
  const bool superseded =
      (request->kind == SeqRequest::Replacement && request->ticket != _seq_newest) ||
      (request->kind == SeqRequest::Stop && request->ticket != _seq_newest_stop);
  if (superseded) {
    ++_seq_owed;
    co_return std::nullopt;
  }
  co_return std::optional<runtime::FifoLock::Held>(std::move(held));
}

std::uint64_t ToyManager::_raise_generation() {
  runtime::assert_on_loop(*loop);
  _seq_generation += 1 + _seq_owed;
  _seq_owed = 0;
  return _seq_generation;
}

runtime::awaitable<void> ToyManager::_replace_locked(SequenceFactory factory) {
  const std::uint64_t generation = _raise_generation();
  co_await end_task(_seq_task);
  assign_owner(Owner::Seq);
  _seq_task = runtime::spawn(*loop, factory(generation));
}

runtime::awaitable<void> ToyManager::_stop_locked() {
  _raise_generation();
  co_await end_task(_seq_task);
  _seq_task = runtime::Task();
  assign_pair(ZERO_TARGET, Owner::Ui);
  // Still under the lock: the next replacement or stop waits for the whole
  // burst.
  co_await _send_stop();
}

runtime::awaitable<void> ToyManager::_queued_replacement(SequenceFactory factory) {
  const std::shared_ptr<QueuedRequest> me =
      _seq_arrive(SeqRequest::Replacement, std::move(factory));
  if (!me) co_return;  // the waiting replacement plays this factory
  const auto held = co_await _seq_turn(me);
  if (held) co_await _replace_locked(std::move(me->factory));
}

runtime::awaitable<void> ToyManager::_stop() {
  const std::shared_ptr<QueuedRequest> me = _seq_arrive(SeqRequest::Stop);
  if (!me) co_return;  // the waiting stop does the same
  const auto held = co_await _seq_turn(me);
  if (held) co_await _stop_locked();
}

}  // namespace server
