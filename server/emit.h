// The event writer: one event object becomes one line on standard output.
#pragma once

#include "wire/value.h"

#include <string_view>

namespace server {

// Event lines end with CR LF on Windows and LF elsewhere.
#ifdef _WIN32
inline constexpr std::string_view LINE_END = "\r\n";
#else
inline constexpr std::string_view LINE_END = "\n";
#endif

// Serialises the event (outside the lock), then writes its line and line end
// to standard output in one write under one process-wide, non-reentrant
// output lock. There is no user-space buffer, so the line is on the pipe when
// emit returns. Any thread. Throws std::system_error when the write fails
// (for example when the host has closed the pipe), and Interrupt when the
// interrupt cuts short a write that blocks the main thread.
void emit(const wire::Object& event);

// The locked write of one finished event line (without its line end) to a
// descriptor. emit's second half; any thread.
void write_line(int fd, std::string_view line);

}  // namespace server
