// The BLE operations as waits of a task, so that the code above the interface
// reads as plain waits. The one bridge from the interface's callbacks to
// runtime::wait_for.
//
// Each operation keeps its own reference to the client until it completes:
// the caller's own reference may be dropped, or replaced by a newer client,
// meanwhile. A wait whose task is cancelled throws runtime::Cancelled at once
// and gives the operation's outcome up; the completion, when it comes, does
// nothing. Failures are rethrown as the backend reported them (ble.h).
//
// Inside a task, on the loop that the backend runs on.
#pragma once

#include "ble/ble.h"
#include "runtime/task.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ble {

// Scans for the whole `timeout` seconds and returns what the scan saw. A
// cancelled wait also ends the scan (Backend::end_scan). The backend must
// outlive the wait.
runtime::awaitable<ScanResult> scan(Backend& backend, double timeout);

// Opens the client's link.
runtime::awaitable<void> connect(std::shared_ptr<Client> client);

// Writes `data` to the characteristic `uuid` (without response when
// `response` is false).
runtime::awaitable<void> write(std::shared_ptr<Client> client, std::string uuid,
                               std::vector<std::uint8_t> data, bool response);

// Closes the client's link.
runtime::awaitable<void> disconnect(std::shared_ptr<Client> client);

}  // namespace ble
