// The interrupt and the closed-pipe signal.
//
// The interrupt is any of the signals by which a process is asked to end:
// SIGINT (Ctrl-C), SIGTERM (how a host ends its child), SIGHUP (a closed
// terminal) and SIGQUIT (Ctrl-\). None of them kills the process: each sets a flag and wakes the
// command loop's read, which then throws Interrupt, so that the loop ends as
// an unexpected failure and the process still stops the toy and disconnects
// before it exits.
// SIGPIPE is ignored, so that writing to a closed pipe is a write error.
#pragma once

#include <csignal>

namespace server {

// Thrown on the main thread where the interrupt reaches it. Deliberately not
// a std::exception: a command's own error handling must not swallow it.
struct Interrupt {
  // The signal that arrived first.
  int signal = SIGINT;
  // "interrupted by SIGINT", "... SIGTERM", "... SIGHUP" or "... SIGQUIT".
  const char* what() const noexcept;
};

// Installs the interrupt's handler for SIGINT, SIGTERM, SIGHUP and SIGQUIT and ignores
// SIGPIPE. Main thread, at start-up, before any other thread exists.
void install_interrupt();

// The interrupt has arrived. Any thread.
bool interrupted();

// Throws Interrupt if the interrupt has arrived. Main thread.
void check_interrupt();

// A descriptor that becomes readable once the interrupt has arrived, for
// waits that must wake on it. Any thread.
int interrupt_fd();

// While one lives, the calling thread takes none of the interrupt's signals,
// and neither does any thread started meanwhile (threads inherit the mask).
// Used around the start of the worker thread, so that the interrupt always
// reaches the main thread. Main thread.
class InterruptBlocked {
 public:
  InterruptBlocked();
  ~InterruptBlocked();
  InterruptBlocked(const InterruptBlocked&) = delete;
  InterruptBlocked& operator=(const InterruptBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace server
