#include "server/emit.h"

#include "server/line_reader.h"
#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <exception>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using server::LineWriter;

// Much longer than any wait these tests make, so that only a writer that
// really stands still runs into it.
constexpr auto LONG_WAIT = 60s;

// A pipe whose read end the test reads, or nobody does.
class OutPipe {
 public:
  OutPipe() {
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
  }
  ~OutPipe() {
    close_read();
    ::close(fds_[1]);
  }
  OutPipe(const OutPipe&) = delete;
  OutPipe& operator=(const OutPipe&) = delete;

  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  // Shrinks the pipe to the least the system allows; its size then.
  std::size_t shrink() { return static_cast<std::size_t>(::fcntl(fds_[1], F_SETPIPE_SZ, 4096)); }
  // Ends the reading for good: a write then fails, also one that blocks.
  void close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  // Everything until `bytes` have come.
  std::string read_bytes(std::size_t bytes) {
    std::string out;
    char buf[65536];
    while (out.size() < bytes) {
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::vector<std::string> split_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::size_t end = out.find(server::LINE_END, pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a line without its line end";
      break;
    }
    lines.push_back(out.substr(pos, end - pos));
    pos = end + server::LINE_END.size();
  }
  return lines;
}

std::string numbered(char tag, int i) {
  // Longer than the pipe's atomic write size, so that only the writer keeps
  // two lines apart.
  return tag + std::to_string(i) + std::string(20000, tag);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Lines queued by two threads at the same time come out whole, each with its
// own line end, and each thread's lines in the order it queued them.
TEST(LineWriter, LinesOfTwoThreadsComeOutWholeAndInOrder) {
  constexpr int LINES = 300;
  OutPipe pipe;
  std::string out;
  {
    // Room for all of it: the writers may run well ahead of the reader.
    LineWriter writer(pipe.write_end(), 64 * 1024 * 1024);
    std::size_t bytes = 0;
    for (int i = 0; i < LINES; ++i)
      bytes += 2 * (numbered('a', i).size() + server::LINE_END.size());
    std::thread reader([&] { out = pipe.read_bytes(bytes); });
    std::thread ta([&] {
      for (int i = 0; i < LINES; ++i) writer.write(numbered('a', i));
    });
    std::thread tb([&] {
      for (int i = 0; i < LINES; ++i) writer.write(numbered('b', i));
    });
    ta.join();
    tb.join();
    reader.join();
    EXPECT_TRUE(writer.drain_until(std::chrono::steady_clock::now() + LONG_WAIT));
  }

  int next_a = 0, next_b = 0;
  for (const std::string& line : split_lines(out)) {
    if (line == numbered('a', next_a)) {
      ++next_a;
    } else {
      ASSERT_EQ(line, numbered('b', next_b)) << "a line mixed from both threads, or out of order";
      ++next_b;
    }
  }
  EXPECT_EQ(next_a, LINES);
  EXPECT_EQ(next_b, LINES);
}

// A reader that takes nothing holds up no writer: far more than the pipe
// holds is queued at once, and all of it comes out, in order, once the reader
// reads again.
TEST(LineWriter, NeverWaitsForAStalledReader) {
  constexpr int LINES = 2000;  // about 40 MB, some 600 times what the pipe holds
  OutPipe pipe;
  std::string out;
  std::size_t bytes = 0;
  {
    LineWriter writer(pipe.write_end(), 64 * 1024 * 1024);
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < LINES; ++i) {
      const std::string line = numbered('s', i);
      bytes += line.size() + server::LINE_END.size();
      writer.write(line);
    }
    // Nothing was written meanwhile beyond what fits into the pipe.
    EXPECT_FALSE(writer.drain_until(std::chrono::steady_clock::now() + 100ms));
    EXPECT_LT(std::chrono::steady_clock::now() - before, LONG_WAIT);

    std::thread reader([&] { out = pipe.read_bytes(bytes); });
    EXPECT_TRUE(writer.drain_until(std::chrono::steady_clock::now() + LONG_WAIT));
    reader.join();
    EXPECT_NO_THROW(writer.check());
  }
  const std::vector<std::string> lines = split_lines(out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(LINES));
  for (int i = 0; i < LINES; ++i) ASSERT_EQ(lines[i], numbered('s', i)) << "line " << i;
}

// Writes `line` until the writer refuses one, or far more than `bound` has
// gone in; the bytes taken, and the refusal.
std::size_t taken_until_refused(LineWriter& writer, const std::string& line, std::size_t bound,
                                std::exception_ptr& failure) {
  std::size_t taken = 0;
  while (!failure && taken < 100 * bound) {
    try {
      writer.write(line);
      taken += line.size() + server::LINE_END.size();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  return taken;
}

// With nothing read, the writer takes lines until more than its bound waits
// behind the pipe, then counts the reader as gone: the next line fails, and
// so does every later one.
TEST(LineWriter, TheBoundOfAStalledReader) {
  constexpr std::size_t BOUND = 64 * 1024;
  const std::string line(1000, 'x');
  const std::size_t line_bytes = line.size() + server::LINE_END.size();
  OutPipe pipe;
  const std::size_t pipe_bytes = pipe.shrink();
  LineWriter writer(pipe.write_end(), BOUND);

  std::exception_ptr failure;
  const std::size_t taken = taken_until_refused(writer, line, BOUND, failure);
  ASSERT_TRUE(failure) << "never refused, after " << taken << " bytes";
  EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
  // Nothing within the bound is refused; past it, at most one more line
  // waits, one is being written and the pipe holds the rest.
  EXPECT_GT(taken, BOUND);
  EXPECT_LE(taken, BOUND + pipe_bytes + 2 * line_bytes);

  EXPECT_THROW(writer.write("{}"), std::runtime_error);
  EXPECT_THROW(writer.check(), std::runtime_error);
  EXPECT_TRUE(readable(writer.failed_fd()));
  EXPECT_FALSE(writer.drain_until(std::chrono::steady_clock::now() + LONG_WAIT));
  pipe.close_read();  // lets the write in progress end, for the destructor
}

// The bound is of what waits, not of what has been written: a reader that
// keeps up takes ten times the bound and more without the writer failing,
// and once it stops, the bound holds as for a reader that never read.
struct KeepingUpRow {
  const char* what;
  std::size_t bound;
};

void PrintTo(const KeepingUpRow& row, std::ostream* os) { *os << row.what; }

class KeepingUpReader : public ::testing::TestWithParam<KeepingUpRow> {};

TEST_P(KeepingUpReader, IsNeverTakenForGoneUntilItStops) {
  const std::size_t bound = GetParam().bound;
  const std::string line(1000, 'k');
  const std::size_t line_bytes = line.size() + server::LINE_END.size();
  OutPipe pipe;
  const std::size_t pipe_bytes = pipe.shrink();
  LineWriter writer(pipe.write_end(), bound);

  // Reads everything until told to stop and nothing more comes.
  std::atomic<bool> stop{false};
  std::size_t read = 0;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      pollfd p{pipe.read_end(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) {
        if (stop) break;
        continue;
      }
      const ssize_t n = ::read(pipe.read_end(), buf, sizeof buf);
      if (n <= 0) break;
      read += static_cast<std::size_t>(n);
    }
  });
  // Batches of a quarter of the bound, each written out before the next.
  const std::size_t batch_lines = std::max<std::size_t>(1, bound / 4 / line_bytes);
  std::size_t written = 0;
  std::exception_ptr refused;
  bool drained = true;
  while (!refused && drained && written <= 10 * bound) {
    for (std::size_t i = 0; i < batch_lines && !refused; ++i) {
      try {
        writer.write(line);
        written += line_bytes;
      } catch (...) {
        refused = std::current_exception();
      }
    }
    drained = writer.drain_until(std::chrono::steady_clock::now() + LONG_WAIT);
  }
  stop = true;
  reader.join();
  ASSERT_FALSE(refused) << "refused after " << written << " bytes";
  ASSERT_TRUE(drained);
  EXPECT_GT(written, 10 * bound);
  EXPECT_EQ(read, written);
  EXPECT_NO_THROW(writer.check());

  // The reader has stopped.
  std::exception_ptr failure;
  const std::size_t taken = taken_until_refused(writer, line, bound, failure);
  pipe.close_read();  // lets the write in progress end, for the destructor
  ASSERT_TRUE(failure) << "never refused, after " << taken << " bytes";
  EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
  EXPECT_GT(taken, bound);
  EXPECT_LE(taken, bound + pipe_bytes + 2 * line_bytes);
}

INSTANTIATE_TEST_SUITE_P(LineWriter, KeepingUpReader,
                         ::testing::Values(KeepingUpRow{"the events' bound",
                                                        server::EVENT_BACKLOG_BYTES},
                                           KeepingUpRow{"a bound of 16 KiB", 16 * 1024}),
                         [](const auto& info) { return test::case_name(info.param.what); });

// How the output fails; the failure that a caller then gets.
struct FailureRow {
  const char* what;
  std::function<void(OutPipe& pipe, LineWriter& writer)> cause;
  std::function<void(std::exception_ptr)> expect;
};

void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.what; }

