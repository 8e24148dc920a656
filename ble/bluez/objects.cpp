/*
 * Pure helpers over property maps read from the bus: typed lookups that fold a missing key and a
 * mistyped value into nullopt, a path test and an ASCII case fold. DeviceState keeps the last
 * known values of a device, applies change signals to them, and turns them into a ScanEntry.
 */
#include "ble/bluez/objects.h"

#include <algorithm>
#include <cstdint>

namespace ble::bluez {

std::optional<std::string> string_property(const Properties& props, const std::string& key) {
  auto it = props.find(key);
  if (it == props.end()) return std::nullopt;
  // get_if yields null when the variant holds another alternative, so an RSSI read as Other counts
  // as absent.
  if (const auto* value = std::get_if<std::string>(&it->second)) return *value;
  return std::nullopt;
}

std::optional<bool> bool_property(const Properties& props, const std::string& key) {
  auto it = props.find(key);
  if (it == props.end()) return std::nullopt;
  if (const auto* value = std::get_if<bool>(&it->second)) return *value;
  return std::nullopt;
}

std::optional<int> int16_property(const Properties& props, const std::string& key) {
  auto it = props.find(key);
  if (it == props.end()) return std::nullopt;
  if (const auto* value = std::get_if<std::int16_t>(&it->second)) return *value;
  return std::nullopt;
}

bool is_below(const std::string& path, const std::string& parent) {
  // The length test needs a character after the slash: /org/bluez/hci0/dev_1 is below
  // /org/bluez/hci0, while /org/bluez/hci0/ and /org/bluez/hci01 are not.
  return path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 &&
         path[parent.size()] == '/';
}

std::string lower_ascii(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_advertisement(const Properties& changed) {
  static const char* const advertised[] = {"RSSI",        "TxPower",         "ManufacturerData",
                                           "ServiceData", "AdvertisingData", "AdvertisingFlags",
                                           "Name"};
  return std::any_of(std::begin(advertised), std::end(advertised),
                     [&](const char* key) { return changed.count(key) != 0; });
}

void DeviceState::update(const Properties& changed, const std::vector<std::string>& invalidated) {
  // A present key of the wrong type clears its field; an absent key leaves it as it was.
  if (changed.count("Address")) address = string_property(changed, "Address");
  if (changed.count("Alias")) alias = string_property(changed, "Alias");
  if (changed.count("Name")) name = string_property(changed, "Name");
  if (changed.count("RSSI")) rssi = int16_property(changed, "RSSI");
  // Invalidations are applied after the changes, so a key listed in both ends up cleared.
  for (const auto& key : invalidated) {
    if (key == "Address") address.reset();
    if (key == "Alias") alias.reset();
    if (key == "Name") name.reset();
    if (key == "RSSI") rssi.reset();
  }
}

ScanEntry DeviceState::entry(const std::string& path) const {
  ScanEntry e;
  e.device.address = address;
  e.device.handle = path;
  if (alias) {
    // With address AA:BB:CC:DD:EE:FF, an alias aa-bb-cc-dd-ee-ff matches after the case fold and
    // gives no name; without an address, any alias is kept.
    std::string made_up = address ? *address : std::string();
    std::replace(made_up.begin(), made_up.end(), ':', '-');
    if (!address || lower_ascii(*alias) != lower_ascii(made_up)) e.device.name = alias;
  }
  e.adv.local_name = name;
  e.adv.rssi = rssi;
  return e;
}

}  // namespace ble::bluez
