// Benchmarks of the server process as the host sees it, through its pipes:
//   1. time from spawn to the "ready" line (median and worst of 30 starts),
//      beside the time to spawn and reap /bin/true on the same machine;
//   2. ping -> pong round trip, p50 and p99 over 10 000 pings (after 1 000
//      warm-up pings);
//   3. sustained "set" lines per second (1 000 000 lines, timed until the
//      pong of a ping sent after them);
//   4. resident memory and CPU of an idle server over 10 s.
//
// Run (after building the toy_server and process_bench targets):
//   build/bench/process_bench [path/to/toy_server]
// Without an argument it takes $TOY_SERVER, else ../server/toy_server next to
// its own binary. It takes about 15 s. It is not a CTest test.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// One server child with pipes on stdin and stdout.
class Child {
 public:
  explicit Child(const std::string& path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ) != 0) {
      throw std::runtime_error("cannot start " + path);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }

  ~Child() {
    if (to_ >= 0) ::close(to_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(from_);
  }

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return to_; }

  void write_all(const std::string& text) const {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(to_, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("write to the server failed");
      }
      done += static_cast<std::size_t>(n);
    }
  }

  std::string line() {
    for (;;) {
      const std::size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string l = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (pos_ > 65536) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        return l;
      }
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the server's stdout ended");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

std::string server_path(int argc, char** argv) {
  if (argc > 1) return argv[1];
  if (const char* env = std::getenv("TOY_SERVER")) return env;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "toy_server";
  std::string dir(self, static_cast<std::size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../server/toy_server";
}

void expect(const std::string& got, const char* want) {
  if (got != want) throw std::runtime_error("expected " + std::string(want) + ", got " + got);
}

// What starting any process costs on this machine: spawn /bin/true and wait
// for its exit. The time to "ready" cannot be lower.
void bench_baseline() {
  std::vector<double> us;
  for (int i = 0; i < 30; ++i) {
    const auto t0 = Clock::now();
    pid_t pid;
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    if (posix_spawn(&pid, arg0, nullptr, nullptr, argv, environ) != 0) return;
    ::waitpid(pid, nullptr, 0);
    us.push_back(us_since(t0));
  }
  std::printf("baseline /bin/true    median %8.0f us   worst %8.0f us   (spawn to exit)\n",
              percentile(us, 0.5), percentile(us, 1.0));
}

void bench_ready(const std::string& path) {
  std::vector<double> us;
  for (int i = 0; i < 30; ++i) {
    const auto t0 = Clock::now();
    Child c(path);
    expect(c.line(), R"({"ev": "ready"})");
    us.push_back(us_since(t0));
  }
  std::printf("spawn -> ready        median %8.0f us   worst %8.0f us   (30 starts)\n",
              percentile(us, 0.5), percentile(us, 1.0));
}

void bench_ping(const std::string& path) {
  Child c(path);
  expect(c.line(), R"({"ev": "ready"})");
  const std::string ping = "{\"cmd\": \"ping\"}\n";
  for (int i = 0; i < 1000; ++i) {
    c.write_all(ping);
    expect(c.line(), R"({"ev": "pong"})");
  }
  std::vector<double> us;
  us.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    const auto t0 = Clock::now();
    c.write_all(ping);
    expect(c.line(), R"({"ev": "pong"})");
    us.push_back(us_since(t0));
  }
  std::printf("ping -> pong          p50 %8.1f us      p99 %8.1f us      (10 000 pings)\n",
              percentile(us, 0.5), percentile(us, 0.99));
}

void bench_set(const std::string& path) {
  Child c(path);
  expect(c.line(), R"({"ev": "ready"})");
  constexpr int LINES = 1000000;
  std::string lines;
  lines.reserve(LINES * 64);
  for (int i = 0; i < LINES; ++i) {
    lines += "{\"cmd\": \"set\", \"left\": " + std::to_string(i % 101) +
             ", \"right\": " + std::to_string((i * 7) % 101) +
             ", \"left_ccw\": " + ((i & 1) ? "true" : "false") + ", \"right_ccw\": false}\n";
  }
  lines += "{\"cmd\": \"ping\"}\n";
  const auto t0 = Clock::now();
  std::thread writer([&] { c.write_all(lines); });
  expect(c.line(), R"({"ev": "pong"})");
  const double s = us_since(t0) / 1e6;
  writer.join();
  std::printf("set lines             %8.0f lines/s              (%d lines in %.2f s)\n", LINES / s,
              LINES, s);
}

// CPU time of all the process's threads, in seconds, from the scheduler's
// nanosecond counters (finer than the clock ticks of /proc/<pid>/stat).
double cpu_seconds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(entry.path() / "schedstat");
    unsigned long long ns = 0;
    if (f >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

std::string status_field(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      line = line.substr(key.size() + 1);
      line.erase(0, line.find_first_not_of(" \t"));
      return line;
    }
  }
  return "?";
}

void bench_idle(const std::string& path) {
  Child c(path);
  expect(c.line(), R"({"ev": "ready"})");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double t0 = cpu_seconds(c.pid());
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double cpu_s = cpu_seconds(c.pid()) - t0;
  const double wall = us_since(w0) / 1e6;
  std::printf("idle 10 s             CPU %6.3f %%   RSS %s   peak RSS %s\n", 100.0 * cpu_s / wall,
              status_field(c.pid(), "VmRSS").c_str(), status_field(c.pid(), "VmHWM").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string path = server_path(argc, argv);
  try {
    std::printf("server: %s\n", path.c_str());
    bench_baseline();
    bench_ready(path);
    bench_ping(path);
    bench_set(path);
    bench_idle(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "process_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
