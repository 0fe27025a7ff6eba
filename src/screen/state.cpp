/*
 * Keeps the process-wide screen state in separate function-local statics, each behind its own
 * mutex: the pane table, the list of active runs, the stop counter and the hooks handed down at
 * set-up. Pane reads and writes mostly pass through with_pane_entry or with_existing_entry, which
 * hold the table lock around a callback. stop_everything visits these parts one after another
 * without nesting their locks, and raises the counter last. Waiters remember a counter value and
 * sleep on the one-shot that the next raise sets.
 */
#include "screen/state.h"

#include <algorithm>
#include <unordered_map>

#include "util/oneshot.h"

namespace corvella::screen {

namespace {

// Together with std::equal_to<> this lets `find` take a string_view without building a std::string
// for each lookup.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Table {
  std::mutex lock;  // the pane-state lock
  std::unordered_map<std::string, PaneScreen, NameHash, std::equal_to<>> panes;
};
Table& table() {
  static Table t;
  return t;
}

struct Runs {
  std::mutex lock;
  std::vector<RunRef> list;
};
Runs& runs() {
  static Runs r;
  return r;
}

// The stop counter: its value and the signal that the next raise sets; each raise puts a fresh one in.
struct StopCounter {
  // Guards `value` and `next` as a pair: whoever reads the old value under it also gets the
  // one-shot that the next raise will set.
  std::mutex lock;
  std::uint64_t value = 0;
  OneShotRef<bool> next = make_one_shot<bool>();
};
StopCounter& stop_counter() {
  static StopCounter c;
  return c;
}

// A call handed down from above at set-up; none does nothing.
struct Hook {
  std::mutex lock;
  std::function<void()> call;
  void set(std::function<void()> f) {
    std::lock_guard hold(lock);
    call = std::move(f);
  }
  void run() {
    // The function is copied under the lock and called outside it, so a hook may call `set` or run
    // long without blocking others.
    std::function<void()> f;
    {
      std::lock_guard hold(lock);
      f = call;
    }
    if (f) f();
  }
};
Hook& talk_cut() {
  static Hook h;
  return h;
}
Hook& warm_up() {
  static Hook h;
  return h;
}

// Keeps Unset from reaching callers as a mode: a fresh entry reads as Dry run.
ScreenMode read_as_set(ScreenMode mode) { return mode == ScreenMode::Unset ? ScreenMode::DryRun : mode; }

json::object entry_json(const PaneScreen& e) {
  return json::object{{"on", e.on}, {"mode", mode_name(e.mode)}, {"driveOk", e.drive_ok}};
}

}  // namespace

std::string_view mode_name(ScreenMode mode) {
  switch (mode) {
    case ScreenMode::Guide:
      return "guide";
    case ScreenMode::Drive:
      return "drive";
    default:
      return "dry";
  }
}

std::string_view mode_label(ScreenMode mode) {
  switch (mode) {
    case ScreenMode::Guide:
      return "Guide";
    case ScreenMode::Drive:
      return "Drive";
    default:
      return "Dry run";
  }
}

// Reads back what mode_name writes, not the labels: "dry" is taken, "Dry run" is an error.
Result<ScreenMode> read_mode(std::string_view name) {
  if (name == "dry") return ScreenMode::DryRun;
  if (name == "guide") return ScreenMode::Guide;
  if (name == "drive") return ScreenMode::Drive;
  return fail("unknown variant `" + std::string(name) + "`, expected one of `dry`, `guide`, `drive`");
}

// The mutex is not recursive, so `work` must not call any function here that takes the table lock,
// such as screen_mode. The reference is good only during the call, since forget_pane_screen may
// erase the entry afterwards.
void with_pane_entry(std::string_view pane, const std::function<void(PaneScreen&)>& work) {
  auto& t = table();
  std::lock_guard hold(t.lock);
  auto it = t.panes.find(pane);
  // The key string is built only when the pane is new.
  if (it == t.panes.end()) it = t.panes.emplace(std::string(pane), PaneScreen{}).first;
  work(it->second);
}

