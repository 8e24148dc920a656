/*
 * Tests how LineReader turns the bytes of a pipe into lines: it splits at LF, CR LF or a lone CR,
 * keeps empty lines and other control characters, replaces bad UTF-8, takes lines of any length,
 * hands a CR-ended line over at once and throws when a read fails. Each test feeds a Pipe and
 * reads with next() until it returns nullopt at the end of input.
 */
#include "server/line_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using server::LineReader;

// A pipe whose write end the test feeds.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    close_write();
    ::close(fds_[0]);
  }
  int read_end() const { return fds_[0]; }
  // Loops because a write may take only part of the bytes; ASSERT_GT only returns from this
  // method, so the test goes on after a failed write.
  void write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fds_[1], bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  // Setting -1 lets the destructor call this again without closing a descriptor number that may
  // have been reused.
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// The input is written and the write end closed before any read, so next() sees the end after the
// last line; nothing reads meanwhile, so the input must fit in the pipe.
std::vector<std::string> all_lines(const std::string& input) {
  Pipe pipe;
  pipe.write(input);
  pipe.close_write();
  LineReader reader(pipe.read_end());
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.push_back(*line);
  return lines;
}

struct Case {
  const char* what;
  std::string input;
  std::vector<std::string> lines;
};

TEST(LineReader, SplitsAtEveryLineEnd) {
  const std::vector<Case> cases{
      {"LF", "a\nb\n", {"a", "b"}},
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"lone CR", "a\rb\r", {"a", "b"}},
      {"mixed", "a\rb\r\nc\nd", {"a", "b", "c", "d"}},
      {"CR CR is an empty line between", "a\r\rb", {"a", "", "b"}},
      {"LF CR is two line ends", "a\n\rb", {"a", "", "b"}},
      {"CR LF LF keeps one empty line", "a\r\n\nb", {"a", "", "b"}},
      {"last line without end", "a\nlast", {"a", "last"}},
      {"empty input", "", {}},
      {"only a line end", "\n", {""}},
      {"empty lines kept for the loop to skip", "\n\n", {"", ""}},
      {"other control characters stay",
       "a\vb\fc\x1c"
       "d\n",
       {"a\vb\fc\x1c"
        "d"}},
  };
  for (const Case& c : cases) EXPECT_EQ(all_lines(c.input), c.lines) << c.what;
}

TEST(LineReader, DecodesUtf8AndReplacesBadBytes) {
  // Valid multi-byte sequences pass through byte for byte, also at a line's start; each stray or
  // cut-short sequence becomes one replacement sequence.
  EXPECT_EQ(all_lines("\xc3\xa9\n\xef\xbb\xbfx\n"),
            (std::vector<std::string>{"\xc3\xa9", "\xef\xbb\xbfx"}));
  // A stray byte and a sequence cut short by the line end.
  EXPECT_EQ(all_lines("a\xff"
                      "b\n\xe2\x82\n"),
            (std::vector<std::string>{"a\xef\xbf\xbd"
                                      "b",
                                      "\xef\xbf\xbd"}));
}

TEST(LineReader, LineOfAnyLength) {
  const std::string huge(5 * 1024 * 1024 + 17, 'x');
  Pipe pipe;
  // Fed from another thread: more than 5 MiB does not fit in a pipe, so writing it all before
  // reading would block.
  std::thread feed([&] {
    pipe.write(huge + "\r\n" + huge.substr(0, 3));
    pipe.close_write();
  });
  LineReader reader(pipe.read_end());
  const auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), huge.size());
  // The last three bytes have no line end and still make a line.
  EXPECT_EQ(reader.next(), std::optional<std::string>("xxx"));
  EXPECT_EQ(reader.next(), std::nullopt);
  feed.join();
}

// A CR hands its line over at once, without waiting for the byte after it;
// an LF that then follows is the same line end.
TEST(LineReader, CrEndsTheLineWithoutWaitingForMore) {
  Pipe pipe;
  LineReader reader(pipe.read_end());
  pipe.write("one\r");
  EXPECT_EQ(reader.next(), std::optional<std::string>("one"));  // would block if it waited
  pipe.write("\ntwo\r");
  EXPECT_EQ(reader.next(), std::optional<std::string>("two"));
  // This LF ends the line with the CR before it, so it yields nothing; the next LF is an empty
  // line.
  pipe.write("\n");
  pipe.write("\nthree\n");
  EXPECT_EQ(reader.next(), std::optional<std::string>(""));
  EXPECT_EQ(reader.next(), std::optional<std::string>("three"));
  pipe.close_write();
  EXPECT_EQ(reader.next(), std::nullopt);
}

TEST(LineReader, ReadFailureIsAnError) {
  // A read on -1 fails, and next() reports that as an exception, not as the end of input.
  LineReader reader(-1);
  EXPECT_THROW(reader.next(), std::system_error);
}

}  // namespace
