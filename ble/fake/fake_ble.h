// A scripted Bluetooth LE backend for in-process tests.
//
// A test makes one FakeBle, passes factory() to the code under test and then
// scripts what the radio does (scan results or errors, latencies, failures on
// demand, a link lost by the remote side) and reads back a record of every
// call and every write.
//
// Scripting, the record and the waits: any thread (one mutex inside).
// The backend and its clients: loop only, on the loop they were made for, as
// ble.h says; every completion and disconnect notification is posted to that
// loop, after the call that started it has returned.
#pragma once

#include "ble/ble.h"

#include <asio/io_context.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ble::fake {

// One call into the backend or a client, in call order.
struct CallRecord {
  double time;       // seconds since the FakeBle was made
  std::string op;    // "scan", "end_scan" (of a scan in progress), "make_client", "connect",
                     // "write", "disconnect"
  std::string text;  // the device address for make_client; empty otherwise
};

// One write_gatt_char call, recorded when it is made.
struct WriteRecord {
  double time;
  std::string uuid;
  std::vector<std::uint8_t> data;
  bool response;
  bool failed;  // it was scripted to fail, or no link was up
};

class FakeBle : public std::enable_shared_from_this<FakeBle> {
 public:
  static std::shared_ptr<FakeBle> create();

  // The factory to hand to the code under test. One backend per FakeBle.
  std::function<std::unique_ptr<ble::Backend>(asio::io_context&)> factory();

  // --- scan -------------------------------------------------------------
  void set_scan_result(ScanResult result);
  void add_device(std::string address, std::optional<std::string> name,
                  std::optional<int> rssi = -60, std::optional<std::string> local_name = {});
  void fail_scans(std::string text);  // every scan fails until cleared
  void clear_scan_failure();
  void set_scan_duration(double seconds);  // default 0; the timeout asked for is ignored

  // --- clients ----------------------------------------------------------
  void fail_make_client(std::string text);  // make_client throws until cleared
  void fail_connects(std::string text);     // connects fail until cleared
  void clear_client_failures();
  // A connect that would take longer than the client's timeout fails at the
  // timeout with "connect timed out".
  void set_connect_latency(double seconds);

  void set_write_latency(double seconds);
  void fail_next_write(std::string text);
  void fail_writes(std::string text);  // from now on, until cleared
  void clear_write_failure();
  // Writes made from now on stay unanswered until release_writes(), which
  // completes each as it was scripted when it was made, in call order.
  void hold_writes();
  void release_writes();

  void set_disconnect_latency(double seconds);
  void fail_disconnects(std::string text);  // the link stays up; until cleared
  void clear_disconnect_failure();

  // The remote side drops the link: posts to the loop, where the connected
  // client (if any) goes down and its disconnect callback runs.
  void drop_link();

  // --- record -----------------------------------------------------------
  std::vector<CallRecord> calls() const;
  std::vector<WriteRecord> writes() const;
  std::size_t count(const std::string& op) const;
  bool link_up() const;
  double now() const;  // the record's clock

  // Block the calling thread until the record holds at least n writes (or n
  // calls of op); false on timeout.
  bool wait_writes(std::size_t n, double timeout_seconds) const;
  bool wait_calls(const std::string& op, std::size_t n, double timeout_seconds) const;

 private:
  class FakeBackend;
  class FakeClient;
  struct Failure {
    std::string text;
    bool once = false;
  };

  FakeBle();
  void record_call(const std::string& op, const std::string& text);

  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  const double start_;
  asio::io_context* loop_ = nullptr;

  ScanResult scan_result_;
  std::optional<std::string> scan_failure_;
  double scan_duration_ = 0;
  std::optional<std::string> make_client_failure_;
  std::optional<std::string> connect_failure_;
  double connect_latency_ = 0;
  double write_latency_ = 0;
  std::optional<Failure> write_failure_;
  bool hold_writes_ = false;
  std::vector<std::function<void()>> held_writes_;
  double disconnect_latency_ = 0;
  std::optional<std::string> disconnect_failure_;

  // The client whose link is up, if any (only on the loop, but read by
  // link_up() from any thread, hence under m_).
  std::weak_ptr<FakeClient> up_;

  std::vector<CallRecord> calls_;
  std::vector<WriteRecord> writes_;
};

}  // namespace ble::fake