void expect_broken_pipe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::broken_pipe) << e.what();
  } catch (...) {
    ADD_FAILURE() << "not a std::system_error";
  }
}

void expect_bound_passed(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("bytes wait"), std::string::npos) << e.what();
  } catch (...) {
    ADD_FAILURE() << "not a std::runtime_error";
  }
}

class OutputFailure : public ::testing::TestWithParam<FailureRow> {};

// A failed output wakes a read that waits on its descriptor, on another
// thread, and the read ends with the output's failure: so the command loop
// ends on the failure of an event that the worker wrote.
TEST_P(OutputFailure, WakesTheWaitingReadWithTheFailure) {
  OutPipe out;
  OutPipe in;  // input that never comes
  std::exception_ptr read_failure;
  {
    LineWriter writer(out.write_end(), 64 * 1024);
    LineWriter* w = &writer;
    std::thread command_loop([&] {
      server::LineReader reader(in.read_end(), {w->failed_fd()}, [w] { w->check(); });
      try {
        reader.next();
      } catch (...) {
        read_failure = std::current_exception();
      }
    });
    GetParam().cause(out, writer);
    command_loop.join();
    out.close_read();
  }
  ASSERT_TRUE(read_failure) << "the read ended without a failure";
  GetParam().expect(read_failure);
}

INSTANTIATE_TEST_SUITE_P(LineWriter, OutputFailure,
                         ::testing::Values(FailureRow{"the reader closed its end",
                                                      [](OutPipe& pipe, LineWriter& writer) {
                                                        pipe.close_read();
                                                        writer.write("{\"ev\": \"tick\"}");
                                                      },
                                                      expect_broken_pipe},
                                           FailureRow{"more than the bound waits",
                                                      [](OutPipe&, LineWriter& writer) {
                                                        const std::string line(1000, 'x');
                                                        try {
                                                          for (;;) writer.write(line);
                                                        } catch (const std::runtime_error&) {
                                                        }
                                                      },
                                                      expect_bound_passed}),
                         [](const auto& info) { return test::case_name(info.param.what); });

}  // namespace
