// Drives a native messaging host over pipes, as a browser does, and prints
// figures as "name value" lines for scripts/bench.sh:
//   host_bench pings <count> <host>     round trips per second in one session
//   host_bench startup <count> <host>   median ms from spawn to the first reply,
//                                       after a few untimed starts
//   host_bench bigframe <mib> <host>    one text-command frame of <mib> MiB:
//                                       ms from spawn to the reply and to the
//                                       exit, the host's peak resident KiB
//   host_bench bignav <mib> <host>      the same for one navigation request of
//                                       <mib> MiB, its bulk in request_body
// In these four modes, words after <host> are passed to it as arguments, so
// that <host> may be a loader: host_bench startup 20 wine64 navbridge.exe.
//   host_bench session <pings> <host> [<commands>]
//                                       one long session: <pings> pings, then
//                                       <commands> text commands (default
//                                       <pings>/100) of 1 byte to 1 MiB; the
//                                       host's resident memory is sampled
//                                       every second and after 1,000 replies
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
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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

using Command = std::vector<std::string>;

void run_pings(int count, const Command& host) {
  Child child = spawn(host);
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

void run_startup(int count, const Command& host) {
  // The first starts fill caches (the page cache, a loader's own state) that
  // every later start finds warm, as a browser's repeated starts do.
  constexpr int kWarmUps = 3;
  std::vector<double> times, cpu_times;
  for (int i = -kWarmUps; i < count; ++i) {
    const Clock::time_point start = Clock::now();
    Child child = spawn(host);
    write_all(child.to_child, kPingFrame);
    const std::string reply = read_reply(child.from_child);
    const double ms = ms_since(start);
    expect_reply(reply, "\"pong");
    const double cpu_ms = finish(child);
    if (i < 0) continue;
    times.push_back(ms);
    cpu_times.push_back(cpu_ms);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu_times.begin(), cpu_times.end());
  std::printf("startup_cpu_ms_median %.4f\n", cpu_times[cpu_times.size() / 2]);
  std::printf("startup_ms_median %.4f\n", times[times.size() / 2]);
  std::printf("startup_ms_min %.4f\n", times.front());
}

// A "<field>: <n> kB" line of /proc/<pid>/status, in KiB; -1 when absent.
long proc_status_kib(pid_t pid, std::string_view field) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return -1;
  long kib = -1;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    const std::string_view text(line);
    if (text.substr(0, field.size()) == field && text.size() > field.size() &&
        text[field.size()] == ':') {
      kib = std::atol(line + field.size() + 1);
      break;
    }
  }
  std::fclose(file);
  return kib;
}

// A JSON document of exactly `length` bytes: `head`, then text of the
// length that is left, then `tail`.
std::string big_document(std::size_t length, std::string_view head, std::string_view tail) {
  if (length < head.size() + tail.size()) fail("the frame is too small for its document");
  std::string body;
  body.reserve(length);
  body += head;
  static constexpr std::string_view kText = "Lorem ipsum dolor sit amet, consectetur adipiscing. ";
  while (body.size() + kText.size() + tail.size() <= length) body += kText;
  body.append(length - tail.size() - body.size(), '.');
  body += tail;
  return body;
}

// Sends one frame of `body` to a new host; prints the times to its reply and
// to its exit, and its peak memory.
void run_big_message(std::string body, const Command& host, std::string_view prefix) {
  const std::string bytes = frame(body);
  body = std::string();

  const Clock::time_point start = Clock::now();
  Child child = spawn(host);
  write_all(child.to_child, bytes);
  const std::string reply = read_reply(child.from_child);
  const double reply_ms = ms_since(start);
  // The host now waits for its next frame, past its peak. Its own VmHWM, not
  // wait4's ru_maxrss: that one counts the memory of the spawning process
  // (this one, frame included) that the host ran in before its exec.
  const long peak_kib = proc_status_kib(child.pid, "VmHWM");
  const double cpu_ms = finish(child);
  const double exit_ms = ms_since(start);
  expect_reply(reply, "\"");
  if (peak_kib < 0) fail("no VmHWM in /proc/<pid>/status of the host");
  const std::string name(prefix);
  std::printf("%s_bytes %zu\n", name.c_str(), bytes.size());
  std::printf("%s_wall_ms %.1f\n", name.c_str(), reply_ms);
  std::printf("%s_exit_ms %.1f\n", name.c_str(), exit_ms);
  std::printf("%s_cpu_ms %.1f\n", name.c_str(), cpu_ms);
  std::printf("%s_max_rss_kib %ld\n", name.c_str(), peak_kib);
}

void run_bigframe(int mib, const Command& host) {
  run_big_message(big_document(static_cast<std::size_t>(mib) << 20, "\"", "\""), host,
                  "bigframe");
}

// A form post as the extension sends it: the URL, the headers and the body.
void run_bignav(int mib, const Command& host) {
  run_big_message(
      big_document(static_cast<std::size_t>(mib) << 20,
                   R"({"url":"https://intranet.example/forms/submit","request_headers":)"
                   R"("Content-Type: application/x-www-form-urlencoded\r\n","request_body":")",
                   "\"}"),
      host, "bignav");
}

