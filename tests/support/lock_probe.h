// Whether a FifoLock is free, seen only through what the lock does, for tests
// that wait until nothing holds it.
#pragma once

#include "runtime/task.h"

#include <stdexcept>

namespace test {

inline runtime::awaitable<void> take_and_give_back(runtime::FifoLock* lock, bool* taken) {
  co_await lock->lock();
  *taken = true;
  lock->unlock();
}

// True when the lock is free. A probe on a scratch loop asks for it: a free
// lock is taken without a wait and given straight back; a held one queues the
// probe, which is then cancelled and so leaves the queue. Either way the lock
// is left as it was, and the lock's own loop does not turn. Call it on the
// lock's thread, between turns of its loop.
inline bool lock_is_free(runtime::FifoLock& lock) {
  runtime::Loop scratch;
  bool taken = false;
  const runtime::Task probe = runtime::spawn(scratch, take_and_give_back(&lock, &taken));
  scratch.poll();
  probe.cancel();
  scratch.restart();
  scratch.poll();
  // A probe still queued would be handed the lock later, on a loop that is
  // gone by then.
  if (!probe.done()) throw std::logic_error("lock probe still waiting");
  return taken;
}

}  // namespace test
