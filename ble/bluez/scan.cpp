#include "ble/bluez/scan.h"

#include <asio/post.hpp>

#include <chrono>
#include <set>
#include <utility>

namespace ble::bluez {

std::shared_ptr<Scan> Scan::start(std::shared_ptr<Bus> bus, asio::io_context& loop, double timeout,
                                  ScanDone done) {
  auto scan = std::make_shared<Scan>(bus, loop, timeout, std::move(done));
  // Listening first: whatever the service announces after the object tree
  // has been read is not missed.
  bus->add_listener(scan);
  bus->find_service([scan](std::exception_ptr error) {
    if (error) return scan->finish(error);
    scan->list_objects();
  });
  return scan;
}

Scan::Scan(std::weak_ptr<Bus> bus, asio::io_context& loop, double timeout, ScanDone done)
    : bus_(loop, std::move(bus)),
      loop_(loop),
      timeout_(timeout),
      done_(std::move(done)),
      timer_(loop) {}

void Scan::list_objects() {
  if (finished_) return;
  auto self = shared_from_this();
  bus_.call("/", OBJECT_MANAGER_IFACE, "GetManagedObjects", {},
            [self](std::exception_ptr error, MessagePtr reply) {
              ManagedObjects objects;
              if (!error) {
                try {
                  objects = Reader(reply.get()).objects();
                } catch (...) {
                  error = std::current_exception();
                }
              }
              if (error) return self->finish(error);
              self->take_snapshot(objects);
            });
}

void Scan::take_snapshot(const ManagedObjects& objects) {
  if (finished_) return;
  std::optional<bool> powered;
  for (const auto& [path, interfaces] : objects) {
    auto adapter = interfaces.find(ADAPTER_IFACE);
    if (adapter == interfaces.end()) continue;
    adapter_ = path;
    powered = bool_property(adapter->second, "Powered");
    break;
  }
  if (adapter_.empty()) return finish(std::make_exception_ptr(Error("no Bluetooth adapter found")));
  if (powered != true) {
    const auto name = adapter_.substr(adapter_.rfind('/') + 1);
    return finish(
        std::make_exception_ptr(Error("the Bluetooth adapter " + name + " is powered off")));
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
  set_filter();
}

void Scan::set_filter() {
  auto self = shared_from_this();
  bus_.call(
      adapter_, ADAPTER_IFACE, "SetDiscoveryFilter",
      [](Writer& args) {
        args.options({{"Transport", "le"}});
      },
      [self](std::exception_ptr error, MessagePtr) {
        if (error) return self->finish(error);
        self->start_discovery();
      });
}

void Scan::start_discovery() {
  if (finished_) return;
  discovery_asked_ = true;
  auto self = shared_from_this();
  bus_.call(
      adapter_, ADAPTER_IFACE, "StartDiscovery", {}, [self](std::exception_ptr error, MessagePtr) {
        if (error) return self->finish(error);
        if (self->finished_) return;
        // The whole time counts from a running discovery; nothing
        // ends it early.
        self->timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(self->timeout_ > 0 ? self->timeout_ : 0.0)));
        self->timer_.async_wait([self](const asio::error_code& ec) {
          if (!ec) self->stop_discovery();
        });
      });
}

void Scan::stop_discovery() {
  if (finished_) return;
  auto self = shared_from_this();
  bus_.call(adapter_, ADAPTER_IFACE, "StopDiscovery", {},
            [self](std::exception_ptr error, MessagePtr) { self->finish(error); });
}

void Scan::end() {
  if (finished_) return;
  finish(std::make_exception_ptr(Error("the scan was ended")));
  if (!discovery_asked_) return;
  // Sent after StartDiscovery on the same connection, so the service sees
  // them in that order even while the start is unanswered.
  bus_.call(adapter_, ADAPTER_IFACE, "StopDiscovery", {}, [](std::exception_ptr, MessagePtr) {});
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

void Scan::on_service_lost() {
  finish(std::make_exception_ptr(
      Error("the Bluetooth service (org.bluez) went away during the scan")));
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
  timer_.cancel();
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
