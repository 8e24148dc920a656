/*
 * Implements the scripted backend. FakeBackend and FakeClient read the script that FakeBle keeps
 * under m_, add each call to calls_ and writes_, and hand every completion to after(), so it runs
 * on the loop at a later turn. The link is the weak up_ pointer to the client whose connect last
 * succeeded, and take_down() clears it only for that client. Every change to the record or the
 * link notifies changed_, which wakes wait_writes() and wait_calls(). Until factory() has stored a
 * loop, drop_link() does nothing and release_writes() discards the held answers.
 */
#include "ble/fake/fake_ble.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <utility>

namespace ble::fake {
namespace {

// Only differences from start_ are used, because the steady clock's epoch is unspecified.
double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Runs fn on the loop after `seconds` (at a later turn even for 0).
void after(asio::io_context& loop, double seconds, std::function<void()> fn) {
  // A delay of zero or less posts instead of arming a timer, so even a zero latency completes
  // after the starting call has returned.
  if (seconds <= 0) {
    asio::post(loop, std::move(fn));
    return;
  }
  // The handler captures the timer, which keeps it alive until it fires because nothing else holds
  // it. The error code is ignored, so fn runs whatever the wait reports.
  auto timer = std::make_shared<asio::steady_timer>(
      loop, std::chrono::duration_cast<asio::steady_timer::duration>(
                std::chrono::duration<double>(seconds)));
  timer->async_wait([timer, fn = std::move(fn)](const std::error_code&) { fn(); });
}

// Wraps the text as the exception_ptr that a Done or ScanDone callback receives.
std::exception_ptr error(const std::string& text) { return std::make_exception_ptr(Error(text)); }

}  // namespace

// One per make_client call. It holds the FakeBle so that the script outlives the client, and it is
// shared so that completions can either keep it alive or watch it weakly.
class FakeBle::FakeClient : public ble::Client, public std::enable_shared_from_this<FakeClient> {
 public:
  FakeClient(std::shared_ptr<FakeBle> fake, asio::io_context& loop, std::function<void()> on_disc,
             double timeout)
      : fake_(std::move(fake)), loop_(loop), on_disc_(std::move(on_disc)), timeout_(timeout) {}

  void connect(Done done) override {
    fake_->record_call("connect", "");
    // The script is copied under the lock, so a change the test makes later does not alter a
    // connect that has already started.
    std::optional<std::string> failure;
    double latency;
    {
      std::lock_guard lock(fake_->m_);
      failure = fake_->connect_failure_;
      latency = fake_->connect_latency_;
    }
    // Example: latency 5 with timeout 2 fails after 2 seconds, and the link never comes up. A
    // latency equal to the timeout still connects.
    if (latency > timeout_) {
      after(loop_, timeout_, [done = std::move(done)] { done(error("connect timed out")); });
      return;
    }
    // Held weakly: a client dropped while it connects takes its link attempt
    // with it, as a real backend's does.
    after(loop_, latency, [weak = weak_from_this(), failure, done = std::move(done)] {
      auto self = weak.lock();
      if (!self) {
        done(error("the client was closed"));
        return;
      }
      // A scripted failure is reported only after the full latency has passed.
      if (failure) {
        done(error(*failure));
        return;
      }
      {
        std::lock_guard lock(self->fake_->m_);
        // Overwrites any earlier up client without running that client's disconnect callback.
        self->fake_->up_ = self;
      }
      self->fake_->changed_.notify_all();
      done(nullptr);
    });
  }

  void write_gatt_char(const std::string& uuid, std::vector<std::uint8_t> data, bool response,
                       Done done) override {
    std::optional<std::string> failure;
    double latency;
    std::function<void()> answer;
    {
      std::lock_guard lock(fake_->m_);
      // A scripted failure is checked before the link, so a one-shot failure is used up by this
      // write even when no link is up.
      if (fake_->write_failure_) {
        failure = fake_->write_failure_->text;
        if (fake_->write_failure_->once) fake_->write_failure_.reset();
      } else if (fake_->up_.lock().get() != this) {
        failure = "not connected";
      }
      latency = fake_->write_latency_;
      const double t = steady_seconds() - fake_->start_;
      // Recorded here, not through record_call, so the call and the write share one timestamp and
      // one lock.
      fake_->calls_.push_back({t, "write", ""});
      fake_->writes_.push_back({t, uuid, std::move(data), response, failure.has_value()});
      // The outcome is fixed now, and the strong self keeps the client alive until the answer
      // runs.
      answer = [self = shared_from_this(), failure, done = std::move(done)] {
        done(failure ? error(*failure) : nullptr);
      };
      // Held answers skip write_latency_, because release_writes() posts them directly, in call
      // order.
      if (fake_->hold_writes_) {
        fake_->held_writes_.push_back(std::move(answer));
        answer = nullptr;
      }
    }
    fake_->changed_.notify_all();
    if (answer) after(loop_, latency, std::move(answer));
  }

