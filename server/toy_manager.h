// ToyManager: the one object through which the command server drives the toy.
//
// It owns the Bluetooth LE link and a worker thread that runs an event loop of
// its own (the worker loop). The main thread reaches it in two ways only:
// handing a task body to the loop (`submit`) and setting the realtime target
// (`set_target`); the command checks of the playback commands run on the main
// thread too and hand their work over through `_submit_sequence`. Everything
// else runs on the worker loop, whose tasks switch only where they wait, so
// the loop-side fields need no lock. The realtime target and its owner are the
// one pair shared by both threads; they are read and replaced as one, under
// one mutex.
//
// Each member says where it may be called, in the terms of
// runtime/threading.h; the loop-only members check it in debug builds.
// Definitions are grouped by concern:
//   toy_manager.cpp   fields, worker thread and loop, submit, the "state"
//                     event, the device write, the realtime pump, set_target
//   toy_link.cpp      connect, disconnect, lost link
//   toy_sequence.cpp  stop burst, sequence hand-over and replacement, stop
//   toy_preview.cpp   preview patterns
//   toy_effect.cpp    effect commands and playback
#pragma once

#include "ble/ble.h"
#include "runtime/task.h"
#include "wire/value.h"

#include <asio/io_context.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>

namespace motion_gen {
class MotionGen;
}

namespace test {
// The tests' one way into the loop-side state (tests/server/toy_probe.h).
struct ToyManagerProbe;
}  // namespace test

namespace server {

// Number of zero writes in one stop burst.
inline constexpr int STOP_REPEATS = 3;
// Scan time that a connect passes to discovery.
inline constexpr double BLE_SCAN_TIMEOUT_SECONDS = 12.0;
// Connect timeout given to the BLE client.
inline constexpr double BLE_CONNECT_TIMEOUT_SECONDS = 10.0;

// Where events go: one event object, keys in writing order. Any thread; may
// throw when writing fails.
using Emit = std::function<void(const wire::Object&)>;

// Makes the BLE backend for the worker loop; called once, on the worker
// thread. It does not throw: a backend that cannot reach its radio says so
// when a scan or a connect is asked of it.
using BackendFactory = std::function<std::unique_ptr<ble::Backend>(asio::io_context&)>;

// A motor command in target order. The speeds are what `set` gave, not
// clamped; the device command clamps them. The flags are true for
// counter-clockwise.
struct MotorCommand {
  std::int64_t left = 0;
  std::int64_t right = 0;
  bool left_ccw = false;
  bool right_ccw = false;
  bool operator==(const MotorCommand&) const = default;
};

// What a stop and the end of a current playback put back.
inline constexpr MotorCommand ZERO_TARGET{};

// Who drives the toy: the realtime pump ("ui") or a playback sequence ("seq").
enum class Owner { Ui, Seq };

// The realtime target and its owner, always read and replaced together.
struct TargetPair {
  MotorCommand target;
  Owner owner = Owner::Ui;
};

// The three answers of a device write: nothing sent because there is no
// link; sent; or the write raised an error, which has been reported, and the
// link now counts as down.
enum class WriteResult { NotConnected, Written, Failed };

// Takes a sequence's generation and returns its body, not yet running. The
// body must come from calling a member coroutine (for example
// `[this, gen](std::uint64_t g) { return _preview_effect(gen, g); }`), never
// from a capturing lambda coroutine, whose captures would die before it runs.
using SequenceFactory = std::function<runtime::awaitable<void>(std::uint64_t generation)>;

// The kinds of sequencing request that the command paths hand to the worker
// loop (see toy_sequence.cpp).
enum class SeqRequest { Replacement, Stop, Disconnect };

// A sequencing request of a command path, from its arrival on the loop until
// it has the sequencing lock.
struct QueuedRequest {
  SeqRequest kind;
  // Its place among the requests; taken over by a later request of the same
  // kind that joins it.
  std::uint64_t ticket;
  // A replacement's factory, empty once a later request has superseded it.
  SequenceFactory factory;
};

// What a device write is for: driving the toy (the realtime pump, the
// playback loops) or bringing it to rest (a stop burst). A link that a
// disconnect is closing takes only the second.
enum class WriteKind { Drive, Stop };

// One closing of the link (the stop, then the client's disconnect) that
// every disconnect queued behind it shares (see toy_link.cpp).
struct LinkClosing;

class ToyManager {
 public:
  // Events to `emit`, the backend that `make_backend` makes (the process:
  // server::emit and the platform's backend, server/main.cpp). Main thread.
  // Starts the worker thread.
  ToyManager(Emit emit, BackendFactory make_backend);

