// The Bluetooth LE operations that the toy link needs, behind one small
// interface with one backend per platform (and a scripted one for tests).
//
// Loop only (in the terms of runtime/threading.h): every call is made on the
// thread of the loop that the backend was made for, and every completion and
// disconnect notification is delivered there too, always after the call that
// started it has returned. ble/wait.h turns the calls into waits of a task.
// Failures arrive as exceptions (usually ble::Error) whose what() is the text
// shown after "scan failed: ", "connect failed: " or "write failed: ".
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ble {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The record of an advertising device, as a scan returns it and a client is
// built from it.
struct Device {
  std::optional<std::string> address;
  std::optional<std::string> name;
  std::string handle;  // backend's own reference to the device (e.g. a D-Bus path)
};

// The latest advertisement data seen for a device.
struct Advertisement {
  std::optional<std::string> local_name;
  std::optional<int> rssi;
};

struct ScanEntry {
  Device device;
  Advertisement adv;
};

// One entry per address, in the order the scan lists them.
using ScanResult = std::vector<ScanEntry>;

using Done = std::function<void(std::exception_ptr)>;
using ScanDone = std::function<void(std::exception_ptr, ScanResult)>;

class Client {
 public:
  virtual ~Client() = default;

  // Opens the link; bounded by the timeout given when the client was made.
  virtual void connect(Done done) = 0;

  // Writes data to the characteristic `uuid`; without response when
  // `response` is false (done once the local stack has taken it).
  virtual void write_gatt_char(const std::string& uuid, std::vector<std::uint8_t> data,
                               bool response, Done done) = 0;

  // Closes the link. When the link was up, the disconnect callback runs
  // before done.
  virtual void disconnect(Done done) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Scans for the whole `timeout` seconds, then reports what it saw.
  virtual void scan(double timeout, ScanDone done) = 0;

  // Ends the scan in progress at once, if there is one: its discovery is
  // stopped, so that a scan started next is not refused, and its done is
  // called with an error. No-op without a scan.
  virtual void end_scan() = 0;

  // A client for `device`, not yet connected. `on_disconnect` runs once for
  // each link of this client that goes down, whatever the cause. May throw.
  virtual std::shared_ptr<Client> make_client(const Device& device,
                                              std::function<void()> on_disconnect,
                                              double timeout) = 0;
};

}  // namespace ble