  void disconnect(Done done) override {
    fake_->record_call("disconnect", "");
    std::optional<std::string> failure;
    double latency;
    {
      std::lock_guard lock(fake_->m_);
      failure = fake_->disconnect_failure_;
      latency = fake_->disconnect_latency_;
    }
    // The completion keeps the client alive. A scripted failure leaves the link up. On success the
    // disconnect callback runs before done, and only if this client held the link.
    after(loop_, latency, [self = shared_from_this(), failure, done = std::move(done)] {
      if (failure) {
        done(error(*failure));
        return;
      }
      if (self->take_down()) self->on_disc_();
      done(nullptr);
    });
  }

  // Marks this client's link down; true when it was up.
  bool take_down() {
    bool was_up;
    {
      std::lock_guard lock(fake_->m_);
      // The comparison is by identity, so a client that a newer connect replaced returns false and
      // its callback does not run.
      was_up = fake_->up_.lock().get() == this;
      if (was_up) fake_->up_.reset();
    }
    fake_->changed_.notify_all();
    return was_up;
  }

  // Lets drop_link() run the callback after take_down() has succeeded.
  void notify_down() { on_disc_(); }

 private:
  std::shared_ptr<FakeBle> fake_;
  asio::io_context& loop_;
  std::function<void()> on_disc_;
  // Applies only to connect.
  double timeout_;
};

class FakeBle::FakeBackend : public ble::Backend {
 public:
  FakeBackend(std::shared_ptr<FakeBle> fake, asio::io_context& loop)
      : fake_(std::move(fake)), loop_(loop) {}

  // The requested timeout is ignored, and scan_duration_ alone sets when the scan ends.
  void scan(double, ScanDone done) override {
    fake_->record_call("scan", "");
    std::optional<std::string> failure;
    ScanResult result;
    double duration;
    {
      std::lock_guard lock(fake_->m_);
      failure = fake_->scan_failure_;
      result = fake_->scan_result_;
      duration = fake_->scan_duration_;
    }
    // Whichever comes first, the scan's end or end_scan(), takes the done.
    auto pending = std::make_shared<ScanDone>(std::move(done));
    // Only the timer's handler owns the shared done. A newer scan replaces the weak pointer, so
    // end_scan() reaches only the latest scan.
    pending_scan_ = pending;
    after(loop_, duration, [failure, result = std::move(result), pending] {
      // If end_scan() has already taken done, the timer finds it empty and does nothing.
      ScanDone done = std::exchange(*pending, nullptr);
      if (!done) return;
      if (failure) {
        done(error(*failure), {});
      } else {
        done(nullptr, result);
      }
    });
  }

  void end_scan() override {
    auto pending = pending_scan_.lock();
    // A scan that has finished, or that never started, is neither ended nor recorded.
    if (!pending || !*pending) return;
    fake_->record_call("end_scan", "");
    // done is taken at once, which stops the timer's completion; the error itself is posted to a
    // later turn.
    asio::post(loop_, [done = std::exchange(*pending, nullptr)] {
      done(error("the scan was ended"), {});
    });
  }

  std::shared_ptr<ble::Client> make_client(const Device& device,
                                           std::function<void()> on_disconnect,
                                           double timeout) override {
    fake_->record_call("make_client", device.address.value_or(""));
    {
      std::lock_guard lock(fake_->m_);
      // This failure is thrown synchronously, not passed to a callback, and the call has already
      // been recorded.
      if (fake_->make_client_failure_) throw Error(*fake_->make_client_failure_);
    }
    return std::make_shared<FakeClient>(fake_, loop_, std::move(on_disconnect), timeout);
  }

