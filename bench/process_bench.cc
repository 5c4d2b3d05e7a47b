// process_bench [--hex] <runs> <expected> <program> [args...]: runs a whole
// decoding process <runs> times, after one untimed run that warms the page
// cache, and prints figures as "name value" lines for scripts/bench.sh:
//   process_wall_ms_min, process_wall_ms_median   spawn to exit, parent's clock
//   process_cpu_ms_min                            user + system time of the child
//   process_max_rss_kib                           the child's peak resident set
//                                                 (/usr/bin/time %M), largest over
//                                                 the runs
// Every run's standard output must equal <expected> (up to the line end);
// --hex reads a "NAV <hex> <hex> <hex>" line as the texts' byte counts, for a
// navbridge-decode that prints no lengths of its own. Any failure prints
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The file /usr/bin/time writes the peak into; removed on every way out.
char rss_path[] = "/tmp/process_bench_rss.XXXXXX";

[[noreturn]] void fail(const std::string& what) {
  if (rss_path[sizeof rss_path - 2] != 'X') unlink(rss_path);
  std::fprintf(stderr, "error: %s\n", what.c_str());
  std::exit(2);
}

struct Run {
  double wall_ms = 0;
  double cpu_ms = 0;
  long max_rss_kib = 0;
  std::string out;
};

// The program runs under /usr/bin/time, which forks it from its own small
// image: the ru_maxrss of a child spawned from here would also count this
// process's memory, which the child runs in until its exec.
Run run_once(const std::vector<char*>& program) {
  static char time_path[] = "/usr/bin/time", quiet[] = "-q", format[] = "-f", peak[] = "%M",
              output[] = "-o";
  std::vector<char*> argv = {time_path, quiet, format, peak, output, rss_path};
  argv.insert(argv.end(), program.begin(), program.end());
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  Run run;
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) fail(std::string("posix_spawn ") + argv[0] + ": " + std::strerror(error));
  close(out_pipe[1]);
  char chunk[1 << 16];
  for (;;) {
    const ssize_t got = read(out_pipe[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(std::string("reading the output: ") + std::strerror(errno));
    if (got == 0) break;
    run.out.append(chunk, static_cast<std::size_t>(got));
  }
  close(out_pipe[0]);
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) fail("wait4");
  }
  run.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // wait4 on /usr/bin/time reports its children's CPU time too.
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  run.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  if (std::FILE* report = std::fopen(rss_path, "r")) {
    if (std::fscanf(report, "%ld", &run.max_rss_kib) != 1) run.max_rss_kib = -1;
    std::fclose(report);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(std::string(program[0]) + " ended with status " +
         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
         ", output: " + run.out.substr(0, 120));
  }
  return run;
}

// "NAV <hex> <hex> <hex>" as "NAV <n> <n> <n>": two digits per byte, "-" empty.
std::string hex_as_lengths(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t end = std::min(line.find(' '), line.size());
    if (end > 0) words.push_back(line.substr(0, end));
    line.remove_prefix(std::min(end + 1, line.size()));
  }
  if (words.size() != 4 || words[0] != "NAV") return std::string(words.empty() ? "" : words[0]);
  std::string out = "NAV";
  for (std::size_t i = 1; i < 4; ++i) {
    out += ' ' + std::to_string(words[i] == "-" ? 0 : words[i].size() / 2);
  }
  return out;
}

std::string_view trim_line_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool hex = argc > 1 && std::string_view(argv[1]) == "--hex";
  if (hex) ++first;
  if (argc - first < 3) {
    std::fprintf(stderr, "usage: process_bench [--hex] <runs> <expected> <program> [args...]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  alarm(600);  // a process that hangs must not hang the benchmark
  const int runs = std::atoi(argv[first]);
  const std::string_view expected = trim_line_end(argv[first + 1]);
  if (runs <= 0) fail("the count of runs must be positive");
  std::vector<char*> child_argv(argv + first + 2, argv + argc);
  child_argv.push_back(nullptr);

  const int rss_fd = mkstemp(rss_path);
  if (rss_fd < 0) fail("mkstemp");
  close(rss_fd);

  std::vector<double> walls, cpus;
  long max_rss_kib = 0;
  for (int i = 0; i <= runs; ++i) {
    Run run = run_once(child_argv);
    if (run.max_rss_kib < 0) fail("no peak resident size from /usr/bin/time");
    const std::string_view out = trim_line_end(run.out);
    const std::string got = hex ? hex_as_lengths(out) : std::string(out);
    if (got != expected) {
      fail(std::string(argv[first + 2]) + " printed \"" + got.substr(0, 120) + "\", not \"" +
           std::string(expected) + "\"");
    }
    if (i == 0) continue;  // the warm-up run
    walls.push_back(run.wall_ms);
    cpus.push_back(run.cpu_ms);
    max_rss_kib = std::max(max_rss_kib, run.max_rss_kib);
  }
  unlink(rss_path);
  std::sort(walls.begin(), walls.end());
  std::printf("process_wall_ms_min %.2f\n", walls.front());
  std::printf("process_wall_ms_median %.2f\n", walls[walls.size() / 2]);
  std::printf("process_cpu_ms_min %.2f\n", *std::min_element(cpus.begin(), cpus.end()));
  std::printf("process_max_rss_kib %ld\n", max_rss_kib);
  return 0;
}
