/*
 * The event writer's queue and thread: write() appends a finished line under the mutex and wakes
 * run(), and run() takes lines from the front, one at a time, and writes each to the descriptor
 * without the lock. A failure, from the bound or from a write, is stored once in failure_, empties
 * the queue, makes failed_fd() readable and is rethrown by every later write() and check().
 * drain_until() waits on the same state that run() updates.
 */
#include "server/emit.h"

#include "wire/json.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace server {

LineWriter::LineWriter(int fd, std::size_t backlog_bytes) : fd_(fd), backlog_bytes_(backlog_bytes) {
  // Non-blocking, so that fail() can write its byte while holding the mutex and never wait there.
  // The pipe is made before the thread starts.
  if (::pipe2(failed_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "event writer pipe");
  }
  thread_ = std::thread([this] { run(); });
}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  thread_.join();
  ::close(failed_pipe_[0]);
  ::close(failed_pipe_[1]);
}

void LineWriter::write(std::string_view line) {
  std::string text;
  text.reserve(line.size() + LINE_END.size());
  text.append(line).append(LINE_END);

  {
    std::lock_guard lock(mutex_);
    // Only bytes already waiting count, so any one line is taken while the bound holds: with a 4
    // MiB bound and exactly 4 MiB waiting, a 1 MiB line is still queued; the next write fails.
    if (!failure_ && waiting_bytes_ > backlog_bytes_) {
      fail(std::make_exception_ptr(std::runtime_error("the host reads no events: more than " +
                                                      std::to_string(backlog_bytes_) +
                                                      " bytes wait for it")));
    }
    if (failure_) std::rethrow_exception(failure_);
    const std::size_t bytes = text.size();
    lines_.push_back(std::move(text));
    waiting_bytes_ += bytes;
  }
  // The lock is released before the notify, so the woken thread can take the mutex at once.
  queued_.notify_one();
}

void LineWriter::check() const {
  std::lock_guard lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

bool LineWriter::drain_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The line that run() has taken off the queue still counts through writing_, so an empty queue
  // alone is not "drained".
  drained_.wait_until(lock, deadline, [this] { return failure_ || (lines_.empty() && !writing_); });
  return !failure_ && lines_.empty() && !writing_;
}

void LineWriter::fail(std::exception_ptr failure) {
  failure_ = std::move(failure);
  lines_.clear();
  waiting_bytes_ = 0;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(failed_pipe_[1], &byte, 1);
  drained_.notify_all();
}

void LineWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Once the output has failed, the thread takes no more lines and only waits for stopping_.
    queued_.wait(lock, [this] { return stopping_ || (!failure_ && !lines_.empty()); });
    // The stop comes before any queued lines, so the destructor drops them.
    if (stopping_) return;
    std::string text = std::move(lines_.front());
    lines_.pop_front();
    // The line being written no longer counts toward the bound.
    waiting_bytes_ -= text.size();
    writing_ = true;

    // The one place that waits for the reader, and without the lock: the
    // other threads go on queueing meanwhile.
    lock.unlock();
    int error = 0;
    std::size_t done = 0;
    // A write may take only part of the line; the loop goes on from `done`, and EINTR retries the
    // same bytes.
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
      } else if (errno != EINTR) {
        error = errno;
        break;
      }
    }
    lock.lock();

    writing_ = false;
    if (error != 0) {
      fail(std::make_exception_ptr(
          std::system_error(error, std::generic_category(), "write to standard output")));
    } else if (lines_.empty()) {
      drained_.notify_all();
    }
  }
}

LineWriter& event_output() {
  // Made on the heap and never deleted, so no destructor joins the thread when the process exits.
  static LineWriter* const output = new LineWriter(STDOUT_FILENO);
  return *output;
}

void emit(const wire::Object& event) { event_output().write(wire::write_event(event)); }

}  // namespace server