 private:
  std::shared_ptr<FakeBle> fake_;
  asio::io_context& loop_;
  std::weak_ptr<ScanDone> pending_scan_;
};

// start_ is time zero of the record's clock.
FakeBle::FakeBle() : start_(steady_seconds()) {}

// The constructor is private so that every FakeBle is owned by a shared_ptr, which
// shared_from_this() in factory() and drop_link() needs.
std::shared_ptr<FakeBle> FakeBle::create() { return std::shared_ptr<FakeBle>(new FakeBle()); }

std::function<std::unique_ptr<ble::Backend>(asio::io_context&)> FakeBle::factory() {
  // Each call stores the loop that release_writes() and drop_link() post to, replacing any earlier
  // one, and builds a new backend.
  return [self = shared_from_this()](asio::io_context& loop) -> std::unique_ptr<ble::Backend> {
    {
      std::lock_guard lock(self->m_);
      self->loop_ = &loop;
    }
    return std::make_unique<FakeBackend>(self, loop);
  };
}

void FakeBle::set_scan_result(ScanResult result) {
  std::lock_guard lock(m_);
  scan_result_ = std::move(result);
}

void FakeBle::add_device(std::string address, std::optional<std::string> name,
                         std::optional<int> rssi, std::optional<std::string> local_name) {
  std::lock_guard lock(m_);
  // Example: address "AA" gives the handle "fake:AA".
  const std::string handle = "fake:" + address;
  scan_result_.push_back({Device{std::move(address), std::move(name), handle},
                          Advertisement{std::move(local_name), rssi}});
}

void FakeBle::fail_scans(std::string text) {
  std::lock_guard lock(m_);
  scan_failure_ = std::move(text);
}

void FakeBle::clear_scan_failure() {
  std::lock_guard lock(m_);
  scan_failure_.reset();
}

void FakeBle::set_scan_duration(double seconds) {
  std::lock_guard lock(m_);
  scan_duration_ = seconds;
}

void FakeBle::fail_make_client(std::string text) {
  std::lock_guard lock(m_);
  make_client_failure_ = std::move(text);
}

void FakeBle::fail_connects(std::string text) {
  std::lock_guard lock(m_);
  connect_failure_ = std::move(text);
}

void FakeBle::clear_client_failures() {
  std::lock_guard lock(m_);
  make_client_failure_.reset();
  connect_failure_.reset();
}

void FakeBle::set_connect_latency(double seconds) {
  std::lock_guard lock(m_);
  connect_latency_ = seconds;
}

void FakeBle::set_write_latency(double seconds) {
  std::lock_guard lock(m_);
  write_latency_ = seconds;
}

void FakeBle::fail_next_write(std::string text) {
  std::lock_guard lock(m_);
  // A one-shot failure and a lasting one share one slot, so each call replaces the other.
  write_failure_ = Failure{std::move(text), true};
}

void FakeBle::fail_writes(std::string text) {
  std::lock_guard lock(m_);
  write_failure_ = Failure{std::move(text), false};
}

void FakeBle::clear_write_failure() {
  std::lock_guard lock(m_);
  write_failure_.reset();
}

void FakeBle::hold_writes() {
  std::lock_guard lock(m_);
  hold_writes_ = true;
}

void FakeBle::release_writes() {
  std::vector<std::function<void()>> held;
  asio::io_context* loop;
  {
    std::lock_guard lock(m_);
    hold_writes_ = false;
    // The queue is moved out under the lock and posted outside it. clear() leaves the moved-from
    // vector in a known empty state.
    held = std::move(held_writes_);
    held_writes_.clear();
    loop = loop_;
  }
  if (!loop) return;
  for (auto& answer : held) asio::post(*loop, std::move(answer));
}

void FakeBle::set_disconnect_latency(double seconds) {
  std::lock_guard lock(m_);
  disconnect_latency_ = seconds;
}

void FakeBle::fail_disconnects(std::string text) {
  std::lock_guard lock(m_);
  disconnect_failure_ = std::move(text);
}

void FakeBle::clear_disconnect_failure() {
  std::lock_guard lock(m_);
  disconnect_failure_.reset();
}

void FakeBle::drop_link() {
  asio::io_context* loop;
  {
    std::lock_guard lock(m_);
    loop = loop_;
  }
  if (!loop) return;
  // up_ is read on the loop when the post runs, not now, so it drops whichever client is connected
  // at that moment.
  asio::post(*loop, [self = shared_from_this()] {
    std::shared_ptr<FakeClient> c;
    {
      std::lock_guard lock(self->m_);
      c = self->up_.lock();
    }
    if (c && c->take_down()) c->notify_down();
  });
}

void FakeBle::record_call(const std::string& op, const std::string& text) {
  {
    std::lock_guard lock(m_);
    // changed_ is notified after the lock is released, so a woken waiter does not block on m_
    // straight away.
    calls_.push_back({steady_seconds() - start_, op, text});
  }
  changed_.notify_all();
}

std::vector<CallRecord> FakeBle::calls() const {
  std::lock_guard lock(m_);
  return calls_;
}

std::vector<WriteRecord> FakeBle::writes() const {
  std::lock_guard lock(m_);
  return writes_;
}

std::size_t FakeBle::count(const std::string& op) const {
  std::lock_guard lock(m_);
  std::size_t n = 0;
  // Each match adds the bool as 1.
  for (const CallRecord& c : calls_) n += c.op == op;
  return n;
}

bool FakeBle::link_up() const {
  std::lock_guard lock(m_);
  // A destroyed client also counts as down, even though no disconnect ran.
  return !up_.expired();
}

double FakeBle::now() const { return steady_seconds() - start_; }

bool FakeBle::wait_writes(std::size_t n, double timeout_seconds) const {
  std::unique_lock lock(m_);
  // The predicate is checked under m_ and again after every wake-up, so spurious wake-ups are
  // harmless. The result is the predicate's last value.
  return changed_.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                           [&] { return writes_.size() >= n; });
}

bool FakeBle::wait_calls(const std::string& op, std::size_t n, double timeout_seconds) const {
  std::unique_lock lock(m_);
  return changed_.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [&] {
    std::size_t k = 0;
    // Counts as count() does.
    for (const CallRecord& c : calls_) k += c.op == op;
    return k >= n;
  });
}

}  // namespace ble::fake