  // The process never destroys its ToyManager (it exits without waiting for
  // the worker). Tests do: this stops the loop, waits until the worker thread
  // has left it and drops every task that has not ended. Main thread.
  ~ToyManager();

  ToyManager(const ToyManager&) = delete;
  ToyManager& operator=(const ToyManager&) = delete;

  // ---- Ways in from the command loop ----------------------------------

  // Hands a task body to the worker loop and returns at once; the loop starts
  // the bodies in submission order, and nobody sees their outcome. Any
  // thread, the worker thread included.
  void submit(runtime::awaitable<void> task);

  // Converts left and right to integer and the flags by truth value, then
  // sets owner "ui" and the target as one update. If a conversion fails, the
  // owner still becomes "ui", the target is kept and the error is raised.
  // Main thread.
  void set_target(const wire::Value& left, const wire::Value& right,
                  const wire::Value& left_ccw = wire::Value(false),
                  const wire::Value& right_ccw = wire::Value(false));

  // The "preview" command: checks `seconds` and hands the preview over; a
  // rejection becomes an "error" event. Main thread.
  void start_preview(const wire::Value& intensity, const wire::Value& pattern,
                     const wire::Value& seconds, const wire::Value& level);

  // The "play_effect" and "preview_effect" commands: check the command,
  // build its generator and hand the playback over; a rejection becomes an
  // "error" event. Main thread.
  void start_effect(const wire::Object& msg);
  void start_preview_effect(const wire::Object& msg);

  // Builds an effect command's generator; throws on a rejected value. Any
  // thread (it touches no field).
  static std::shared_ptr<motion_gen::MotionGen> _build_gen(const wire::Object& msg);

  // Hands `_queued_replacement(factory)` to the loop and returns at once.
  // Any thread (the command checks call it on the main thread).
  void _submit_sequence(SequenceFactory factory);

  // Hands `_stop()` to the loop and returns at once. Any thread.
  void _submit_stop();

  // ---- Task bodies for `submit` -----------------------------------------
  // Made on any thread (making one reads no field); they run on the worker
  // loop.

  // Finds the toy and connects to it, reporting every outcome as events. A
  // connect sent after a disconnect first waits for that disconnect to end.
  runtime::awaitable<void> _connect();
  // Ends a connect in progress (it never brings the link up), stops
  // playback, sends the stop burst and closes the link, then reports the
  // state. From the moment it runs, the link carries nothing but stop bursts,
  // and nothing at all once the close has begun. A sequencing request of its
  // own; its stop is never skipped, but a disconnect that comes while another
  // still waits for the sequencing lock shares its stop and close, and each
  // still reports its own state.
  runtime::awaitable<void> _disconnect();
  // The stop of the "stop" and "shutdown" commands and of a lost link: ends
  // the playback sequence (waiting for its ending), resets the pair to owner
  // "ui" and the zero target and sends the stop burst. A sequencing request:
  // skipped when a later stop or disconnect has reached the loop by the time
  // it gets the sequencing lock.
  runtime::awaitable<void> _stop();

  // ---- The target pair: any thread -------------------------------------

  // One consistent copy of the pair.
  TargetPair pair() const;
  // Replaces target and owner as one update.
  void assign_pair(const MotorCommand& target, Owner owner);
  // Sets the owner; the target keeps its value.
  void assign_owner(Owner owner);

  // Sends one event through the sink. Any thread.
  void emit(const wire::Object& event) const { emit_(event); }

 private:
  friend struct ::test::ToyManagerProbe;

