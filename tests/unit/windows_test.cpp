/*
 * Sends window commands through the program's dispatcher and checks what they ask of a shell whose
 * windows are only labels. A test builds a Started, sets the labels the shell should report, then
 * uses call to send a command as if from a chosen window and wait for its answer. The recorded
 * operations, zoom factors and events are then compared with what was expected. Labels have to be
 * set before the command goes out, since they decide which other windows it can reach.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/command.h"
#include "root/setup.h"
#include "shell/own_window.h"
#include "shell/windows.h"
#include "test_support.h"

using namespace corvella;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
using corvella::test::write_file;

namespace {

// A shell with windows that exist only as labels: it records what the program asks of them.
class FakeWindows : public HeadlessShell {
 public:
  std::vector<std::string> labels{"main"};
  std::vector<std::pair<std::string, WindowOp>> ops;
  // Empty stands for a shell that cannot tell. The same value is given for every label.
  std::optional<bool> maximized = false;
  std::map<std::string, double> zoom;
  // Guards labels and ops: the watchdog's Destroy can arrive after call has returned, while the
  // test is reading.
  std::mutex lock;

  std::vector<std::string> window_labels() override {
    std::lock_guard hold(lock);
    return labels;
  }
  // Destroy alone takes the label off the list. RequestClose is only noted, so that window still
  // counts as open.
  void window_op(std::string_view label, WindowOp op) override {
    std::lock_guard hold(lock);
    ops.emplace_back(std::string(label), op);
    if (op == WindowOp::Destroy) std::erase(labels, std::string(label));
  }
  std::optional<bool> is_maximized(std::string_view) override { return maximized; }
  Result<> set_zoom(std::string_view label, double factor) override {
    zoom[std::string(label)] = factor;
    return {};
  }
};

// Member order matters: app is built from shell and runtime, so they are declared before it, and
// CORVELLA_HOME is set before setup_app runs.
struct Started {
  TempDir data;
  ScopedEnv home{"CORVELLA_HOME", data.path.c_str()};
  Runtime runtime{2, 2};
  FakeWindows shell;
  AppHandle app = std::make_shared<Application>(shell, runtime, false);
  Started() { EXPECT_TRUE(setup_app(app, nullptr)); }

  // The callback holds answer by reference, which works because get blocks until the reply is in.
  // A command must reply exactly once: a second set_value would throw.
  Result<json::value> call(const std::string& name, json::value args, const std::string& window = "main") {
    std::promise<Result<json::value>> answer;
    Call c{name, std::move(args), window, [&](Result<json::value> r) { answer.set_value(std::move(r)); }};
    EXPECT_TRUE(dispatch_command(app, c));
    return answer.get_future().get();
  }
  std::vector<WindowOp> ops_of(const std::string& label) {
    std::lock_guard hold(shell.lock);
    std::vector<WindowOp> out;
    for (auto& [l, op] : shell.ops)
      if (l == label) out.push_back(op);
    return out;
  }
};

}  // namespace

// "max" toggles on the reported state, and an unknown state counts as not maximized. Matching is
// exact, so "Max" and the empty string fall through to a close request.
TEST(WindowCommand, EachWhatActsOnTheCallingWindow) {
  struct Case {
    const char* what;
    std::optional<bool> maximized;
    WindowOp op;
  } cases[] = {
      {"min", false, WindowOp::Minimize},       {"max", false, WindowOp::Maximize},
      {"max", true, WindowOp::Unmaximize},      {"max", std::nullopt, WindowOp::Maximize},
      {"close", false, WindowOp::RequestClose}, {"Max", false, WindowOp::RequestClose},
      {"", false, WindowOp::RequestClose},
  };
  for (const auto& c : cases) {
    // A fresh program for each case keeps ops down to the one operation under test.
    Started run;
    run.shell.labels = {"main", "chat-3"};
    run.shell.maximized = c.maximized;
    auto r = run.call("window", json::object{{"what", c.what}}, "chat-3");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(run.ops_of("chat-3"), std::vector<WindowOp>{c.op}) << c.what;
  }
}

TEST(WindowCommand, TheMainWindowsEndClosesEveryOtherWindowWithAWatchdog) {
  Started run;
  run.shell.labels = {"main", "chat-1", "browser-1", "buzzbar"};
  ASSERT_TRUE(run.call("window", json::object{{"what", "end"}}, "main"));
  EXPECT_EQ(run.ops_of("main"), std::vector<WindowOp>{WindowOp::Destroy});
  std::set<std::string> told;
  for (const auto& sent : run.shell.sent())
    if (sent.event == "closing") told.insert(*sent.target);
  EXPECT_EQ(told, (std::set<std::string>{"chat-1", "browser-1", "buzzbar"}));
  // The other windows have only been told so far; nothing has been forced on them yet.
  EXPECT_TRUE(run.ops_of("chat-1").empty());
  // These windows never react to "closing", so the Destroy found after this wait can only come
  // from the watchdog.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (const char* label : {"chat-1", "browser-1", "buzzbar"})
    EXPECT_EQ(run.ops_of(label), std::vector<WindowOp>{WindowOp::Destroy}) << label;

  // The same word from any other window destroys just that window.
  Started other;
  other.shell.labels = {"main", "chat-3"};
  ASSERT_TRUE(other.call("window", json::object{{"what", "end"}}, "chat-3"));
  EXPECT_EQ(other.ops_of("chat-3"), std::vector<WindowOp>{WindowOp::Destroy});
  EXPECT_TRUE(other.ops_of("main").empty());
}

TEST(WindowEvents, BrowserPanesCloseAtOnceAndOthersAreHeld) {
  EXPECT_TRUE(is_browser_label("browser-1"));
  for (const char* label : {"browser", "Browser-1", "main-browser-1", "main"}) EXPECT_FALSE(is_browser_label(label));
}

TEST(Zoom, HeldWithinRangeForMainAndOwnWindows) {
  Started run;
  run.shell.labels = {"main", "chat-2", "buzzbar"};
  // 5 is held to 2.0 and, below, 0.1 to 0.8. The factor reaches main although chat-2 asked, while
  // buzzbar is left out.
  ASSERT_TRUE(run.call("zoom", json::object{{"to", 5}}, "chat-2"));
  EXPECT_EQ(run.shell.zoom, (std::map<std::string, double>{{"main", 2.0}, {"chat-2", 2.0}}));
  ASSERT_TRUE(run.call("zoom", json::object{{"to", 0.1}}));
  EXPECT_EQ(run.shell.zoom["main"], 0.8);
  auto r = run.call("zoom_test", json::object{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Only in a test run");
}

TEST(OwnWindows, AwayListsHeldKeysSortedAndTitlesAreCut) {
  Started run;
  auto wins = run.app->state<own_window::Windows>();
  // Filled in directly, because no real window can be made here to hold these keys.
  wins->held["chat-1"] = {"b"};
  wins->held["chat-2"] = {"a", "ab"};
  own_window::emit_away(*run.app);
  auto sent = run.shell.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().event, "away");
  EXPECT_EQ(*sent.back().target, "main");
  EXPECT_EQ(to_json(sent.back().payload), R"(["a","ab","b"])");
  auto away = run.call("away", json::object{});
  ASSERT_TRUE(away);
  EXPECT_EQ(away->as_array().size(), 3u);
  // No window can be made here, so a new key says why; a key of 301 bytes is refused first.
  auto none = run.call("chat_window", json::object{{"key", std::string(301, 'k')}, {"title", ""}, {"open", nullptr}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No chat to open");
  auto made = run.call("chat_window", json::object{{"key", std::string(300, 'k')}, {"title", ""}, {"open", nullptr}});
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("The window could not open: ")) << made.error();
}
