// The D-Bus values that the backend reads from BlueZ and writes to it, and
// the reading and writing of them on sd-bus messages.
//
// Reading knows the few types BlueZ's answers and signals carry here: the
// object tree a{oa{sa{sv}}}, its interface and property maps, string lists,
// and of the variants only strings, booleans and 16-bit integers; a variant
// of any other type reads as Other. Writing knows the arguments of the calls
// the backend makes: strings, byte arrays and option maps a{sv} of strings.
//
// Loop only, like the messages they work on.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace ble::bluez {

// A variant of a type the backend does not read.
struct Other {
  bool operator==(const Other&) const = default;
};

using Variant = std::variant<Other, std::string, bool, std::int16_t>;
using Properties = std::map<std::string, Variant>;         // a{sv}
using Interfaces = std::map<std::string, Properties>;      // a{sa{sv}}
using ManagedObjects = std::map<std::string, Interfaces>;  // a{oa{sa{sv}}}, by object path

// Reads a message's arguments in order, from the first one. Every read
// throws ble::Error when the next argument is missing or of another type.
class Reader {
 public:
  explicit Reader(sd_bus_message* message) : message_(message) {}

  std::string string();                // s
  std::string object_path();           // o
  std::vector<std::string> strings();  // as
  Variant variant();                   // v
  Properties properties();             // a{sv}
  Interfaces interfaces();             // a{sa{sv}}
  ManagedObjects objects();            // a{oa{sa{sv}}}

 private:
  std::string basic_string(char type);
  void enter(char type, const char* contents);
  bool enter_entry(const char* contents);
  void exit();

  sd_bus_message* message_;
};

// Appends arguments to a method call in order. Throws ble::Error when sd-bus
// refuses one.
class Writer {
 public:
  explicit Writer(sd_bus_message* message) : message_(message) {}

  Writer& string(const std::string& text);                           // s
  Writer& bytes(const std::vector<std::uint8_t>& data);              // ay
  Writer& options(const std::map<std::string, std::string>& items);  // a{sv}, each v a string

 private:
  sd_bus_message* message_;
};

}  // namespace ble::bluez
