// Reading command lines and writing event lines.
// Any thread: pure functions of their arguments.
#pragma once

#include "wire/value.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace wire {

// The text is not JSON (malformed, trailing text, unknown literal, ...).
// Carries no description: the command loop reports only the line itself.
struct NotJson : std::runtime_error {
  NotJson() : std::runtime_error("not JSON") {}
};

// Parses one cleaned command line (generalised UTF-8, see value.h).
// Standard JSON plus the literals NaN, Infinity and -Infinity; integers stay
// exact; a repeated key keeps its first place and its last value; only white
// space may follow the value. Nesting depth is unlimited (no recursion).
// Throws NotJson for malformed text; std::bad_alloc passes through.
Value parse_json(std::string_view line);

// Serialises one event object into its line, without the line end:
// `{"ev": "ready"}` form, pure ASCII, `\u` escapes in lower-case hex,
// astral characters as surrogate pairs, a lone surrogate as its own escape
// and a byte that is not UTF-8 as \ufffd. Values must be text, integer,
// bool or null; any other kind throws std::invalid_argument.
// Note: a lone high surrogate directly followed by a lone low one reads
// back as the pair's astral character, as in every UTF-16 based JSON.
std::string write_event(const Object& event);

}  // namespace wire
