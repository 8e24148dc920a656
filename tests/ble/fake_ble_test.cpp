// The guarantees of the scripted backend that the server's tests rely on.
#include "ble/fake/fake_ble.h"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include <exception>
#include <string>
#include <vector>

namespace {

using ble::fake::FakeBle;

// Turns a completion's exception_ptr into a comparable string: "ok" when null, otherwise the
// std::exception's what() text, so tests can compare logs as plain vectors.
std::string text_of(std::exception_ptr e) {
  if (!e) return "ok";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

// Each test gets a fresh FakeBle with one device "AA" named "UFO-TW", and a backend built from the
// fake's factory for this fixture's loop.
class Fake : public ::testing::Test {
 protected:
  void SetUp() override {
    fake->add_device("AA", "UFO-TW");
    backend = fake->factory()(loop);
  }

  // Makes a client and connects it; `log` records the callback and the
  // completions in the order they came.
  std::shared_ptr<ble::Client> connected_client() {
    auto c = backend->make_client(
        fake_device(), [this] { log.push_back("on_disconnect"); }, 10.0);
    c->connect([this](std::exception_ptr e) { log.push_back("connect " + text_of(e)); });
    // run() drains the queued connect completion; restart() is needed because a stopped io_context
    // returns at once from the next run().
    loop.run();
    loop.restart();
    return c;
  }

  ble::Device fake_device() { return ble::Device{"AA", "UFO-TW", "fake:AA"}; }

  asio::io_context loop;
  std::shared_ptr<FakeBle> fake = FakeBle::create();
  std::unique_ptr<ble::Backend> backend;
  std::vector<std::string> log;
};

TEST_F(Fake, CompletionsComeOnTheLoopAfterTheCallReturned) {
  bool done = false;
  backend->scan(12.0, [&](std::exception_ptr e, ble::ScanResult r) {
    EXPECT_EQ(text_of(e), "ok");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].device.name, "UFO-TW");
    done = true;
  });
  // The scan completion is posted, not called inline, so it has not run yet when scan() returns.
  EXPECT_FALSE(done);
  loop.run();
  EXPECT_TRUE(done);
}

TEST_F(Fake, DisconnectRunsTheCallbackBeforeItsCompletion) {
  auto c = connected_client();
  EXPECT_TRUE(fake->link_up());
  c->disconnect([this](std::exception_ptr e) { log.push_back("disconnect " + text_of(e)); });
  loop.run();
  // The on_disconnect callback is logged before the disconnect completion, and the fake reports
  // the link down afterwards.
  EXPECT_EQ(log, (std::vector<std::string>{"connect ok", "on_disconnect", "disconnect ok"}));
  EXPECT_FALSE(fake->link_up());

  // Without a link there is no callback.
  log.clear();
  loop.restart();
  c->disconnect([this](std::exception_ptr e) { log.push_back("disconnect " + text_of(e)); });
  loop.run();
  EXPECT_EQ(log, (std::vector<std::string>{"disconnect ok"}));
}

TEST_F(Fake, WriteFailuresOnDemandAndTheRecord) {
  auto c = connected_client();
  auto write = [&] {
    c->write_gatt_char("uuid", {5, 0, 0}, false,
                       [this](std::exception_ptr e) { log.push_back(text_of(e)); });
    loop.run();
    loop.restart();
  };
  // Drops "connect ok" so the log holds only the five write results.
  log.clear();
  fake->fail_next_write("once");
  write();
  write();
  // Unlike fail_next_write, which failed only one write, this fails every write until
  // clear_write_failure().
  fake->fail_writes("always");
  write();
  write();
  fake->clear_write_failure();
  write();
  EXPECT_EQ(log, (std::vector<std::string>{"once", "ok", "always", "always", "ok"}));
  // Failed attempts are recorded too: five writes give five entries, with the first marked failed.
  const auto w = fake->writes();
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0].uuid, "uuid");
  EXPECT_EQ(w[0].data, (std::vector<std::uint8_t>{5, 0, 0}));
  EXPECT_TRUE(w[0].failed);
  EXPECT_FALSE(w[1].failed);
}

TEST_F(Fake, RemoteLossCallsTheCallbackOnce) {
  auto c = connected_client();
  log.clear();
  fake->drop_link();
  // A second drop on an already lost link adds no second callback.
  fake->drop_link();
  loop.run();
  EXPECT_EQ(log, (std::vector<std::string>{"on_disconnect"}));
  loop.restart();
  // After remote loss the client counts as disconnected, so the write fails.
  c->write_gatt_char("uuid", {5, 0, 0}, false,
                     [this](std::exception_ptr e) { log.push_back(text_of(e)); });
  loop.run();
  EXPECT_EQ(log.back(), "not connected");
}

TEST_F(Fake, ScriptedFailuresOfScanAndConnect) {
  fake->fail_scans("no adapter");
  backend->scan(12.0, [&](std::exception_ptr e, ble::ScanResult) { log.push_back(text_of(e)); });
  fake->fail_make_client("bad device");
  // make_client failures throw synchronously instead of going through the loop.
  EXPECT_THROW(backend->make_client(
                   fake_device(), [] {}, 10.0),
               ble::Error);
  fake->clear_client_failures();
  fake->set_connect_latency(20.0);  // beyond the client's timeout
  auto c = backend->make_client(
      fake_device(), [] {}, 0.05);
  c->connect([&](std::exception_ptr e) { log.push_back(text_of(e)); });
  loop.run();
  // Scan's error was queued first, so it precedes the timeout that the 0.05 timeout against 20
  // latency produces.
  EXPECT_EQ(log, (std::vector<std::string>{"no adapter", "connect timed out"}));
  // The call that threw is counted as well as the one that succeeded.
  EXPECT_EQ(fake->count("make_client"), 2u);
}

}  // namespace
