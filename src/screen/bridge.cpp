/*
 * Asks the user for an OK before a screen step and blocks the calling thread until an answer or a
 * stop comes. wait_for_ok notes the front window, marks the pane as waiting and posts a card, then
 * sleeps on a Latch that the stop listeners and the card's answer channel wake. The channel stands
 * in the ToolState table under the card's id and is taken out when the wait ends. After a yes the
 * earlier window gets the front back. Small scope guards tie stop callbacks to a lifetime, and a
 * few builders make the card's text.
 */
#include "screen/bridge.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "screen/windows.h"
#include "screen/x11.h"
#include "tools/approval.h"
#include "util/oneshot.h"
#include "util/text.h"

namespace corvella::screen {

namespace {

constexpr const char* need_ok = "I need your OK in Corvella for this step.";
constexpr const char* drive_note =
    "The AI moves the mouse and types for you in this chat, starting with the lines above. Corvella still asks "
    "before sending, deleting, paying or a password. Press Esc twice, or touch the mouse, to stop it.";

// What the blocked worker sleeps on: woken by a stop, and told the card's answer (none when the answer
// channel went without one).
struct Latch {
  std::mutex lock;
  std::condition_variable changed;
  // Remembers a wake that comes before the worker sleeps; the notification alone would be lost
  // then.
  bool woken = false;
  // The outer optional says whether the channel has reported at all, the inner one holds the
  // answer, empty when it closed without one. `lock` guards this and `woken`.
  std::optional<std::optional<bool>> answer;

  void wake() {
    {
      std::lock_guard hold(lock);
      woken = true;
    }
    changed.notify_all();
  }
  void answered(std::optional<bool> yes) {
    {
      std::lock_guard hold(lock);
      // The first report stays. An answered card reports twice, once when it is decided and again
      // when its channel is destroyed.
      if (!answer) answer = yes;
      woken = true;
    }
    changed.notify_all();
  }
};

// The card's answer channel: a yes or a no when `decide` answers, and a closed channel when the table
// lets it go unanswered.
class CardAnswer final : public OneShot<bool> {
 public:
  explicit CardAnswer(std::function<void(std::optional<bool>)> told) : told_(std::move(told)) {}
  // Reports on destruction, so a worker isn't left asleep when the table drops its card. Copies
  // are ruled out because each would report as well.
  ~CardAnswer() override { told_(peek()); }
  CardAnswer(const CardAnswer&) = delete;
  CardAnswer& operator=(const CardAnswer&) = delete;

