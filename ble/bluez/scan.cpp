#include "ble/bluez/scan.h"

#include <asio/post.hpp>

#include <set>
#include <utility>

namespace ble::bluez {
namespace {

void low_energy_only(Writer& args) { args.options({{"Transport", "le"}}); }

}  // namespace

std::shared_ptr<Scan> Scan::start(std::shared_ptr<Bus> bus, asio::io_context& loop, double timeout,
                                  ScanDone done) {
  auto scan = std::make_shared<Scan>(bus, loop, timeout, std::move(done));
  scan->task_ = runtime::spawn(loop, run(scan, bus));
  return scan;
}

Scan::Scan(std::weak_ptr<Bus> bus, asio::io_context& loop, double timeout, ScanDone done)
    : bus_(loop, std::move(bus)), loop_(loop), timeout_(timeout), done_(std::move(done)) {}

// The scan and its ending. Every end but the scan's own success goes through
// end_early, which reports and cancels the task at the step where it stands;
// what is left then is to stop a discovery that the caller no longer wants.
runtime::awaitable<void> Scan::run(std::shared_ptr<Scan> self, std::weak_ptr<Bus> bus) {
  // Listening first: whatever the service announces after the object tree
  // has been read is not missed. From the task's first step on, so that news
  // of the bus that came before (a refused subscription, say) reaches the
  // scan as the answer to its first step.
  if (auto listened = bus.lock()) listened->add_listener(self);
  std::exception_ptr failure;
  try {
    co_await self->steps();
  } catch (const runtime::Cancelled&) {
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) self->end_early(failure, false);
  if (self->stop_on_end_ && self->discovery_asked_) {
    co_await runtime::attempt(self->bus_.ask(self->adapter_, ADAPTER_IFACE, "StopDiscovery"));
  }
}

runtime::awaitable<void> Scan::steps() {
  // The owner of org.bluez, once its signals are sure to reach us.
  co_await bus_.service_owner();
  const MessagePtr tree = co_await bus_.ask("/", OBJECT_MANAGER_IFACE, "GetManagedObjects");
  take_snapshot(Reader(tree.get()).objects());
  co_await bus_.ask(adapter_, ADAPTER_IFACE, "SetDiscoveryFilter", low_energy_only);
  discovery_asked_ = true;
  co_await bus_.ask(adapter_, ADAPTER_IFACE, "StartDiscovery");
  // The whole time counts from a running discovery; only an early end cuts
  // it short.
  co_await runtime::sleep(timeout_);
  co_await bus_.ask(adapter_, ADAPTER_IFACE, "StopDiscovery");
  finish(nullptr);
}

void Scan::take_snapshot(const ManagedObjects& objects) {
  std::optional<bool> powered;
  for (const auto& [path, interfaces] : objects) {
    auto adapter = interfaces.find(ADAPTER_IFACE);
    if (adapter == interfaces.end()) continue;
    adapter_ = path;
    powered = bool_property(adapter->second, "Powered");
    break;
  }
  if (adapter_.empty()) throw Error("no Bluetooth adapter found");
  if (powered != true) {
    throw Error("the Bluetooth adapter " + adapter_.substr(adapter_.rfind('/') + 1) +
                " is powered off");
  }
  for (const auto& [path, interfaces] : objects) {
    auto device = interfaces.find(DEVICE_IFACE);
    if (device != interfaces.end()) devices_[path].update(device->second);
  }
  // Devices heard before the tree was read, by advertisements without a
  // strength of their own.
  for (auto& [path, rssi] : heard_rssi_) {
    if (auto record = devices_.find(path); !rssi && record != devices_.end())
      rssi = record->second.rssi;
  }
  snapshot_ = true;
}

void Scan::end() { end_early(std::make_exception_ptr(Error("the scan was ended")), true); }

void Scan::on_service_lost() {
  // Takes its turn on the loop, as the outcome of a step does (the task
  // resumes a turn after the answer): whichever came first is reported.
  // There is nothing left to stop.
  asio::post(loop_, [self = shared_from_this()] {
    self->end_early(std::make_exception_ptr(
                        Error("the Bluetooth service (org.bluez) went away during the scan")),
                    false);
  });
}

// The one way a scan ends before its time: reported now, and the task cut
// at the step where it stands.
void Scan::end_early(std::exception_ptr error, bool stop_discovery) {
  if (finished_) return;
  finish(error);
  stop_on_end_ = stop_discovery;
  task_.cancel();
}

void Scan::on_interfaces_added(const std::string& path, const Interfaces& interfaces) {
  if (finished_) return;
  auto device = interfaces.find(DEVICE_IFACE);
  if (device == interfaces.end()) return;
  // Before the snapshot, the snapshot itself holds these values.
  if (snapshot_) devices_[path].update(device->second);
  heard(path, device->second);
}

void Scan::on_properties_changed(const std::string& path, const std::string& interface,
                                 const Properties& changed,
                                 const std::vector<std::string>& invalidated) {
  if (finished_ || interface != DEVICE_IFACE) return;
  if (snapshot_) devices_[path].update(changed, invalidated);
  if (is_advertisement(changed)) heard(path, changed);
}

void Scan::heard(const std::string& path, const Properties& advertised) {
  auto rssi = int16_property(advertised, "RSSI");
  auto [it, first] = heard_rssi_.try_emplace(path);
  if (first) {
    heard_order_.push_back(path);
    // An advertisement that does not move the strength much carries none:
    // the record still holds the one last heard.
    if (!rssi && snapshot_) {
      if (auto record = devices_.find(path); record != devices_.end()) rssi = record->second.rssi;
    }
  }
  if (rssi) it->second = rssi;
}

void Scan::finish(std::exception_ptr error) {
  if (finished_) return;
  finished_ = true;
  ScanResult found;
  if (!error) found = result();
  asio::post(loop_, [done = std::move(done_), error, found = std::move(found)]() mutable {
    done(error, std::move(found));
  });
}

ScanResult Scan::result() const {
  ScanResult found;
  std::set<std::string> addresses;
  for (const auto& path : heard_order_) {
    if (!is_below(path, adapter_)) continue;
    auto it = devices_.find(path);
    if (it == devices_.end() || !it->second.address) continue;
    if (!addresses.insert(lower_ascii(*it->second.address)).second) continue;
    auto entry = it->second.entry(path);
    entry.adv.rssi = heard_rssi_.at(path);
    found.push_back(std::move(entry));
  }
  return found;
}

}  // namespace ble::bluez
