// One scan through BlueZ: the adapter from the object tree, an LE discovery
// for the whole timeout, and the devices heard while it ran.
// Loop only.
#pragma once

#include "ble/ble.h"
#include "ble/bluez/bus.h"
#include "ble/bluez/objects.h"
#include "runtime/task.h"

#include <asio/io_context.hpp>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ble::bluez {

class Scan : public Listener, public std::enable_shared_from_this<Scan> {
 public:
  // Starts a scan as a task of the loop; `done` runs on the loop, later,
  // once.
  static std::shared_ptr<Scan> start(std::shared_ptr<Bus> bus, asio::io_context& loop,
                                     double timeout, ScanDone done);

  // The scan has not reported yet.
  bool running() const { return !finished_; }
  // Ends the scan now: its done is called with an error, and a discovery
  // that has been asked for is stopped.
  void end();

  void on_interfaces_added(const std::string& path, const Interfaces& interfaces) override;
  void on_properties_changed(const std::string& path, const std::string& interface,
                             const Properties& changed,
                             const std::vector<std::string>& invalidated) override;
  void on_service_lost() override;

  Scan(std::weak_ptr<Bus> bus, asio::io_context& loop, double timeout, ScanDone done);

 private:
  static runtime::awaitable<void> run(std::shared_ptr<Scan> self, std::weak_ptr<Bus> bus);
  runtime::awaitable<void> steps();
  void take_snapshot(const ManagedObjects& objects);
  void end_early(std::exception_ptr error, bool stop_discovery);
  void heard(const std::string& path, const Properties& advertised);
  void finish(std::exception_ptr error);
  ScanResult result() const;

  // Not owned: calls waiting on the bus hold this object.
  BusRef bus_;
  asio::io_context& loop_;
  double timeout_;
  ScanDone done_;
  runtime::Task task_;
  bool finished_ = false;
  // StartDiscovery has been sent.
  bool discovery_asked_ = false;
  // Ended early by the caller: the ending stops the discovery.
  bool stop_on_end_ = false;
  // The object tree has been read; signals from then on update it.
  bool snapshot_ = false;
  std::string adapter_;
  std::map<std::string, DeviceState> devices_;
  // Devices heard since the scan began, in the order first heard.
  std::vector<std::string> heard_order_;
  // The signal strength of the last advertisement heard from each of them.
  // Not the device record's: the service forgets that when the discovery
  // ends, and may say so before or after it answers StopDiscovery.
  std::map<std::string, std::optional<int>> heard_rssi_;
};

}  // namespace ble::bluez
