// Test names for the cases of a table, made from the labels that the cases
// carry, so that every case can be listed and selected by a name a person
// reads ("no record name: the local name counts" becomes
// NoRecordNameTheLocalNameCounts).
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace test {

// The label's letters and digits, each word starting with a capital.
inline std::string case_name(std::string_view label) {
  std::string out;
  bool word_start = true;
  for (const char ch : label) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) {
      out += word_start ? static_cast<char>(std::toupper(c)) : ch;
      word_start = false;
    } else {
      word_start = true;
    }
  }
  return out;
}

}  // namespace test
