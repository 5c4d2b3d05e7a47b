#include "session/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_streams.h"

namespace navbridge {
namespace {

using fakes::frame;
using fakes::MemorySource;
using fakes::RecordingSink;

// Internet Explorer and the system as the session sees them, scripted and
// recorded. Navigations planned for a window are reported while it opens,
// as Internet Explorer reports its first one.
class FakeSessionPlatform final : public SessionPlatform {
 public:
  HResult open_window(WindowId window, std::string_view url, std::string_view request_body,
                      std::string_view, NavigationObserver& observer) override {
    calls.push_back("open_window " + std::to_string(window) + " " + std::string(url) +
                    (request_body.empty() ? "" : " POST"));
    observer_ = &observer;
    for (const Navigation& n : during_open) verdicts_during_open.push_back(observer.before_navigate(window, n));
    return open_result;
  }
  bool window_closed(WindowId window) override {
    check_times.push_back(clock);
    calls.push_back("window_closed " + std::to_string(window));
    return --checks_until_closed <= 0;
  }
  bool start_program(const std::string& command_line) override {
    calls.push_back("start_program " + command_line);
    return start_succeeds;
  }
  bool open_with_default_browser(const std::string& url) override {
    calls.push_back("open_with_default_browser " + url);
    return start_succeeds;
  }
  // A timed wait passes its time at once; an untimed one waits for wake().
  void wait_for_work(std::optional<std::uint32_t> timeout_ms) override {
    std::unique_lock lock(mutex_);
    if (timeout_ms) {
      EXPECT_LE(*timeout_ms, kWindowCheckIntervalMs);
      clock += *timeout_ms == 0 ? 1 : *timeout_ms;
      awake_ = false;
      return;
    }
    woken_.wait(lock, [this] { return awake_; });
    awake_ = false;
  }
  void wake() override {
    std::lock_guard lock(mutex_);
    awake_ = true;
    woken_.notify_one();
  }
  std::uint64_t now_ms() override { return clock; }

  HResult open_result = kS_OK;
  std::vector<Navigation> during_open;
  std::vector<Verdict> verdicts_during_open;
  int checks_until_closed = 1;
  bool start_succeeds = true;
  std::uint64_t clock = 5000;
  std::vector<std::uint64_t> check_times;
  std::vector<std::string> calls;

 private:
  NavigationObserver* observer_ = nullptr;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool awake_ = false;
};

class RecordingPort final : public PortWriter {
 public:
  bool send(std::string_view json) override {
    if (fail_from_now) return false;
    sent.emplace_back(json);
    return true;
  }
  std::vector<std::string> sent;
  bool fail_from_now = false;
};

constexpr char kRules[] = R"({"type":"rules","mode":"IESiteListMode",
    "switchRules":["ie.test","!out.ie.test","none.test"],"greyRules":["login.test"],
    "neutralRules":["none.test"],"browserPath":"C:\\B\\b.exe","browserParameters":["-n","${url}"]})";

class SessionTest : public testing::Test {
 protected:
  // Opens window 1 on `url` (its first navigation reported while it opens).
  void open(std::string_view url, bool by_hand = false, std::string_view rules = kRules) {
    session_.handle(rules);
    platform_.during_open = {{std::string(url), true, false}};
    session_.handle(std::string(R"({"type":"navigate","id":41,"url":")") + std::string(url) +
                    R"(","byHand":)" + (by_hand ? "true" : "false") + "}");
    port_.sent.clear();
    platform_.calls.clear();
  }

  FakeSessionPlatform platform_;
  RecordingPort port_;
  RecordingSink err_;
  Session session_{platform_, port_, err_};
};

