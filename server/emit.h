// The event writer: one event object becomes one line on standard output.
//
// Writing an event never waits for the host. The line joins a queue in
// memory, and a thread of the writer's own writes the queued lines to the
// descriptor, one write per line, in the order they were queued. A host that
// stops reading for a while so holds up neither the worker loop (playback,
// stops, disconnects) nor the command loop; what it has not read waits for
// it, up to a bound.
#pragma once

#include "wire/value.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace server {

// Event lines end with CR LF on Windows and LF elsewhere.
#ifdef _WIN32
inline constexpr std::string_view LINE_END = "\r\n";
#else
inline constexpr std::string_view LINE_END = "\n";
#endif

// How many bytes of event lines may wait for a host that does not read
// before it counts as gone. A host that is only busy for a while (a long
// garbage collection, a modal dialog, a frozen window) must get everything
// when it reads again: 4 MiB is over two hours of the ticks of an effect
// preview (about 45 bytes every 0.09 s), or the error events of some 30 000
// bad lines at once. It is little beside the memory of the host itself, and
// a host that is gone for good is still noticed before the process grows
// without end. The memory that waiting lines take is about this plus, for
// each line, the few dozen bytes of its own allocation.
inline constexpr std::size_t EVENT_BACKLOG_BYTES = 4 * 1024 * 1024;

// Writes whole lines to one descriptor from a thread of its own. The
// thread starts with the writer and takes the signal mask of the thread that
// makes it. Any thread, but for the destructor.
class LineWriter {
 public:
  explicit LineWriter(int fd, std::size_t backlog_bytes = EVENT_BACKLOG_BYTES);
  // Waits for the thread, which first finishes a write in progress: a
  // write that blocks must be able to end (closing the read end of a pipe
  // ends it). Lines still queued are dropped. Main thread, once no other
  // thread uses the writer (the process never destroys its own).
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `line` and its line end and returns at once; never waits for
  // the descriptor. The output fails when more than the backlog bound
  // already waits (the reader counts as gone; the line is not queued); then
  // and after any failed write, this throws the output's failure: a
  // std::system_error for a failed write, a std::runtime_error for the
  // bound. One line is always taken while the bound is not passed, however
  // long it is.
  void write(std::string_view line);

  // Throws the output's failure once it has failed.
  void check() const;

  // A descriptor that becomes readable once the output has failed, for waits
  // that must wake on it (the command loop's read). Open for the writer's
  // life.
  int failed_fd() const { return failed_pipe_[0]; }

  // Waits until every queued line has been written, the output has failed
  // or `deadline` has passed; true when everything was written.
  bool drain_until(std::chrono::steady_clock::time_point deadline);

 private:
  void run();
  // Records the failure, drops the queue and wakes whoever waits on it.
  // With the mutex held.
  void fail(std::exception_ptr failure);

  const int fd_;
  const std::size_t backlog_bytes_;
  int failed_pipe_[2] = {-1, -1};

  mutable std::mutex mutex_;
  // A line was queued, or the writer should stop.
  std::condition_variable queued_;
  // The queue emptied, or the output failed.
  std::condition_variable drained_;
  // Lines with their line ends, not yet begun.
  std::deque<std::string> lines_;
  // The bytes in `lines_`.
  std::size_t waiting_bytes_ = 0;
  // The thread writes a line that it has taken off the queue.
  bool writing_ = false;
  std::exception_ptr failure_;
  bool stopping_ = false;

  std::thread thread_;
};

// The writer of the process's events on standard output, made with its
// thread on first use and never destroyed (the process exits without
// waiting for it). Any thread; the first use decides the thread's signal
// mask.
LineWriter& event_output();

// Serialises the event (on the calling thread) and queues its line on
// `event_output()`. Never waits for the host. Any thread. Throws the
// output's failure once it has failed (see LineWriter::write).
void emit(const wire::Object& event);

}  // namespace server
