#include "server/emit.h"

#include "server/interrupt.h"
#include "wire/json.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include <unistd.h>

namespace server {
namespace {

// Covers exactly the write of one line, so lines of the two threads never
// interleave. A plain mutex: emit never calls itself while holding it.
std::mutex g_out_lock;

}  // namespace

void write_line(int fd, std::string_view line) {
  std::string text;
  text.reserve(line.size() + LINE_END.size());
  text.append(line).append(LINE_END);

  std::lock_guard lock(g_out_lock);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno == EINTR) {
      // Only the main thread takes the interrupt.
      check_interrupt();
    } else {
      throw std::system_error(errno, std::generic_category(), "write to standard output");
    }
  }
}

void emit(const wire::Object& event) { write_line(STDOUT_FILENO, wire::write_event(event)); }

}  // namespace server
