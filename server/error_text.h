// The text of a failure, as the events show it after their prefix ("scan
// failed: ", "play_effect invalid: ", ...). Any thread.
#pragma once

#include <exception>
#include <string>

namespace server {

// The error's what() for a std::exception (which may be empty: the prefix
// then stands alone), "unknown error" for anything else.
inline std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace server