 private:
  std::function<void(std::optional<bool>)> told_;
};

// The user's answer, or no when a stop came first. The stop of all screen work is looked at first, so a
// stop that is already visible wins over an answer that arrives at the same moment.
bool wait_for_answer_here(const WaitContext& c, const std::string& id, std::string_view line,
                          std::string_view reason) {
  auto latch = std::make_shared<Latch>();
  StopListener screen_stop(c.stop_seen, [latch] { latch->wake(); });
  // Tested after the listener is in place: an earlier stop shows in the counter, a later one wakes
  // the latch. Nothing has been posted or entered in the table yet, so there is nothing to undo.
  if (stop_counter_now() != c.stop_seen) return false;
  OnStop turn_stop(c.turn->stop, [latch] { latch->wake(); });
  OnStop run_stop(c.run_stop, [latch] { latch->wake(); });
  // The card goes into the table before it is posted, so that even an instant answer finds its
  // channel.
  enter_card_wait(*c.tools, id, *c.turn, [latch](std::optional<bool> yes) { latch->answered(yes); });
  post_step_card(c.turn->news, id, line, reason, "waiting", json::array{json::array{" ", line}});
  bool yes = false;
  for (;;) {
    // Looked at again after each wake, since a wake doesn't say what caused it. A stop that lands
    // between this test and the sleep has set `woken`, so the wait returns at once.
    if (stop_counter_now() != c.stop_seen || signalled(c.turn->stop) || signalled(c.run_stop)) break;
    std::unique_lock hold(latch->lock);
    if (latch->answer) {
      yes = latch->answer->value_or(false);
      break;
    }
    latch->changed.wait(hold, [&] { return latch->woken; });
    latch->woken = false;
  }
  // The latch's lock must be free here, as it is once the loop is left: dropping the channel may
  // run its destructor, which reports to the latch and takes that lock.
  leave_card_wait(*c.tools, id);
  return yes;
}

struct OkWaitHook {
  std::mutex lock;
  std::function<void(std::string_view, bool)> call;
};
// Made at first use, so it is ready even for a call during static initialization.
OkWaitHook& ok_wait_hook() {
  static OkWaitHook h;
  return h;
}

}  // namespace

void set_ok_wait(std::function<void(std::string_view pane, bool waiting)> heard) {
  std::lock_guard hold(ok_wait_hook().lock);
  ok_wait_hook().call = std::move(heard);
}

void tell_ok_wait(std::string_view pane, bool waiting) {
  std::function<void(std::string_view, bool)> f;
  {
    std::lock_guard hold(ok_wait_hook().lock);
    // Copied and then called without the lock, so the hook may itself call set_ok_wait without a
    // deadlock. A call already under way can outlast its replacement.
    f = ok_wait_hook().call;
  }
  if (f) f(pane, waiting);
}

OkWaitMark::OkWaitMark(std::string pane) : pane_(std::move(pane)) { tell_ok_wait(pane_, true); }
OkWaitMark::~OkWaitMark() { tell_ok_wait(pane_, false); }

// A null stop is allowed: nothing is registered, the destructor has nothing to forget, and
// signalled gives false for it.
OnStop::OnStop(StopRef s, std::function<void()> f) : stop_(std::move(s)) {
  if (stop_) id_ = stop_->on_stop(std::move(f));
}

OnStop::~OnStop() {
  if (stop_) stop_->forget(id_);
}

bool signalled(const StopRef& stop) { return stop && stop->signalled(); }

void enter_card_wait(hub::ToolState& tools, const std::string& id, const hub::RunningTurn& turn,
                     const std::function<void(std::optional<bool>)>& told) {
  // A turn made for the card with just the folder, the news function and the stop; its other
  // members keep their defaults.
  auto card_turn = std::make_shared<hub::RunningTurn>();
  card_turn->folder = turn.folder;
  card_turn->news = turn.news;
  card_turn->stop = turn.stop;
  auto answer = std::make_shared<CardAnswer>(told);
  // The listener holds the channel weakly. A strong reference would make the channel own itself,
  // and dropping it from the table would no longer destroy it and report.
  answer->listen([told, weak = std::weak_ptr<CardAnswer>(answer)] {
    if (auto box = weak.lock()) told(box->peek());
  });
  std::lock_guard hold(tools.cards_lock);
  tools.waiting_cards.insert_or_assign(id, hub::CardWait{std::move(card_turn), std::move(answer)});
}

void leave_card_wait(hub::ToolState& tools, std::string_view id) {
  {
    // The two locks are taken one after the other and never together. An id that is already gone
    // from either table is no error.
    std::lock_guard hold(tools.cards_lock);
    if (auto it = tools.waiting_cards.find(id); it != tools.waiting_cards.end()) tools.waiting_cards.erase(it);
  }
  std::lock_guard hold(tools.always_lock);
  if (auto it = tools.always_answers.find(id); it != tools.always_answers.end()) tools.always_answers.erase(it);
}

FrontWindow::FrontWindow() {
  if (std::getenv("CORVELLA_HIDDEN") || !x11_session()) return;
  x_ = std::make_unique<XConnection>();
  // One of our own windows isn't remembered, so give_back then has nothing to do.
  if (auto front = front_window(x_->get()); front && !own_window_at(x_->get(), *front)) window_ = front;
}

FrontWindow::~FrontWindow() = default;

bool FrontWindow::give_back() {
  // Acts only while our window is in front: if the user has moved on to another one meanwhile,
  // that one stays. `window_` is tested first because `x_` is null when no window was looked for.
  if (!window_ || std::getenv("CORVELLA_HIDDEN") || !ours_in_front(x_->get())) return false;
  bring_to_front(x_->get(), *window_);
  return true;
}

void post_step_card(const engines::NewsFn& news, std::string_view id, std::string_view line, std::string_view reason,
                    std::string_view state, json::value rows) {
  json::object card{{"id", id},
                    {"file", line},
                    {"act", "screen"},
                    {"state", state},
                    {"note", "Corvella asks because " + std::string(reason) + "."},
                    {"diff", nullptr}};
  tools::send_card_state(card, news, state, json::object{{"diff", std::move(rows)}});
}

void drive_intro(const hub::RunningTurn& turn, std::string_view id, std::string_view state, json::value rows) {
  json::object card{{"id", id},     {"file", "Use your mouse and keyboard"},
                    {"act", "screen"}, {"state", state},
                    {"note", drive_note}, {"diff", nullptr}};
  tools::send_card_state(card, turn.news, state, json::object{{"diff", std::move(rows)}});
}

json::array card_rows(json::array head, std::string_view lines) {
  json::array rows;
  rows.push_back(std::move(head));
  while (!lines.empty()) {
    std::size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    // Lines may end in CR LF: "a\r\n\r\nb" gives the head and then rows for "a" and "b", as the
    // blank line between them is dropped.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!trim_white_space(line).empty()) rows.push_back(json::array{" ", line});
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }
  return rows;
}

std::string short_text(std::string_view text) {
  std::string flat(text);
  for (char& c : flat)
    if (c == '\n') c = ' ';
  // Counted in characters, not bytes. A text of 60 stays whole; one of 61 is cut to 57 and the
  // three dots, which makes 60 again.
  if (char_count(flat) <= 60) return flat;
  return first_chars_text(flat, 57) + "...";
}

std::string name_label(std::string_view label, std::string_view name) {
  if (trim_white_space(name).empty()) return std::string(label) + " here";
  return std::string(label) + " \"" + short_text(name) + "\"";
}

bool wait_for_ok(const WaitContext& context, std::string_view line, std::string_view reason) {
  std::string id = tools::new_card_id();
  bool yes = false;
  // Taken before the card is posted, because the user may bring Corvella to the front to answer
  // it.
  FrontWindow front;
  {
    OkWaitMark mark(context.pane);
    say_on_bar(context.pane, need_ok);
    yes = wait_for_answer_here(context, id, line, reason);
  }
  // Looks at the counter once more, so a stop that came just after a yes still refuses the step.
  const bool approved = yes && stop_counter_now() == context.stop_seen;
  if (!approved) {
    post_step_card(context.turn->news, id, line, reason, "refused", nullptr);
    return false;
  }
  post_step_card(context.turn->news, id, line, reason, "done", nullptr);
  // The pause is only for a real change of windows, before the caller goes on with its step.
  if (front.give_back()) std::this_thread::sleep_for(give_back_wait);
  return true;
}

TokenWatcher::TokenWatcher(StopRef turn_stop, StopRef run_stop, const RunRef& run)
    : turn_stop_(std::move(turn_stop)), run_stop_(std::move(run_stop)) {
  // Either stop may run this, or both, as setting the flags twice changes nothing. `halted` is set
  // first, so a reader that sees `touched` set from here finds `halted` set too.
  auto halt = [run] {
    run->halted.exchange(true);
    run->touched.exchange(true);
  };
  if (turn_stop_) turn_id_ = turn_stop_->on_stop(halt);
  if (run_stop_) run_id_ = run_stop_->on_stop(halt);
}

TokenWatcher::~TokenWatcher() {
  if (turn_stop_) turn_stop_->forget(turn_id_);
  if (run_stop_) run_stop_->forget(run_id_);
}

}  // namespace corvella::screen
