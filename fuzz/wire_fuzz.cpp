// libFuzzer target for the wire format: every input is a line as the
// command loop sees it. Nothing may crash, hang or throw anything but
// NotJson / ConversionError, and what the writer writes must read back to
// the same value. Built and run by scripts/fuzz.sh, not by CMake.
#include "wire/convert.h"
#include "wire/json.h"
#include "wire/text.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool pure_ascii_line(const std::string& s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return false;
  }
  return true;
}

// Writes an event and reads it back: the line must be printable ASCII and
// give the same object.
void round_trip(const wire::Object& event) {
  std::string line = wire::write_event(event);
  check(pure_ascii_line(line));
  wire::Value back = wire::parse_json(line);
  check(wire::identical(back, wire::Value(event)));
}

void convert_all(const wire::Value& v) {
  try {
    (void)wire::to_integer(v);
  } catch (const wire::ConversionError&) {
  }
  try {
    (void)wire::to_int_saturating(v);
  } catch (const wire::ConversionError&) {
  }
  try {
    (void)wire::to_real(v);
  } catch (const wire::ConversionError&) {
  }
  (void)wire::truth(v);
  (void)wire::to_text(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  // Raw bytes, not even UTF-8, must still give a value or NotJson.
  try {
    (void)wire::text_form(wire::parse_json(raw));
  } catch (const wire::NotJson&) {
  }

  std::string line = wire::clean_line(wire::decode_utf8_lossy(raw));
  check(wire::decode_utf8_lossy(line) == line);  // cleaning keeps valid UTF-8
  std::string head = wire::first_chars(line, 80);
  check(line.compare(0, head.size(), head) == 0);
  round_trip(wire::Object{{"ev", "error"}, {"msg", "bad json: " + head}});
  convert_all(wire::Value(line));

  wire::Value v;
  try {
    v = wire::parse_json(line);
  } catch (const wire::NotJson&) {
    return 0;
  }
  wire::Value copy = v;
  check(wire::identical(copy, v));
  (void)wire::text_form(v);
  convert_all(v);

  if (v.is_real() && std::isfinite(v.as_real())) {
    wire::Value back = wire::parse_json(wire::real_text(v.as_real()));
    check(wire::identical(back, v));
  }
  if (v.is_object()) {
    // The members an event may carry, in their order.
    wire::Object event;
    for (const auto& [key, member] : v.as_object()) {
      convert_all(member);
      if (member.is_text() || member.is_int() || member.is_bool() || member.is_null()) {
        event.set(key, member);
      }
    }
    round_trip(event);
  }
  if (v.is_text()) round_trip(wire::Object{{"ev", "log"}, {"msg", v}});
  return 0;
}
