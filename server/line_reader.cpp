/*
 * next() finds the line ends in buf_ and decodes each line, and fill() reads more bytes when none
 * is found. pos_ marks what has been handed out and scanned_ marks how far the search has gone, so
 * each byte is searched once. skip_lf_ carries a CR ending across reads, and eof_ makes the last
 * unended line count.
 */
#include "server/line_reader.h"

#include "wire/text.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace server {
LineReader::LineReader(int fd, std::vector<int> wake_fds, std::function<void()> check)
    : fd_(fd),
      wake_fds_(std::move(wake_fds)),
      check_(std::move(check)),
      chunk_(std::make_unique<char[]>(CHUNK_BYTES)) {}

std::optional<std::string> LineReader::next() {
  for (;;) {
    // A pending skip waits for the next byte: "a\r" returns "a" at once, and a '\n' that arrives
    // later is dropped.
    if (skip_lf_ && pos_ < buf_.size()) {
      if (buf_[pos_] == '\n') ++pos_;
      skip_lf_ = false;
      if (scanned_ < pos_) scanned_ = pos_;
    }
    if (!skip_lf_) {
      // Resumes where the last search stopped, so a long line that arrives in many chunks is not
      // searched again from its start.
      const std::size_t from = scanned_ > pos_ ? scanned_ : pos_;
      const std::size_t end = std::string_view(buf_).find_first_of("\r\n", from);
      if (end != std::string_view::npos) {
        std::string line = wire::decode_utf8_lossy(std::string_view(buf_).substr(pos_, end - pos_));
        skip_lf_ = buf_[end] == '\r';
        pos_ = scanned_ = end + 1;
        return line;
      }
      scanned_ = buf_.size();
    }
    if (eof_) {
      // Input "a\n" gives "a", then nullopt, since nothing is left after the LF.
      if (pos_ < buf_.size()) {
        std::string line = wire::decode_utf8_lossy(std::string_view(buf_).substr(pos_));
        pos_ = scanned_ = buf_.size();
        return line;
      }
      return std::nullopt;
    }
    if (!fill()) eof_ = true;
  }
}

bool LineReader::fill() {
  // Drop what has been handed out before reading more.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    // scanned_ moves with the erased prefix, so it stays relative to pos_.
    scanned_ -= pos_;
    pos_ = 0;
  }
  for (;;) {
    if (check_) check_();
    if (!wake_fds_.empty()) {
      // The input first, then what wakes the read.
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int w : wake_fds_) fds.push_back({w, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "read standard input");
      }
      // A wake descriptor ends the wait through `check`, before the input is read.
      if (check_) check_();
      // revents also reports hang-up and error, so read() then sees the end or the error.
      if (fds[0].revents == 0) continue;
    }
    const ssize_t n = ::read(fd_, chunk_.get(), CHUNK_BYTES);
    if (n > 0) {
      buf_.append(chunk_.get(), static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR || errno == EAGAIN) continue;
    throw std::system_error(errno, std::generic_category(), "read standard input");
  }
}

}  // namespace server