TEST_F(SessionTest, DecidesEachTopLevelNavigation) {
  struct Case {
    const char* name;
    Navigation navigation;
    Verdict verdict;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"listed stays", {"http://ie.test/b", true, false}, Verdict::kProceed, {}},
      {"listed, IE's spelling, stays", {"HTTP://IE.TEST:80/b", true, false}, Verdict::kProceed, {}},
      {"grey stays", {"https://login.test/", true, false}, Verdict::kProceed, {}},
      {"neutral stays", {"http://none.test/", true, false}, Verdict::kProceed, {}},
      {"other schemes are IE's", {"file:///C:/x.html", true, false}, Verdict::kProceed, {}},
      {"about:blank is IE's", {"about:blank", true, false}, Verdict::kProceed, {}},
      {"subframe never touched", {"http://elsewhere.test/", false, false}, Verdict::kProceed, {}},
      {"unlisted returns",
       {"http://elsewhere.test/p?q", true, false},
       Verdict::kCancel,
       {R"({"type":"return","from":41,"url":"http://elsewhere.test/p?q","reason":"default","rule":null})"}},
      {"! rule returns",
       {"http://out.ie.test/", true, false},
       Verdict::kCancel,
       {R"({"type":"return","from":41,"url":"http://out.ie.test/","reason":"sitelist","rule":"!out.ie.test"})"}},
      {"POST to unlisted is kept and said",
       {"http://elsewhere.test/form", true, true},
       Verdict::kProceed,
       {R"({"type":"kept","from":41,"url":"http://elsewhere.test/form","why":"post"})"}},
      {"POST to listed is nothing to say", {"http://ie.test/form", true, true}, Verdict::kProceed, {}},
  };
  open("http://ie.test/");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port_.sent.clear();
    EXPECT_EQ(c.verdict, session_.before_navigate(1, c.navigation));
    EXPECT_EQ(c.sent, port_.sent);
  }
  EXPECT_EQ(std::vector<std::string>{}, platform_.calls);  // the port was open throughout
}

TEST_F(SessionTest, TheHostsOwnFirstNavigationIsNeverCancelled) {
  session_.handle(kRules);
  platform_.during_open = {{"http://elsewhere.test/", false, false},  // a frame: not the first
                           {"http://elsewhere.test/", true, false},
                           {"http://elsewhere.test/", true, false}};
  session_.handle(R"({"type":"navigate","id":"n","url":"http://elsewhere.test/"})");
  EXPECT_EQ((std::vector{Verdict::kProceed, Verdict::kProceed, Verdict::kCancel}),
            platform_.verdicts_during_open);
  ASSERT_EQ(3u, port_.sent.size());
  EXPECT_EQ(R"({"type":"reply","id":"n","reply":"Navigate IE succeeded: 0"})", port_.sent[2]);
  EXPECT_EQ(R"({"type":"return","from":"n","url":"http://elsewhere.test/","reason":"default","rule":null})",
            port_.sent[1]);
}

TEST_F(SessionTest, AWindowOpenedByHandKeepsTheChosenHost) {
  open("http://Chosen.test/start", /*by_hand=*/true);
  EXPECT_EQ(Verdict::kProceed, session_.before_navigate(1, {"http://chosen.test/other", true, false}));
  EXPECT_EQ(Verdict::kProceed, session_.before_navigate(1, {"https://CHOSEN.test./x", true, false}));
  EXPECT_EQ(Verdict::kCancel, session_.before_navigate(1, {"http://sub.chosen.test/", true, false}));
  EXPECT_EQ(Verdict::kCancel, session_.before_navigate(1, {"http://elsewhere.test/", true, false}));
  EXPECT_EQ(2u, port_.sent.size());
}

TEST_F(SessionTest, NothingReturnsBeforeRulesOrWithReturnsOff) {
  platform_.during_open = {{"http://a.test/", true, false}};
  session_.handle(R"({"type":"navigate","id":1,"url":"http://a.test/"})");
  EXPECT_EQ(Verdict::kProceed, session_.before_navigate(1, {"http://elsewhere.test/", true, false}));
  session_.handle(R"({"type":"rules","switchRules":["ie.test"],"returnToBrowser":false})");
  EXPECT_EQ(Verdict::kProceed, session_.before_navigate(1, {"http://elsewhere.test/", true, false}));
  session_.handle(R"({"type":"rules","switchRules":["ie.test"]})");
  EXPECT_EQ(Verdict::kCancel, session_.before_navigate(1, {"http://elsewhere.test/", true, false}));
  EXPECT_EQ(Verdict::kProceed, session_.before_navigate(2, {"http://elsewhere.test/", true, false}));
}

TEST_F(SessionTest, WithThePortClosedReturnsStartTheNamedBrowser) {
  open("http://ie.test/");
  session_.port_closed();
  EXPECT_EQ(Verdict::kCancel, session_.before_navigate(1, {"http://elsewhere.test/a b", true, false}));
  EXPECT_EQ(Verdict::kProceed, session_.before_navigate(1, {"http://ie.test/x", true, false}));
  EXPECT_EQ(Verdict::kProceed, session_.before_navigate(1, {"http://elsewhere.test/f", true, true}));
  platform_.start_succeeds = false;
  // Not started: the navigation stays rather than going nowhere.
  EXPECT_EQ(Verdict::kProceed, session_.before_navigate(1, {"http://elsewhere.test/c", true, false}));
  EXPECT_EQ((std::vector<std::string>{R"(start_program "C:\B\b.exe" -n "http://elsewhere.test/a b")",
                                      R"(start_program "C:\B\b.exe" -n http://elsewhere.test/c)"}),
            platform_.calls);
  EXPECT_EQ(std::vector<std::string>{}, port_.sent);
}

TEST_F(SessionTest, WithoutANamedBrowserTheDefaultOneOpensIt) {
  open("http://ie.test/", false, R"({"type":"rules","switchRules":["ie.test"]})");
  port_.fail_from_now = true;  // the port fails on this return: the browser is started instead
  EXPECT_EQ(Verdict::kCancel, session_.before_navigate(1, {"http://elsewhere.test/", true, false}));
  EXPECT_FALSE(session_.port_open());
  EXPECT_EQ(std::vector<std::string>{"open_with_default_browser http://elsewhere.test/"}, platform_.calls);
}

TEST_F(SessionTest, AFailedOpenIsNotWatchedAndRepliesAsNavbridgeDoes) {
  platform_.open_result = static_cast<HResult>(0x80040154);
  session_.handle(R"({"type":"navigate","id":2,"url":"http://a.test/","request_body":"x=1"})");
  EXPECT_EQ(std::vector<std::string>{"open_window 1 http://a.test/ POST"}, platform_.calls);
  EXPECT_EQ(std::vector<std::string>{R"({"type":"reply","id":2,"reply":"Navigate IE failed: -2147221164"})"},
            port_.sent);
  EXPECT_EQ(0u, session_.watched());
  session_.port_closed();
  EXPECT_TRUE(session_.finished());
}

TEST_F(SessionTest, EndsOnlyWhenThePortAndEveryWindowAreGone) {
  open("http://ie.test/");
  session_.handle(R"({"type":"navigate","id":42,"url":"http://ie.test/2"})");
  EXPECT_EQ(2u, session_.watched());
  session_.port_closed();
  EXPECT_FALSE(session_.finished());
  platform_.checks_until_closed = 2;  // window 1 still open at the first check, then both closed
  session_.check_windows();
  EXPECT_EQ(1u, session_.watched());
  session_.check_windows();
  EXPECT_TRUE(session_.finished());
  EXPECT_EQ(Verdict::kProceed, session_.before_navigate(1, {"http://elsewhere.test/", true, false}));
}

TEST_F(SessionTest, AnswersPingAndRefusesWhatItCannotTake) {
  session_.handle(R"({"type":"ping","id":1})");
  session_.handle(R"({"type":"navigate","id":2})");
  EXPECT_EQ((std::vector<std::string>{
                std::string(R"({"type":"reply","id":1,"reply":")") + std::string(kSessionPong) + "\"}",
                R"({"type":"error","id":2,"error":"navigate without url"})"}),
            port_.sent);
  EXPECT_EQ("message refused: navigate without url\n", err_.bytes());
}

TEST(RunSession, AnswersInOrderAndEndsWithTheInput) {
  FakeSessionPlatform platform;
  platform.open_result = static_cast<HResult>(0x80040154);
  MemorySource in(frame(R"({"type":"ping","id":1})") + frame(kRules) +
                  frame(R"({"type":"navigate","id":2,"url":"http://ie.test/"})"));
  in.set_max_read(3);
  RecordingSink out;
  RecordingSink err;
  EXPECT_EQ(0, run_session(in, out, err, platform));
  EXPECT_EQ(frame(std::string(R"({"type":"reply","id":1,"reply":")") + std::string(kSessionPong) + "\"}") +
                frame(R"({"type":"rules","count":4})") +
                frame(R"({"type":"reply","id":2,"reply":"Navigate IE failed: -2147221164"})"),
            out.flushed());
  EXPECT_EQ(std::vector<std::uint64_t>{}, platform.check_times);
}

TEST(RunSession, WatchesOnAfterThePortClosesAtMostOnceASecond) {
  FakeSessionPlatform platform;
  platform.checks_until_closed = 4;
  MemorySource in(frame(kRules) + frame(R"({"type":"navigate","id":2,"url":"http://ie.test/"})"));
  RecordingSink out;
  RecordingSink err;
  EXPECT_EQ(0, run_session(in, out, err, platform));
  ASSERT_EQ(4u, platform.check_times.size());
  for (std::size_t i = 1; i < platform.check_times.size(); ++i) {
    EXPECT_GE(platform.check_times[i] - platform.check_times[i - 1], kWindowCheckIntervalMs);
  }
  EXPECT_EQ(frame(R"({"type":"rules","count":4})") +
                frame(R"({"type":"reply","id":2,"reply":"Navigate IE succeeded: 0"})"),
            out.flushed());
}

TEST(RunSession, AFailingPortCountsAsClosed) {
  FakeSessionPlatform platform;
  MemorySource in(frame(R"({"type":"ping","id":1})") + std::string("\x05\x00\x00", 3));
  RecordingSink out;
  out.fail_write(0, OsError{232, "The pipe is being closed."});
  RecordingSink err;
  EXPECT_EQ(0, run_session(in, out, err, platform));
  EXPECT_EQ("", out.flushed());
  EXPECT_EQ("port closed: Failed to write the size: The pipe is being closed. (os error 232)\n", err.bytes());
}

}  // namespace
}  // namespace navbridge
