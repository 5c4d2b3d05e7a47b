// Drives a native messaging host over pipes, as a browser does, and prints
// figures as "name value" lines for scripts/bench.sh:
//   host_bench pings <count> <host>     round trips per second in one session
//   host_bench startup <count> <host>   median ms from spawn to the first reply
//   host_bench bigframe <mib> <host>    one text-command frame of <mib> MiB,
//                                       run under /usr/bin/time -v: wall ms and
//                                       peak resident KiB
// Any failure of the host (early end, wrong reply, bad exit status) prints
// "error: ..." on stderr and ends with status 2.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  std::exit(2);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Child {
  pid_t pid = -1;
  int to_child = -1;    // the host's standard input
  int from_child = -1;  // the host's standard output
};

Child spawn(const std::vector<std::string>& args) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  const int error = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) fail("posix_spawn " + args[0] + ": " + std::strerror(error));
  close(in_pipe[0]);
  close(out_pipe[1]);
  child.to_child = in_pipe[1];
  child.from_child = out_pipe[0];
  return child;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) fail(std::string("writing to the host: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

void read_exact(int fd, char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = read(fd, out + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) fail("the host ended before its reply was complete");
    if (got < 0) fail(std::string("reading from the host: ") + std::strerror(errno));
    done += static_cast<std::size_t>(got);
  }
}

std::string frame(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  out += body;
  return out;
}

std::string read_reply(int fd) {
  std::uint32_t length = 0;
  read_exact(fd, reinterpret_cast<char*>(&length), 4);
  std::string body(length, '\0');
  read_exact(fd, body.data(), length);
  return body;
}

void expect_reply(std::string_view reply, std::string_view starts_with) {
  if (reply.substr(0, starts_with.size()) != starts_with) {
    fail("unexpected reply " + std::string(reply.substr(0, 80)));
  }
}

// Closes the host's input and expects it to end with status 0. Returns the
// CPU time the host used, in ms: on a busy machine a steadier figure than
// wall time.
double finish(Child& child) {
  close(child.to_child);
  int status = 0;
  struct rusage usage {};
  while (wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  close(child.from_child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("the host ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status)
                                                                           : 128 + WTERMSIG(status)));
  }
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

const std::string kPingFrame = frame("\"ping\"");

void run_pings(int count, const std::string& host) {
  Child child = spawn({host});
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    write_all(child.to_child, kPingFrame);
    const std::string reply = read_reply(child.from_child);
    if (i == 0) expect_reply(reply, "\"pong");
  }
  const double ms = ms_since(start);
  const double cpu_ms = finish(child);
  std::printf("pings_per_s %.1f\n", count / (ms / 1000.0));
  std::printf("pings_cpu_us_per_trip %.3f\n", cpu_ms * 1000.0 / count);
}

void run_startup(int count, const std::string& host) {
  std::vector<double> times, cpu_times;
  for (int i = 0; i < count; ++i) {
    const Clock::time_point start = Clock::now();
    Child child = spawn({host});
    write_all(child.to_child, kPingFrame);
    const std::string reply = read_reply(child.from_child);
    times.push_back(ms_since(start));
    expect_reply(reply, "\"pong");
    cpu_times.push_back(finish(child));
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu_times.begin(), cpu_times.end());
  std::printf("startup_cpu_ms_median %.4f\n", cpu_times[cpu_times.size() / 2]);
  std::printf("startup_ms_median %.4f\n", times[times.size() / 2]);
  std::printf("startup_ms_min %.4f\n", times.front());
}

void run_bigframe(int mib, const std::string& host) {
  const std::size_t length = static_cast<std::size_t>(mib) << 20;
  std::string body;
  body.reserve(length);
  body += '"';
  static constexpr std::string_view kText = "Lorem ipsum dolor sit amet, consectetur adipiscing. ";
  while (body.size() + kText.size() + 1 <= length) body += kText;
  body.append(length - 1 - body.size(), '.');
  body += '"';
  const std::string bytes = frame(body);
  body = std::string();

  char report_path[] = "/tmp/host_bench_time.XXXXXX";
  const int report_fd = mkstemp(report_path);
  if (report_fd < 0) fail("mkstemp");
  close(report_fd);

  const Clock::time_point start = Clock::now();
  Child child = spawn({"/usr/bin/time", "-v", "-o", report_path, host});
  write_all(child.to_child, bytes);
  const std::string reply = read_reply(child.from_child);
  const double ms = ms_since(start);
  const double cpu_ms = finish(child);
  expect_reply(reply, "\"");

  std::ifstream report(report_path);
  std::string line;
  long max_rss_kib = -1;
  static constexpr std::string_view kRssLabel = "Maximum resident set size (kbytes):";
  while (std::getline(report, line)) {
    const std::size_t at = line.find(kRssLabel);
    if (at != std::string::npos) max_rss_kib = std::atol(line.c_str() + at + kRssLabel.size());
  }
  unlink(report_path);
  if (max_rss_kib < 0) fail("no peak resident size in the report of /usr/bin/time -v");
  std::printf("bigframe_bytes %zu\n", length);
  std::printf("bigframe_wall_ms %.1f\n", ms);
  std::printf("bigframe_cpu_ms %.1f\n", cpu_ms);
  std::printf("bigframe_max_rss_kib %ld\n", max_rss_kib);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: host_bench pings|startup|bigframe <count|mib> <host>\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  alarm(300);  // a host that stops answering must not hang the benchmark
  const std::string_view mode = argv[1];
  const int count = std::atoi(argv[2]);
  const std::string host = argv[3];
  if (count <= 0) fail("the count must be positive");
  if (mode == "pings") {
    run_pings(count, host);
  } else if (mode == "startup") {
    run_startup(count, host);
  } else if (mode == "bigframe") {
    run_bigframe(count, host);
  } else {
    fail("unknown mode " + std::string(mode));
  }
  return 0;
}
