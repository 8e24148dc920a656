// Decoding standard-input bytes and cleaning command lines.
// Any thread: pure functions of their arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wire {

// Decodes UTF-8 bytes; each ill-formed part (a byte that starts no
// sequence, or the longest valid start of a broken one) becomes one U+FFFD,
// as the Unicode standard recommends. Encoded surrogates are ill-formed.
// The result is valid UTF-8 (so also generalised UTF-8).
std::string decode_utf8_lossy(std::string_view bytes);

// Removes every leading U+FEFF, then the command line's white space from both
// ends (U+FEFF itself is not white space).
std::string clean_line(std::string_view line);

// The first n characters (code points) of a generalised UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace wire
