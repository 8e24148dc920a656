// The process entry: the apartment, the signals, the one ToyManager, "ready",
// the command loop, then the disconnect and its grace period.
#include "device/common.h"
#include "server/emit.h"
#include "server/interrupt.h"
#include "server/line_reader.h"
#include "server/serve.h"
#include "server/toy_manager.h"

#include <chrono>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>

#include <unistd.h>

namespace {

// The worker's time to stop playback, send the stop burst and close the link.
constexpr auto kShutdownGrace = std::chrono::milliseconds(800);

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? out.get() : name;
}

// The trace of an unexpected failure: its kind and its text, on standard
// error.
void write_trace(std::exception_ptr failure) {
  std::string kind = "unknown error";
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const server::Interrupt& e) {
    kind = demangle(typeid(e).name());
    text = e.what();
  } catch (const std::exception& e) {
    kind = demangle(typeid(e).name());
    text = e.what();
  } catch (...) {
  }
  const std::string trace = "toy_server: unexpected failure\n" + kind + ": " + text + "\n";
  std::size_t done = 0;
  while (done < trace.size()) {
    const ssize_t n = ::write(STDERR_FILENO, trace.data() + done, trace.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// Exits at once: the worker thread and its tasks are dropped, not waited for.
// Nothing is buffered in user space (events and the trace are written
// directly), so there is nothing left to flush.
[[noreturn]] void exit_now(int status) { ::_exit(status); }

}  // namespace

int main() {
  // Before anything touches Bluetooth.
  device::declare_apartment();

  server::ToyManager* toy = nullptr;
  try {
    server::install_interrupt();
    {
      const server::InterruptBlocked worker_never_takes_the_interrupt;
      // Lives until the process exits; never destroyed.
      toy = new server::ToyManager();
    }
    server::emit(wire::Object{{"ev", "ready"}});
  } catch (...) {
    write_trace(std::current_exception());
    exit_now(1);
  }

  std::exception_ptr failure;
  try {
    server::LineReader reader(STDIN_FILENO, server::interrupt_fd());
    server::_serve(
        *toy, [&reader] { return reader.next(); }, server::emit);
  } catch (...) {
    failure = std::current_exception();
  }

  try {
    toy->submit(toy->_disconnect());
    std::this_thread::sleep_for(kShutdownGrace);
  } catch (...) {
  }

  if (failure) {
    write_trace(failure);
    exit_now(1);
  }
  exit_now(0);
}
