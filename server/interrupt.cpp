#include "server/interrupt.h"

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace server {
namespace {

std::atomic<bool> g_interrupted{false};
int g_pipe[2] = {-1, -1};

extern "C" void on_sigint(int) {
  const int saved = errno;
  g_interrupted.store(true);
  if (g_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  }
  errno = saved;
}

}  // namespace

void install_interrupt() {
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "interrupt pipe");
  }
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read or write returns EINTR
  ::sigaction(SIGINT, &sa, nullptr);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool interrupted() { return g_interrupted.load(); }

void check_interrupt() {
  if (interrupted()) throw Interrupt{};
}

int interrupt_fd() { return g_pipe[0]; }

InterruptBlocked::InterruptBlocked() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

InterruptBlocked::~InterruptBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace server
