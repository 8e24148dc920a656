// Discovery of the toy among the Bluetooth LE devices that advertise nearby.
// Holds no state.
#pragma once

#include "ble/ble.h"
#include "runtime/task.h"

#include <optional>

namespace device {

// The toy in a scan result: among the entries whose name holds one of
// NAME_HINTS, the one with the strongest signal; ties go to the entry listed
// first. An RSSI that is absent or exactly 0 counts as -999. The name is the
// record's name when it is non-empty, else the advertised local name,
// upper-cased (ASCII letters) before the hints are looked for as substrings.
// Pure; any thread.
std::optional<ble::Device> pick_toy(const ble::ScanResult& result);

// Scans for the whole `timeout` seconds (never ending early), then picks the
// toy; nothing when no device matches. A scan error passes to the caller
// unchanged. Inside a task, on the loop that the backend runs on.
runtime::awaitable<std::optional<ble::Device>> find_ufo(ble::Backend& backend,
                                                        double timeout = 12.0);

}  // namespace device
