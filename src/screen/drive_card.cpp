#include "screen/drive_card.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "screen/bridge.h"
#include "screen/state.h"
#include "tools/approval.h"
#include "util/asio_frames.h"
#include "util/oneshot.h"

namespace corvella::screen {

namespace {

constexpr const char* need_ok = "I need your OK first, to use your mouse and keyboard.";
constexpr const char* not_allowed =
    "The user did not allow Drive in this chat. Nothing was done. Do not try it another way; use Guide steps (say "
    "what to click) instead.";
constexpr const char* stopped =
    "The user pressed Stop, so nothing was done and this chat is back to Dry run. Do not try again unless the user "
    "asks.";

using InputMaker = std::function<Result<std::unique_ptr<InputReader>>()>;

// The cards' watchers, never waited for on a task's thread (a watcher ends only at its next poll): those
// that have ended are joined when the next one starts, and all that are left at the program's end, before
// the X library frees what their connections used.
class Watchers {
 public:
  void add(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> ended, std::thread thread) {
    std::lock_guard hold(lock_);
    std::erase_if(entries_, [](Entry& e) {
      if (!e.ended->load()) return false;
      e.thread.join();
      return true;
    });
    entries_.push_back({std::move(stop), std::move(ended), std::move(thread)});
  }
  ~Watchers() {
    for (auto& e : entries_) e.stop->store(true);
    for (auto& e : entries_) e.thread.join();
  }

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> stop, ended;
    std::thread thread;
  };
  std::mutex lock_;
  std::vector<Entry> entries_;
};

Watchers& watchers() {
  static Watchers all;
  return all;
}

// The watch over the user's input while the card waits: no touch counts (the user must be free to
// reach the card), Esc twice stops all screen work. Ends at its next poll once told to.
std::shared_ptr<std::atomic<bool>> start_watch(const InputMaker& input) {
  auto run = std::make_shared<RunState>(0);
  run->asking.exchange(true);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  Watchers& all = watchers();
  try {
    all.add(stop, ended, std::thread([run, stop, ended, input] {
      if (!input) {
        input_watcher(run, stop);
      } else if (auto reader = input()) {
        watch_input(run, stop, std::move(*reader));
      }
      ended->store(true);
    }));
  } catch (const std::system_error&) {
    // Without the watch the card still waits; Esc twice is then only missed while it does.
  }
  return stop;
}

// Whatever way the wait ends, the frame's own end included: the watch ends, the card's entry goes and
// the card no longer offers its buttons.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
struct Asking {
  Asking(hub::ToolStateRef cards, hub::TurnRef turn) : cards(std::move(cards)), turn(std::move(turn)) {}
  hub::ToolStateRef cards;
  hub::TurnRef turn;
  std::string id = tools::new_card_id();
  std::shared_ptr<std::atomic<bool>> watch;
  bool closed = false;

  void close(bool ok) {
    if (watch) watch->store(true);
    leave_card_wait(*cards, id);
    if (!closed) drive_intro(*turn, id, ok ? "done" : "refused", nullptr);
    closed = true;
  }
  ~Asking() { close(false); }
  Asking(const Asking&) = delete;
  Asking& operator=(const Asking&) = delete;
};

}  // namespace

boost::asio::awaitable<std::optional<DriveRefusal>> ask_to_drive(DriveAsk ask) {
  Asking asking(ask.tools, ask.turn);
  json::array rows = card_rows(json::array{"@", ask.goal.empty() ? std::string("First lines") : ask.goal}, ask.lines);
  std::optional<OkWaitMark> mark(std::in_place, ask.pane);
  say_on_bar(ask.pane, need_ok);
  const std::uint64_t saved = stop_counter_now();
  FrontWindow front;
  if (!std::getenv("CORVELLA_HIDDEN")) asking.watch = start_watch(ask.input);

  auto woken = make_one_shot<bool>();
  auto told = make_one_shot<std::optional<bool>>();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto wake = [woken] { woken->set(true); };
  StopListener screen_stop(saved, wake);
  OnStop turn_stop(ask.turn->stop, wake);
  OnStop call_stop(ask.call_stop, wake);
  if (stop_counter_now() == saved) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    enter_card_wait(*ask.tools, asking.id, *ask.turn, [told, woken](std::optional<bool> yes) {
      told->set(yes);
      woken->set(true);
    });
    drive_intro(*ask.turn, asking.id, "waiting", std::move(rows));
    auto waiting = first_ready({woken});
    co_await std::move(waiting);
  }
  // A stop is looked at before the answer, so a stop that came with it wins.
  bool yes = false;
  if (stop_counter_now() == saved && !signalled(ask.turn->stop) && !signalled(ask.call_stop)) {
    auto answer = told->peek();
    yes = answer && answer->value_or(false);
  }
  const bool ok = yes && stop_counter_now() == saved;
  mark.reset();
  asking.close(ok);
  if (!ok) {
    if (stop_counter_now() == saved) co_return DriveRefusal{not_allowed, "not allowed"};
    co_return DriveRefusal{stopped, "stopped"};
  }
  allow_drive(ask.pane);
  if (front.give_back()) {
    boost::asio::steady_timer settle(co_await boost::asio::this_coro::executor, give_back_wait);
    co_await settle.async_wait(boost::asio::use_awaitable);
  }
  co_return std::nullopt;
}

}  // namespace corvella::screen