  // ---- Loop only: the link (toy_link.cpp) ---------------------------------

  // Sends one "state" event: connected, then address and name (null when
  // absent).
  void _emit_state();

  // A connect is in progress: scanning, connecting, or waiting for the
  // disconnect before it; one that a disconnect has ended no longer counts.
  bool _connect_in_progress() const;
  // The connect's task: waits for `closing` (a disconnect sent before it)
  // when there is one, then scans and connects. An error that ends it is
  // kept in `failure` for the connect to raise.
  runtime::awaitable<void> _connect_body(std::shared_ptr<LinkClosing> closing,
                                         std::shared_ptr<std::exception_ptr> failure);
  // Ends the connect in progress, if any, for a disconnect that came after
  // it; its task, to wait for while it lets go of what it held.
  runtime::Task _overtake_connect();
  // The leader of a closing, `request` its place among the sequencing
  // requests: the stop, then the client's disconnect, once `overtaken` (a
  // connect this disconnect ended) has let go of its client.
  runtime::awaitable<void> _close_link(std::shared_ptr<LinkClosing> closing,
                                       std::shared_ptr<QueuedRequest> request,
                                       runtime::Task overtaken);
  // A disconnect has begun and its closing of the link is not over yet.
  bool _link_closing_now() const;

  // The scan of a connect: the toy, or nothing once a failed scan or a scan
  // that found no toy has been reported. Inside a task.
  runtime::awaitable<std::optional<ble::Device>> _find_toy();
  // The rest of a connect: makes the client for `device`, opens its link and
  // reports the outcome. Inside a task.
  runtime::awaitable<void> _open_link(ble::Device device);

  // The client's disconnect callback: the link is down; reports it and
  // submits a stop.
  void _on_disc();

  // ---- Loop only: writes (toy_manager.cpp) ----------------------------------

  // The device write: one motor command in target order, without response.
  // Not connected when the link does not take a write of this kind (see
  // _link_takes). On an error: an "error" event "write failed: " + its text,
  // the link down and the client dropped, then a "state" event; Failed. One
  // fault is reported once: a write that fails after its link has gone down
  // (another write's failure, a lost link, a disconnect, or a newer link in
  // its place) reports nothing, changes no field and answers not connected.
  // A cancellation of the waiting task passes through unchanged
  // (runtime::Cancelled), with no event and the fields kept. Inside a task.
  runtime::awaitable<WriteResult> _write(std::int64_t left, std::int64_t right,
                                         bool left_ccw = false, bool right_ccw = false,
                                         WriteKind kind = WriteKind::Drive);
  // The link is up and takes a write of this kind: while a disconnect closes
  // it, only the stop bursts that bring the toy to rest before the close.
  bool _link_takes(WriteKind kind) const;

  // One task for the life of the process: keeps the target on the device
  // while owner is "ui", writing only on a change, then pauses SEND_PERIOD_S.
  runtime::awaitable<void> _realtime_pump();

  // ---- Loop only: sequencing (toy_sequence.cpp) ---------------------------

  // The stop burst: STOP_REPEATS zero writes, SEND_PERIOD_S apart. Inside a
  // task.
  runtime::awaitable<void> _send_stop();

  // The ending of every sequence body, however its playback loop ended: the
  // stop burst, then, only while `generation` is still current, owner "ui"
  // and the zero target as one update. True when it was still current (the
  // body then sends its own end events). A cancellation during the burst
  // cuts it and skips the rest. Inside the sequence's task.
  runtime::awaitable<bool> _end_sequence(std::uint64_t generation);

  // The replacement of a playback command: ends the running sequence, then
  // starts the factory's body as the new current one (last command wins). A
  // sequencing request, skipped when any later request has reached the loop
  // by the time it gets the sequencing lock. A task of its own.
  runtime::awaitable<void> _queued_replacement(SequenceFactory factory);

