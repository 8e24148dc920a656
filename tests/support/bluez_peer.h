// C++ side of the BlueZ-shaped test peer (tests/support/bluez_peer.py): a
// private system bus with a mock org.bluez on it, per test.
//
//   test_support::BluezPeer peer;                      // bus, org.bluez, powered hci0
//   test_support::SystemBus use(peer.address());       // DBUS_SYSTEM_BUS_ADDRESS for this scope
//   peer.run({"add-device", "--address", "AA:BB:CC:DD:EE:01", "--name", "UFO-TW", "--toy"});
//   std::string writes = peer.run({"writes", "AA:BB:CC:DD:EE:01"});   // JSON text
//
// The peer is stopped when the object goes, and by its supervisor when the
// test process ends in any other way. Commands may be run from any thread.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

// The peer script beside this header.
inline std::string bluez_peer_script() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/bluez_peer.py";
}

// Runs /usr/bin/python3 with `args`; returns its standard output, or throws
// with its standard error when it fails.
inline std::string run_python(const std::vector<std::string>& args) {
  int out[2], err[2];
  // Close-on-exec: a command spawned at the same time by another thread
  // must not hold these pipes open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::vector<std::string> argv_text{"/usr/bin/python3"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start /usr/bin/python3");
  }
  // The outputs are small; read one to its end, then the other.
  auto drain = [](int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(fd);
    return text;
  };
  std::string output = drain(out[0]);
  std::string errors = drain(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("bluez_peer.py " + (args.size() > 1 ? args[1] : "") +
                             " failed: " + errors);
  }
  return output;
}

class BluezPeer {
 public:
  // one_match_rule: a full peer whose bus daemon allows each connection a
  // single match rule.
  enum class Kind { full, no_bluez, no_adapter, powered_off, one_match_rule };

  explicit BluezPeer(Kind kind = Kind::full) {
    std::vector<std::string> args{bluez_peer_script(), "start", "--owner",
                                  std::to_string(getpid())};
    if (kind == Kind::no_bluez) args.push_back("--no-bluez");
    if (kind == Kind::no_adapter) args.push_back("--no-adapter");
    if (kind == Kind::powered_off) args.push_back("--powered-off");
    if (kind == Kind::one_match_rule) args.insert(args.end(), {"--match-limit", "1"});
    const std::string report = run_python(args);
    dir_ = field(report, "dir");
    address_ = field(report, "address");
  }

  ~BluezPeer() {
    try {
      run_python({bluez_peer_script(), "stop", dir_});
    } catch (...) {
      // The supervisor still ends the daemons with this process.
    }
  }

  BluezPeer(const BluezPeer&) = delete;
  BluezPeer& operator=(const BluezPeer&) = delete;

  const std::string& address() const { return address_; }
  const std::string& dir() const { return dir_; }

  // `bluez_peer.py COMMAND DIR REST...`: args[0] is the command.
  std::string run(std::vector<std::string> args) const {
    if (args.empty()) throw std::invalid_argument("no command");
    args.insert(args.begin() + 1, dir_);
    args.insert(args.begin(), bluez_peer_script());
    std::string out = run_python(args);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

 private:
  // A string member of the one-line JSON report (no escapes occur in it).
  static std::string field(const std::string& json, const std::string& key) {
    const std::string marker = "\"" + key + "\": \"";
    auto start = json.find(marker);
    if (start == std::string::npos)
      throw std::runtime_error("peer report lacks " + key + ": " + json);
    start += marker.size();
    return json.substr(start, json.find('"', start) - start);
  }

  std::string dir_;
  std::string address_;
};

// Points DBUS_SYSTEM_BUS_ADDRESS at `address` for the life of the object.
class SystemBus {
 public:
  explicit SystemBus(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SystemBus() {
    if (saved_.empty()) {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    } else {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_.c_str(), 1);
    }
  }
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

 private:
  std::string saved_;
};

}  // namespace test_support