void with_existing_entry(std::string_view pane, const std::function<void(PaneScreen&)>& work) {
  auto& t = table();
  std::lock_guard hold(t.lock);
  if (auto it = t.panes.find(pane); it != t.panes.end()) work(it->second);
}

bool screen_on(std::string_view pane) {
  bool on = false;
  with_existing_entry(pane, [&](PaneScreen& e) { on = e.on; });
  return on;
}

bool any_screen_on() {
  auto& t = table();
  std::lock_guard hold(t.lock);
  return std::ranges::any_of(t.panes, [](const auto& entry) { return entry.second.on; });
}

ScreenMode screen_mode(std::string_view pane) {
  ScreenMode mode = ScreenMode::DryRun;
  with_existing_entry(pane, [&](PaneScreen& e) { mode = read_as_set(e.mode); });
  return mode;
}

bool drive_on(std::string_view pane) {
  bool on = false;
  // Both fields are read under one hold of the lock, so an old allowance is never paired with a
  // newer mode.
  with_existing_entry(pane, [&](PaneScreen& e) { on = e.drive_ok && e.mode == ScreenMode::Drive; });
  return on;
}

std::optional<ScreenView> last_picture_geometry(std::string_view pane) {
  std::optional<ScreenView> view;
  with_existing_entry(pane, [&](PaneScreen& e) {
    // Copies only the small view; the picture stays in the table.
    if (e.last_look) view = e.last_look->view;
  });
  return view;
}

json::object set_pane_screen(std::string_view pane, bool on, ScreenMode mode) {
  json::object out;
  with_pane_entry(pane, [&](PaneScreen& e) {
    e.on = on;
    // Off wins over the mode passed in: off with Drive gives {"on": false, "mode": "dry",
    // "driveOk": false}.
    if (!on) {
      e.drive_ok = false;
      e.mode = ScreenMode::DryRun;
      e.last_look.reset();
    } else if (mode == ScreenMode::Drive) {
      // The allowance is left as it is, so setting Drive again keeps an earlier OK. A pane coming
      // from Dry run or Guide had it cleared by the other branches and has to be asked again.
      e.mode = ScreenMode::Drive;
    } else {
      e.drive_ok = false;
      e.mode = read_as_set(mode);
    }
    // Built under the same lock, so the JSON shows exactly what this call wrote.
    out = entry_json(e);
  });
  return out;
}

json::object pane_screen_json(std::string_view pane) {
  json::object out;
  with_pane_entry(pane, [&](PaneScreen& e) { out = entry_json(e); });
  return out;
}

void allow_drive(std::string_view pane) {
  with_existing_entry(pane, [](PaneScreen& e) {
    // The OK may arrive after the user or a stop has left Drive. Test and write share one hold of
    // the lock, so no switch fits between them.
    if (e.mode == ScreenMode::Drive) e.drive_ok = true;
  });
}

void forget_pane_screen(std::string_view pane) {
  auto& t = table();
  std::lock_guard hold(t.lock);
  if (auto it = t.panes.find(pane); it != t.panes.end()) t.panes.erase(it);
}

void add_active_run(const RunRef& run) {
  std::lock_guard hold(runs().lock);
  runs().list.push_back(run);
}

// Matches by pointer, so only this very run goes; one that is not listed changes nothing.
void remove_active_run(const RunRef& run) {
  std::lock_guard hold(runs().lock);
  std::erase(runs().list, run);
}

std::size_t active_run_count() {
  std::lock_guard hold(runs().lock);
  return runs().list.size();
}

void set_talk_cut(std::function<void()> cut) { talk_cut().set(std::move(cut)); }
void set_warm_up(std::function<void()> warm) { warm_up().set(std::move(warm)); }
void start_warm_up() { warm_up().run(); }

namespace {
// The same copy-then-call scheme as Hook, for functions that take a pane.
struct PaneHook {
  std::mutex lock;
  std::function<void(std::string_view)> call;
};
PaneHook& bar_follow() {
  static PaneHook h;
  return h;
}
}  // namespace

