/*
 * Picks the toy from one scan. Entries are ordered by signal, strongest first, and the first entry
 * whose name carries a hint wins. find_ufo only waits for the full scan and then picks.
 */
#include "device/discovery.h"

#include "ble/wait.h"
#include "device/common.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace device {
namespace {

// A smaller key means a stronger signal: RSSI -40 gives 40 and -70 gives 70, while an absent RSSI
// or 0 gives 999, behind every real reading.
long long signal_key(const ble::ScanEntry& entry) {
  const auto& rssi = entry.adv.rssi;
  return (!rssi || *rssi == 0) ? 999 : -static_cast<long long>(*rssi);
}

std::string name_of(const ble::ScanEntry& entry) {
  if (entry.device.name && !entry.device.name->empty()) return *entry.device.name;
  if (entry.adv.local_name && !entry.adv.local_name->empty()) return *entry.adv.local_name;
  return {};
}

bool has_hint(std::string name) {
  for (auto& c : name) {
    // Works on a copy: "ufo-tw" becomes "UFO-TW", which contains "UFO".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return std::any_of(NAME_HINTS.begin(), NAME_HINTS.end(),
                     [&](std::string_view hint) { return name.find(hint) != std::string::npos; });
}

}  // namespace

std::optional<ble::Device> pick_toy(const ble::ScanResult& result) {
  // Sorts pointers so the result stays untouched. stable_sort keeps scan order among equal keys.
  std::vector<const ble::ScanEntry*> order;
  order.reserve(result.size());
  for (const auto& entry : result) order.push_back(&entry);
  std::stable_sort(order.begin(), order.end(),
                   [](const ble::ScanEntry* a, const ble::ScanEntry* b) {
                     return signal_key(*a) < signal_key(*b);
                   });
  for (const auto* entry : order) {
    const auto name = name_of(*entry);
    // An entry with no usable name is skipped, whatever its signal.
    if (!name.empty() && has_hint(name)) return entry->device;
  }
  return std::nullopt;
}

runtime::awaitable<std::optional<ble::Device>> find_ufo(ble::Backend& backend, double timeout) {
  const ble::ScanResult seen = co_await ble::scan(backend, timeout);
  co_return pick_toy(seen);
}

}  // namespace device
