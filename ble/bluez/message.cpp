/*
 * Reader and Writer move a cursor through one sd-bus message: a read steps into each container
 * with enter and leaves with exit, so objects reads the tree by nesting interfaces, then
 * properties, then variant. A failed or mistyped read becomes one ble::Error, and a throw leaves
 * the cursor partway inside a container. Writer appends in call order and reports a refused append
 * with the text of the negated return code.
 */
#include "ble/bluez/message.h"

#include "ble/ble.h"

#include <cstring>

namespace ble::bluez {
namespace {

// Every malformed-input path ends here, so callers see one message whatever the mismatch was.
[[noreturn]] void unexpected() { throw Error("unexpected message contents from org.bluez"); }

// sd-bus returns a negated errno on failure, which is why strerror gets -r.
void written(int r) {
  if (r < 0)
    throw Error(std::string("cannot write a message to the system bus: ") + std::strerror(-r));
}

}  // namespace

std::string Reader::basic_string(char type) {
  const char* text = nullptr;
  // A return of 0 means the container has no further argument, so a missing argument fails the
  // same way as one of another type.
  if (sd_bus_message_read_basic(message_, type, &text) <= 0 || !text) unexpected();
  return text;
}

void Reader::enter(char type, const char* contents) {
  if (sd_bus_message_enter_container(message_, type, contents) <= 0) unexpected();
}

// The next entry of the dictionary entered last; false at its end.
bool Reader::enter_entry(const char* contents) {
  const int r = sd_bus_message_enter_container(message_, SD_BUS_TYPE_DICT_ENTRY, contents);
  if (r < 0) unexpected();
  return r > 0;
}

void Reader::exit() {
  if (sd_bus_message_exit_container(message_) < 0) unexpected();
}

std::string Reader::string() { return basic_string(SD_BUS_TYPE_STRING); }

std::string Reader::object_path() { return basic_string(SD_BUS_TYPE_OBJECT_PATH); }

std::vector<std::string> Reader::strings() {
  std::vector<std::string> out;
  enter(SD_BUS_TYPE_ARRAY, "s");
  // read_basic returns 0 at the array's end; an empty array yields an empty vector.
  for (;;) {
    const char* text = nullptr;
    const int r = sd_bus_message_read_basic(message_, SD_BUS_TYPE_STRING, &text);
    if (r < 0) unexpected();
    if (r == 0) break;
    out.emplace_back(text);
  }
  exit();
  return out;
}

Variant Reader::variant() {
  char type = 0;
  const char* contents = nullptr;
  // Peeking consumes nothing, so the type inside can pick the branch before the variant is
  // entered.
  if (sd_bus_message_peek_type(message_, &type, &contents) <= 0 || type != SD_BUS_TYPE_VARIANT ||
      !contents) {
    unexpected();
  }
  Variant value;
  if (std::strcmp(contents, "s") == 0) {
    enter(SD_BUS_TYPE_VARIANT, contents);
    value = string();
    exit();
  } else if (std::strcmp(contents, "b") == 0) {
    enter(SD_BUS_TYPE_VARIANT, contents);
    int flag = 0;
    if (sd_bus_message_read_basic(message_, SD_BUS_TYPE_BOOLEAN, &flag) <= 0) unexpected();
    value = flag != 0;
    exit();
  } else if (std::strcmp(contents, "n") == 0) {
    enter(SD_BUS_TYPE_VARIANT, contents);
    std::int16_t number = 0;
    if (sd_bus_message_read_basic(message_, SD_BUS_TYPE_INT16, &number) <= 0) unexpected();
    value = number;
    exit();
  } else if (sd_bus_message_skip(message_, "v") < 0) {
    unexpected();
  }
  return value;
}

Properties Reader::properties() {
  Properties out;
  enter(SD_BUS_TYPE_ARRAY, "{sv}");
  while (enter_entry("sv")) {
    // The key is read in its own statement so that it comes off the message before the variant;
    // inside one call the argument order would be unspecified. A repeated key keeps its last
    // value.
    auto key = string();
    out.insert_or_assign(std::move(key), variant());
    exit();
  }
  exit();
  return out;
}

Interfaces Reader::interfaces() {
  Interfaces out;
  enter(SD_BUS_TYPE_ARRAY, "{sa{sv}}");
  while (enter_entry("sa{sv}")) {
    auto name = string();
    out.insert_or_assign(std::move(name), properties());
    exit();
  }
  exit();
  return out;
}

ManagedObjects Reader::objects() {
  ManagedObjects out;
  enter(SD_BUS_TYPE_ARRAY, "{oa{sa{sv}}}");
  while (enter_entry("oa{sa{sv}}")) {
    auto path = object_path();
    out.insert_or_assign(std::move(path), interfaces());
    exit();
  }
  exit();
  return out;
}

Writer& Writer::string(const std::string& text) {
  written(sd_bus_message_append_basic(message_, SD_BUS_TYPE_STRING, text.c_str()));
  return *this;
}

Writer& Writer::bytes(const std::vector<std::uint8_t>& data) {
  written(sd_bus_message_append_array(message_, SD_BUS_TYPE_BYTE, data.data(), data.size()));
  return *this;
}

Writer& Writer::options(const std::map<std::string, std::string>& items) {
  // Each open is paired with a close; a throw midway leaves a container open on the message.
  written(sd_bus_message_open_container(message_, SD_BUS_TYPE_ARRAY, "{sv}"));
  for (const auto& [key, value] : items) {
    written(sd_bus_message_open_container(message_, SD_BUS_TYPE_DICT_ENTRY, "sv"));
    written(sd_bus_message_append_basic(message_, SD_BUS_TYPE_STRING, key.c_str()));
    // Each value goes in as a variant of signature s, e.g. {"Transport", "le"} becomes Transport →
    // <"le">.
    written(sd_bus_message_append(message_, "v", "s", value.c_str()));
    written(sd_bus_message_close_container(message_));
  }
  written(sd_bus_message_close_container(message_));
  return *this;
}

}  // namespace ble::bluez
