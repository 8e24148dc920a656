// Reads command lines from standard input. Main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace server {

// Lines end at LF, CR LF or a lone CR. A CR ends its line at once (the loop
// need not wait for the next byte); an LF right after it is then skipped. A
// last line without a line end still counts, and a line may be of any length.
// Bytes are decoded as UTF-8, every undecodable byte becoming U+FFFD.
class LineReader {
 public:
  // What ends a read early: `check` runs before each read and whenever one
  // of `wake_fds` becomes readable, and ends the read by throwing (for the
  // process: the interrupt's descriptor and check_interrupt, and the event
  // output's failure).
  explicit LineReader(int fd, std::vector<int> wake_fds = {}, std::function<void()> check = {});

  // The next line without its line end; nullopt at the end of input. Blocks
  // until a whole line or the end arrives. Throws std::system_error when
  // reading fails, and what `check` throws.
  std::optional<std::string> next();

 private:
  bool fill();  // reads more bytes; false at the end of input

  static constexpr std::size_t CHUNK_BYTES = 64 * 1024;

  int fd_;
  std::vector<int> wake_fds_;
  std::function<void()> check_;
  std::unique_ptr<char[]> chunk_;
  std::string buf_;
  std::size_t pos_ = 0;      // start of the unread part of buf_
  std::size_t scanned_ = 0;  // buf_ before this holds no line end past pos_
  bool skip_lf_ = false;     // the last line ended at a CR
  bool eof_ = false;
};

}  // namespace server
