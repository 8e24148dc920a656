// BlueZ's object tree as the backend reads it: interface names, typed
// property access and what a scan reports of a device.
// Loop only (the values come from the bus); the functions are pure.
#pragma once

#include "ble/ble.h"
#include "ble/bluez/message.h"

#include <optional>
#include <string>
#include <vector>

namespace ble::bluez {

inline constexpr const char* OBJECT_MANAGER_IFACE = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* PROPERTIES_IFACE = "org.freedesktop.DBus.Properties";
inline constexpr const char* ADAPTER_IFACE = "org.bluez.Adapter1";
inline constexpr const char* DEVICE_IFACE = "org.bluez.Device1";
inline constexpr const char* CHARACTERISTIC_IFACE = "org.bluez.GattCharacteristic1";

// A property of the expected D-Bus type; absent when missing or of another
// type (a peer's mistake is treated as no value).
std::optional<std::string> string_property(const Properties& props, const std::string& key);
std::optional<bool> bool_property(const Properties& props, const std::string& key);
std::optional<int> int16_property(const Properties& props, const std::string& key);

// `path` lies strictly below `parent` in the object tree.
bool is_below(const std::string& path, const std::string& parent);

// Upper- or lower-case spellings of one UUID compare equal.
std::string lower_ascii(std::string text);

// Whether a change of these properties means an advertisement was received
// (as opposed to a change of the link or of pairing).
bool is_advertisement(const Properties& changed);

// What is known of one org.bluez.Device1 object.
struct DeviceState {
  std::optional<std::string> address;
  std::optional<std::string> alias;
  std::optional<std::string> name;
  std::optional<int> rssi;

  void update(const Properties& changed, const std::vector<std::string>& invalidated = {});

  // The scan's entry: the record's name is the Alias, except the one BlueZ
  // makes up from the address for a device without a name; the local name
  // is the advertised Name; the strength is the record's RSSI (a scan puts
  // in the one it heard).
  ScanEntry entry(const std::string& path) const;
};

}  // namespace ble::bluez
