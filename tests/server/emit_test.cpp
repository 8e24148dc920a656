#include "server/emit.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Lines written at the same time by two threads come out whole, each with
// its own line end. The lines are longer than the pipe's atomic write size,
// so only the output lock keeps them apart.
TEST(Emit, LinesOfTwoThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int LINES = 300;
  const std::string a(20000, 'a');
  const std::string b(20000, 'b');

  std::string out;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  });
  std::thread ta([&] {
    for (int i = 0; i < LINES; ++i) server::write_line(fds[1], a);
  });
  std::thread tb([&] {
    for (int i = 0; i < LINES; ++i) server::write_line(fds[1], b);
  });
  ta.join();
  tb.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  int na = 0, nb = 0;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::size_t end = out.find(server::LINE_END, pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(pos, end - pos);
    if (line == a) {
      ++na;
    } else {
      ASSERT_EQ(line, b) << "a line mixed from both threads";
      ++nb;
    }
    pos = end + server::LINE_END.size();
  }
  EXPECT_EQ(na, LINES);
  EXPECT_EQ(nb, LINES);
}

TEST(Emit, WriteToAClosedPipeIsAnError) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_THROW(server::write_line(fds[1], "{\"ev\": \"pong\"}"), std::system_error);
  ::close(fds[1]);
}

}  // namespace
