/*
 * The signal handler records the first interrupt signal in an atomic and writes a byte to a
 * non-blocking pipe. Waits that poll the pipe's read end wake, and check_interrupt() turns the
 * recorded signal into an Interrupt. The handler writes only once install_interrupt() has made the
 * pipe.
 */
#include "server/interrupt.h"

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace server {
namespace {

constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// 0 until the interrupt arrives, then the first of its signals.
std::atomic<int> g_interrupt_signal{0};
int g_pipe[2] = {-1, -1};

extern "C" void on_interrupt(int sig) {
  // The handler's write may change errno under code that is about to read it.
  const int saved = errno;
  int none = 0;
  // Sets only from 0, so the first signal is kept; later ones still write to the pipe.
  g_interrupt_signal.compare_exchange_strong(none, sig);
  if (g_pipe[1] >= 0) {
    const char byte = 1;
    // A full pipe makes this write fail instead of blocking the handler; the pipe is readable
    // already in that case.
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  }
  errno = saved;
}

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : INTERRUPT_SIGNALS) sigaddset(&set, sig);
  return set;
}

}  // namespace

const char* Interrupt::what() const noexcept {
  switch (signal) {
    case SIGTERM: return "interrupted by SIGTERM";
    case SIGHUP: return "interrupted by SIGHUP";
    case SIGQUIT: return "interrupted by SIGQUIT";
    // Also covers any value other than the three above.
    default: return "interrupted by SIGINT";
  }
}

void install_interrupt() {
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "interrupt pipe");
  }
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  // One handler at a time: a second signal waits until the first is noted.
  sa.sa_mask = interrupt_set();
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read or write returns EINTR
  for (int sig : INTERRUPT_SIGNALS) ::sigaction(sig, &sa, nullptr);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool interrupted() { return g_interrupt_signal.load() != 0; }

void check_interrupt() {
  const int sig = g_interrupt_signal.load();
  if (sig != 0) throw Interrupt{sig};
}

int interrupt_fd() { return g_pipe[0]; }

// The mask before the block is kept, so the destructor restores exactly that mask.
InterruptBlocked::InterruptBlocked() {
  const sigset_t set = interrupt_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

InterruptBlocked::~InterruptBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace server