void set_bar_follow(std::function<void(std::string_view pane)> follow) {
  std::lock_guard hold(bar_follow().lock);
  bar_follow().call = std::move(follow);
}

// `pane` is passed as a view, so a follower that keeps it beyond the call needs its own copy.
void follow_screen_switch(std::string_view pane) {
  std::function<void(std::string_view)> f;
  {
    std::lock_guard hold(bar_follow().lock);
    f = bar_follow().call;
  }
  if (f) f(pane);
}

namespace {
struct SayHook {
  std::mutex lock;
  std::function<void(std::string_view, std::string_view)> call;
};
SayHook& bar_say_hook() {
  static SayHook h;
  return h;
}
}  // namespace

void set_bar_say(std::function<void(std::string_view pane, std::string_view text)> say) {
  std::lock_guard hold(bar_say_hook().lock);
  bar_say_hook().call = std::move(say);
}

void say_on_bar(std::string_view pane, std::string_view text) {
  std::function<void(std::string_view, std::string_view)> f;
  {
    std::lock_guard hold(bar_say_hook().lock);
    f = bar_say_hook().call;
  }
  if (f) f(pane, text);
}

// The order matters: runs are flagged and panes taken out of Drive before the counter is raised,
// so a woken waiter already finds the new modes, and a late allow_drive has no effect.
void stop_everything() {
  talk_cut().run();
  {
    std::lock_guard hold(runs().lock);
    for (const auto& run : runs().list) run->stopped.store(true);
  }
  {
    auto& t = table();
    std::lock_guard hold(t.lock);
    for (auto& [pane, e] : t.panes) {
      // Panes in Dry run or Guide keep everything; a Drive pane stays on and keeps its last
      // picture.
      if (e.mode != ScreenMode::Drive) continue;
      e.drive_ok = false;
      e.mode = ScreenMode::DryRun;
    }
  }
  OneShotRef<bool> raised;
  {
    auto& c = stop_counter();
    std::lock_guard hold(c.lock);
    ++c.value;
    // The value and the one-shot change under one lock, so later waiters get the fresh one-shot
    // while earlier ones hold the one set below.
    raised = std::exchange(c.next, make_one_shot<bool>());
  }
  // Set with the lock released, because those it wakes may read the counter at once, as
  // wait_for_stop does.
  raised->set(true);
}

// Take this value before starting what the wait is for; a raise in between then shows as a
// difference instead of being missed.
std::uint64_t stop_counter_now() {
  auto& c = stop_counter();
  std::lock_guard hold(c.lock);
  return c.value;
}

std::size_t stop_waiters() {
  OneShotRef<bool> next;
  {
    auto& c = stop_counter();
    std::lock_guard hold(c.lock);
    next = c.next;
  }
  return next->listeners();
}

StopListener::StopListener(std::uint64_t seen, std::function<void()> f) {
  OneShotRef<bool> next;
  {
    auto& c = stop_counter();
    std::lock_guard hold(c.lock);
    // With `seen` 4 and the counter at 4, this listens for the next raise; with the counter at 5,
    // `next` stays empty and `f` is called below.
    if (c.value == seen) next = c.next;
  }
  // A raise between the read and the listen has made `next` ready, which calls at once.
  if (!next) {
    // Runs `f` on the constructing thread, before the constructor returns. `next_` stays empty, so
    // the destructor has nothing to forget.
    f();
    return;
  }
  id_ = next->listen(std::move(f));
  next_ = std::move(next);
}

StopListener::~StopListener() {
  if (next_) next_->forget(id_);
}

boost::asio::awaitable<void> wait_for_stop(std::uint64_t seen) {
  for (;;) {
    OneShotRef<bool> next;
    {
      auto& c = stop_counter();
      std::lock_guard hold(c.lock);
      // Tested before each wait, so a raise that came earlier returns without suspending. Any
      // difference counts: `seen` 4 with the counter at 6 is done.
      if (c.value != seen) co_return;
      next = c.next;
    }
    // first_ready forgets its listener however the wait ends, the frame's destruction included.
    auto waiting = first_ready({next});
    co_await std::move(waiting);
  }
}

}  // namespace corvella::screen