  // The sequencing rule, in two steps, for every request of a command path
  // (see toy_sequence.cpp). A request reaches the loop: when the newest
  // request still waits for the sequencing lock and is of its kind, this one
  // joins it (a replacement hands over its factory) and nullptr comes back;
  // otherwise it takes its place after every earlier one and is the newest.
  std::shared_ptr<QueuedRequest> _seq_arrive(SeqRequest kind, SequenceFactory factory = {});
  // Then it waits for the lock in turn and holds it, or stands down at once
  // (nothing comes back) when a later request has made it pointless
  // meanwhile. Inside a task.
  runtime::awaitable<std::optional<runtime::FifoLock::Held>> _seq_turn(
      std::shared_ptr<QueuedRequest> request);
  // Raises `_seq_generation` for the request that takes effect and for the
  // skipped ones before it; the new value.
  std::uint64_t _raise_generation();
  // The bodies of the replacement and the stop, with the sequencing lock
  // held. Inside a task.
  runtime::awaitable<void> _replace_locked(SequenceFactory factory);
  runtime::awaitable<void> _stop_locked();

  // ---- Loop only: sequence bodies (toy_preview.cpp, toy_effect.cpp) -------
  // A preview pattern, a timed effect, an endless effect preview.
  // `generation` is the one the replacement gave the sequence.

  runtime::awaitable<void> _preview(wire::Value intensity, wire::Value pattern, double seconds,
                                    wire::Value level, std::uint64_t generation);
  runtime::awaitable<void> _play_effect(std::shared_ptr<motion_gen::MotionGen> gen, double seconds,
                                        std::uint64_t generation);
  runtime::awaitable<void> _preview_effect(std::shared_ptr<motion_gen::MotionGen> gen,
                                           std::uint64_t generation);

  // ---- The worker thread ---------------------------------------------------

  // Its body: makes the backend, starts the realtime pump and runs the loop
  // until the process ends.
  void _run();

  // ---- Fields, in the order the constructor sets them ------------------
  // Loop only, but for the pair (any thread, under its mutex) and what is
  // fixed before the worker thread starts (`loop`, `emit_`, `make_backend_`).

  // The client of the current link; made by a connect, dropped when a
  // connect or a write fails or the link drops.
  std::shared_ptr<ble::Client> client;
  // The link is up; set true only by a successful connect.
  bool connected = false;
  // Address and name of the device connected last; never cleared.
  std::optional<std::string> address;
  std::optional<std::string> name;

  // `target` and `owner`, behind the pair accessors.
  mutable std::mutex pair_mutex_;
  TargetPair pair_;

  // The task of the last sequence started, until the next replacement or stop.
  runtime::Task _seq_task;
  // The sequencing lock, made on first use on the worker loop.
  std::unique_ptr<runtime::FifoLock> _seq_lock;
  // Raised by every sequence replacement and every stop; a sequence is
  // current while its generation equals it.
  std::uint64_t _seq_generation = 0;
  // The raises of skipped requests, added by the next request that takes
  // effect, so that the running sequence stays current until then.
  std::uint64_t _seq_owed = 0;
  // The place of the newest sequencing request to reach the loop, and of the
  // newest stop among them (a disconnect counts: it stops first).
  std::uint64_t _seq_newest = 0;
  std::uint64_t _seq_newest_stop = 0;
  // The newest sequencing request while it waits for the sequencing lock.
  std::shared_ptr<QueuedRequest> _seq_waiting;
  // The task of the last connect that scanned or connected, until the next.
  runtime::Task _connect_task;
  // A disconnect has ended that task (it may still be letting go).
  bool _connect_overtaken = false;
  // The newest closing of the link, until the next disconnect that does not
  // join it.
  std::shared_ptr<LinkClosing> _link_closing;
  // The worker loop: made by the constructor, run by the worker thread
  // forever. Fixed after construction, so any thread may read the pointer.
  std::unique_ptr<asio::io_context> loop;

  // The BLE backend, made on the worker thread before the loop runs.
  std::unique_ptr<ble::Backend> backend;

  Emit emit_;
  BackendFactory make_backend_;
  // Released when the worker thread has left the loop (only a destructor
  // stops it).
  std::binary_semaphore worker_left_{0};
};

}  // namespace server
