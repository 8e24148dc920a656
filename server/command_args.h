// Reading the keys of a command object. Any thread.
#pragma once

#include "wire/value.h"

#include <string_view>

namespace server {

// The value of `key`, or `absent` when the command does not carry it. A
// present null is a value like any other and goes through the conversion.
inline const wire::Value& value_or(const wire::Object& msg, std::string_view key,
                                   const wire::Value& absent) {
  const wire::Value* v = msg.find(key);
  return v ? *v : absent;
}

}  // namespace server