// Reads reply frames through a buffer: a long session has a million of them.
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : fd_(fd), buffer_(std::size_t{1} << 16) {}

  std::string_view next() {
    fill(4);
    std::uint32_t length = 0;
    std::memcpy(&length, buffer_.data() + begin_, 4);
    begin_ += 4;
    if (length > buffer_.size()) fail("a reply frame of " + std::to_string(length) + " bytes");
    fill(length);
    const std::string_view body(buffer_.data() + begin_, length);
    begin_ += length;
    return body;
  }

 private:
  void fill(std::size_t want) {
    if (end_ - begin_ >= want) return;
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    while (end_ < want) {
      const ssize_t got = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) fail("the host ended before its reply was complete");
      if (got < 0) fail(std::string("reading from the host: ") + std::strerror(errno));
      end_ += static_cast<std::size_t>(got);
    }
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Command sizes from 1 byte to 1 MiB, log-uniform (as many of 1 to 10 bytes
// as of 100 to 1,000 KiB) from a fixed seed; the first two are the extremes.
std::vector<std::size_t> command_sizes(int count) {
  constexpr std::size_t kMax = std::size_t{1} << 20;
  std::vector<std::size_t> sizes;
  std::uint64_t state = 0x73657373696f6e00u;  // splitmix64
  for (int i = 0; i < count; ++i) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    const double unit = static_cast<double>(z >> 11) / 9007199254740992.0;  // [0, 1)
    const auto size = static_cast<std::size_t>(std::exp(unit * std::log(double(kMax))));
    sizes.push_back(i == 0 ? 1 : i == 1 ? kMax : std::clamp<std::size_t>(size, 1, kMax));
  }
  return sizes;
}

// Sends every frame of the session without waiting for replies; the reader
// drains them at the same time, so neither pipe can fill up for good.
void write_session(int fd, int pings, const std::vector<std::size_t>& sizes) {
  constexpr int kBatch = 1000;
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += kPingFrame;
  for (int sent = 0; sent < pings; sent += kBatch) {
    const int n = std::min(kBatch, pings - sent);
    write_all(fd, std::string_view(batch).substr(0, n * kPingFrame.size()));
  }
  std::string letters;
  const std::size_t longest = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
  for (std::size_t i = 0; i < longest; ++i) letters += static_cast<char>('a' + i % 26);
  for (const std::size_t size : sizes) {
    const auto length = static_cast<std::uint32_t>(size + 2);
    char head[5];
    std::memcpy(head, &length, 4);
    head[4] = '"';
    write_all(fd, std::string_view(head, 5));
    write_all(fd, std::string_view(letters).substr(0, size));
    write_all(fd, "\"");
  }
}

// Samples the host's VmRSS at once and then once a second until stopped.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid) : pid_(pid) {
    samples_.push_back(proc_status_kib(pid_, "VmRSS"));
    thread_ = std::thread([this] { loop(); });
  }
  ~RssSampler() { stop(); }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<long> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
      samples_.push_back(proc_status_kib(pid_, "VmRSS"));
    }
  }

  pid_t pid_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<long> samples_;
  std::thread thread_;
};

void run_session(int pings, int commands, const std::string& host) {
  constexpr int kEarly = 1000;
  if (pings + commands < kEarly) fail("a session needs at least 1,000 messages");
  const std::vector<std::size_t> sizes = command_sizes(commands);
  const Clock::time_point start = Clock::now();
  Child child = spawn({host});
  std::thread writer(write_session, child.to_child, pings, std::cref(sizes));
  ReplyReader replies(child.from_child);
  expect_reply(replies.next(), pings > 0 ? "\"pong" : "\"");
  RssSampler sampler(child.pid);
  long after_early = -1;
  for (int i = 1; i < pings + commands; ++i) {
    const std::string_view reply = replies.next();
    if (i == pings) expect_reply(reply, "\"");
    if (i + 1 == kEarly) after_early = proc_status_kib(child.pid, "VmRSS");
  }
  const long last = proc_status_kib(child.pid, "VmRSS");
  const long hwm = proc_status_kib(child.pid, "VmHWM");
  sampler.stop();
  writer.join();
  const double seconds = ms_since(start) / 1000.0;
  finish(child);

  std::vector<long> samples = sampler.samples();
  std::size_t total = 0;
  for (const std::size_t size : sizes) total += size;
  const long peak =
      std::max({*std::max_element(samples.begin(), samples.end()), after_early, last});
  std::printf("session_pings %d\n", pings);
  std::printf("session_commands %d\n", commands);
  std::printf("session_command_bytes %zu\n", total);
  std::printf("session_seconds %.2f\n", seconds);
  std::printf("session_samples %zu\n", samples.size());
  std::printf("session_rss_first_kib %ld\n", samples.front());
  std::printf("session_rss_after_1000_kib %ld\n", after_early);
  std::printf("session_rss_peak_kib %ld\n", peak);
  std::printf("session_rss_hwm_kib %ld\n", hwm);
  std::printf("session_rss_last_kib %ld\n", last);
}

}  // namespace

int main(int argc, char** argv) {
  const bool session = argc > 1 && std::string_view(argv[1]) == "session";
  if (argc < 4 || (session && argc > 5)) {
    std::fprintf(stderr,
                 "usage: host_bench pings|startup|bigframe|bignav <count|mib> <host> [<arg>...]\n"
                 "       host_bench session <pings> <host> [<commands>]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string_view mode = argv[1];
  // A host that stops answering must not hang the benchmark.
  alarm(mode == "session" ? 1200 : 300);
  const int count = std::atoi(argv[2]);
  const Command command(argv + 3, argv + argc);
  if (count <= 0) fail("the count must be positive");
  if (mode == "pings") {
    run_pings(count, command);
  } else if (mode == "startup") {
    run_startup(count, command);
  } else if (mode == "bigframe") {
    run_bigframe(count, command);
  } else if (mode == "bignav") {
    run_bignav(count, command);
  } else if (mode == "session") {
    run_session(count, argc == 5 ? std::atoi(argv[4]) : count / 100, argv[3]);
  } else {
    fail("unknown mode " + std::string(mode));
  }
  return 0;
}
