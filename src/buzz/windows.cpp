/*
 * Keeps the bar and bubble windows in step with the bar record and answers the commands their
 * pages send. start_bar_thread runs sync_buzz_windows on a detached thread; passes take turns on
 * window_sync_lock, and each reads the record only once it has that lock. A pass opens or destroys
 * what differs, places and shows new windows, and starts a watcher for the bar whose notes
 * buzzbar_refocus uses. Where both locks are needed, window_sync_lock comes first and the HeldBar
 * second.
 */
#include "buzz/windows.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "buzz/foreground.h"
#include "buzz/talk_bar.h"
#include "core/app_state.h"
#include "core/off_workers.h"
#include "screen/capture.h"
#include "screen/instant.h"
#include "shell/config.h"
#include "store/settings.h"
#include "voice/talkback.h"

namespace corvella::buzz {

namespace {

constexpr int gone_looks = 60;
// With 60 looks this waits about 3 s at most, and the pass keeps window_sync_lock all that time.
constexpr auto gone_wait = std::chrono::milliseconds(50);
constexpr auto watch_every = std::chrono::milliseconds(250);
constexpr ScreenRect fallback_rect{0, 0, 1920, 1080};
constexpr std::size_t most_boxes = 1000;
constexpr double box_limit = 16384;  // CSS pixels; far past any monitor, well within X's coordinates

// 0 until a watcher has seen another program's window.
std::atomic<unsigned long> last_other{0};
// Read and set only within a pass, under window_sync_lock, so two passes cannot both register the
// handler.
std::atomic<bool> main_hooked{false};

// The passes running now, for tests that must see them end before their shell goes.
struct Passes {
  std::mutex lock;
  std::condition_variable ended;
  int running = 0;   // passes
  int watching = 0;  // foreground watchers
};
Passes& passes() {
  static Passes p;
  return p;
}
// Counts requests, including those for which start_bar_thread starts no pass.
std::atomic<std::uint64_t> passes_wanted{0};

// Clamps before the cast, because casting a double outside the integer's range is undefined. NaN
// gives 0 and fractions are cut towards zero: 2.9 gives 2.
std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, double{std::numeric_limits<std::int32_t>::min()},
                                              double{std::numeric_limits<std::int32_t>::max()}));
}

// Blocks until the shell reports the result, so it must not run on a thread the shell needs for
// that callback; passes call it from their own thread.
Result<> open_buzz_window(const AppHandle& app, const BuzzWindow& w) {
  PageWindow page;
  page.label = std::string(w.label);
  page.page = std::string(w.page);
  page.title = "Buzz";
  page.width = w.width;
  page.height = w.height;
  page.hidden = app->hidden;
  if (auto state = app->state<App>(); state && state->store) page.data_folder = state->store->folder / "webview";
  // Both are shaped: without a compositor the bar's clear corners would show black and take clicks, and
  // with or without one, where its pill was would keep the pill's last picture.
  page.floating = Floating{w.bar && !app->hidden, true};
  page.navigation = [](const std::string& address) { return own_pages_only(address); };
  // A promise cannot be copied; sharing it lets the callback be copied and keeps the promise alive
  // until it is called.
  auto done = std::make_shared<std::promise<Result<>>>();
  auto opened = done->get_future();
  app->shell.open_page_window(page, [done](Result<> r) { done->set_value(std::move(r)); });
  return opened.get();
}

// Up to 60 looks, 50 ms apart; a window still there after them is left to a later pass.
void wait_until_gone(const AppHandle& app, std::string_view label) {
  for (int look = 0; look < gone_looks && app->shell.has_window(label); ++look) std::this_thread::sleep_for(gone_wait);
}

// Notes every 250 ms, while the bar is there, the window of another program that has the keyboard.
void watch_foreground(const AppHandle& app) {
  while (app->shell.has_window("buzzbar")) {
    const unsigned long bar = app->shell.native_window("buzzbar").value_or(0);
    // Buzz's own windows are passed over, so the last other window stays noted while the bar has
    // the keyboard.
    if (auto seen = foreground_window(bar); seen && seen->window != 0 && !seen->ours) last_other.exchange(seen->window);
    std::this_thread::sleep_for(watch_every);
  }
}

void hook_main_window(const AppHandle& app) {
  if (main_hooked.load() || !app->shell.has_window("main")) return;
  // A weak pointer, so that the handler does not itself keep the application alive.
  std::weak_ptr<Application> weak = app;
  if (app->shell.when_destroyed("main", [weak] {
        if (auto a = weak.lock()) close_buzz_with_main(a);
      }))
    main_hooked = true;
}

// A thread of the windows' own, counted in `count` while it runs.
void start_counted(int Passes::*count, std::function<void()> work) {
  {
    // Counted before the thread exists, so a wait that begins right after this call already sees
    // it.
    std::lock_guard hold(passes().lock);
    ++(passes().*count);
  }
  std::thread([count, work = std::move(work)] {
    work();
    std::lock_guard hold(passes().lock);
    --(passes().*count);
    passes().ended.notify_all();
  }).detach();
}

Result<json::value> drag_bar(const AppHandle& app, const std::string& label, double dx, bool end) {
  const ScreenRect rect = buzz_screen_rect(app);
  auto frame = app->shell.window_frame(label);
  if (!frame) return fail(std::move(frame.error()));
  std::int32_t start = 0;
  {
    HeldBar held;
    // The first call of a drag notes where the bar stood, and dx is the whole way from there, not
    // from the last call. From 700 at scale 2, dx 20 and then 50 give 740 and then 800.
    if (!held.record.drag_start) held.record.drag_start = frame->x;
    start = *held.record.drag_start;
  }
  const std::int32_t x = drag_x(start, dx, frame->scale, rect, frame->width);
  (void)app->shell.move_window(label, x, frame->y);
  if (end) {
    {
      // Cleared before saving, so a failed save still ends the drag and the next one starts from
      // the bar's new place.
      HeldBar held;
      held.record.drag_start.reset();
    }
    const double fraction = drag_fraction(x, frame->width, rect);
    auto state = app->state<App>();
    if (!state || !state->store) return fail("Could not save: no data folder");
    auto saved = change_section(*state->store, "settings", [fraction](json::object& settings) {
      settings["buzzbar"] = json::object{{"x", fraction}};
      return true;
    });
    if (!saved) return fail(std::move(saved.error()));
  }
  return json::value(json::object{{"x", x}, {"y", frame->y}});
}

Result<json::value> send_from_bar(const std::string& text) {
  std::string pane;
  std::shared_ptr<Application> app;
  {
    HeldBar held;
    if (!held.record.bar_pane) return fail("Buzz is not running");
    pane = *held.record.bar_pane;
    held.record.asked_pane = pane;
    held.record.paused = false;
    app = held.app();
  }
  json::value answer = screen::screen_command(pane, text);
  auto* result = answer.if_object();
  const auto* matched = result ? result->if_contains("matched") : nullptr;
  // A missing or non-boolean "matched" counts as no match, so the text still reaches the chat.
  if (!(matched && matched->is_bool() && matched->get_bool()) && app) forward_to_chat(pane, text);
  // `result` points into `answer`, so the sign is added to the very value returned below.
  if (auto sign = instant_sign(answer); sign && result) (*result)["sign"] = *sign;
  return answer;
}

}  // namespace

std::mutex& window_sync_lock() {
  static std::mutex lock;
  return lock;
}

double saved_bar_fraction(const std::optional<json::value>& saved) {
  const auto* object = saved ? saved->if_object() : nullptr;
  const auto* x = object ? object->if_contains("x") : nullptr;
  if (!x || !x->is_number()) return 0.5;
  const double f = x->to_number<double>();
  return std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.5;
}

// The fraction places the bar's centre, and the edges then limit it. On a 1920 wide screen at
// scale 1 the bar is 520 wide: 0.5 gives x = 960 - 260 = 700, while 1.0 gives 1660, held back to
// 1400.
BarPlace bar_place(const ScreenRect& rect, double scale, double fraction) {
  const std::int64_t width = saturate(520 * scale);
  const std::int64_t left = rect.x, wide = std::max(0, rect.width);
  const std::int64_t wanted = left + static_cast<std::int64_t>(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(wide)) - width / 2;
  // On a screen narrower than the bar this is the left edge, so the bar starts there and runs over
  // on the right.
  const std::int64_t right = std::max(left, left + wide - width);
  const std::int64_t x = wanted < left ? left : std::min(wanted, right);
  return BarPlace{saturate(static_cast<double>(x)), saturate(rect.y + std::trunc(6 * scale)),
                  static_cast<std::int32_t>(width)};
}

ScreenRect buzz_screen_rect(const AppHandle& app) {
  {
    HeldBar held;
    if (held.record.rect) return *held.record.rect;
  }
  ScreenRect found = fallback_rect;
  if (auto monitor = app->shell.monitor_of("main"); monitor && monitor->width > 0 && monitor->height > 0)
    found = ScreenRect{monitor->x, monitor->y, monitor->width, monitor->height};
  // The bar was not held while the monitor was looked up, so another thread may have stored a
  // rectangle by now; the first one stored stays and both callers get it.
  HeldBar held;
  if (!held.record.rect) held.record.rect = found;
  return *held.record.rect;
}

void place_buzz_windows(const AppHandle& app) {
  const ScreenRect rect = buzz_screen_rect(app);
  Shell& shell = app->shell;
  if (shell.has_window("buzzbar")) {
    auto frame = shell.window_frame("buzzbar");
    // The bar's scale comes from its own frame, so the window must exist before it can be placed;
    // an unknown scale counts as 1.
    const double scale = frame && frame->scale > 0 ? frame->scale : 1.0;
    std::optional<json::value> saved;
    if (auto state = app->state<App>(); state && state->store) saved = setting_value(*state->store, "buzzbar");
    const BarPlace at = bar_place(rect, scale, saved_bar_fraction(saved));
    (void)shell.move_window("buzzbar", at.x, at.y);
  }
  // Covers the screen but for its last row of pixels: a height of 1080 gives 1079.
  if (shell.has_window("buzzbubble")) {
    (void)shell.move_window("buzzbubble", rect.x, rect.y);
    (void)shell.resize_window("buzzbubble", rect.width, std::max(0, rect.height - 1));
  }
}

void destroy_windows(const AppHandle& app, std::initializer_list<std::string_view> labels) {
  for (auto label : labels)
    if (app->shell.has_window(label)) app->shell.window_op(label, WindowOp::Destroy);
}

void sync_buzz_windows(const AppHandle& app) {
  std::lock_guard windows(window_sync_lock());
  const bool captions = app->talk_back && voice::talk_or_captions_on(*app->talk_back);
  bool bar_wanted = false, bubble_wanted = false;
  {
    HeldBar held;
    bar_wanted = held.record.bar_pane.has_value();
    // Captions alone keep the bubble window up without the bar, as long as some screen pane is
    // listed.
    bubble_wanted = bar_wanted || (captions && !held.record.screen_panes.empty());
  }
  for (const auto& w : buzz_window_table) {
    const bool wanted = w.bar ? bar_wanted : bubble_wanted;
    const bool there = app->shell.has_window(w.label);
    if (there == wanted) continue;
    if (there) {
      destroy_windows(app, {w.label});
      // A window still going away would look present to the next pass, which would then not open a
      // new one.
      wait_until_gone(app, w.label);
      continue;
    }
    // A shell that makes no windows at all is no failure to tell of.
    if (!app->shell.makes_windows()) continue;
    if (auto opened = open_buzz_window(app, w); !opened) {
      std::fprintf(stderr, "Buzz's %.*s window did not open: %s\n", static_cast<int>(w.label.size()), w.label.data(),
                   opened.error().c_str());
      // Removes whatever a failed opening left behind, so a later pass finds the window missing
      // and tries again.
      destroy_windows(app, {w.label});
      continue;
    }
    if (!w.bar) (void)app->shell.ignore_mouse(w.label);
    // Placed before it is shown, so it does not first appear somewhere else.
    place_buzz_windows(app);
    if (!app->hidden) {
      app->shell.show_without_focus(w.label);
      // The watcher holds the application until the bar window is gone, which is what ends its
      // loop.
      if (w.bar) start_counted(&Passes::watching, [app] { watch_foreground(app); });
    }
    hook_main_window(app);
  }
  HeldBar held;
  // Taken from the window itself, not from what was wanted, so a bar that failed to open is not
  // reported as up.
  held.record.up = app->shell.has_window("buzzbar");
  send_buzzbar(held);
}

bool own_pages_only(std::string_view address) { return config::is_own_page(address); }

// Takes no window_sync_lock and does not wait, as a running pass may hold that lock for seconds.
void close_buzz_with_main(const AppHandle& app) { destroy_windows(app, {"buzzbar", "buzzbubble"}); }

unsigned long last_other_foreground() { return last_other.load(); }

void start_bar_thread() {
  passes_wanted.fetch_add(1);
  auto app = bar_app();
  if (!app || !app->shell.makes_windows()) return;
  start_counted(&Passes::running, [app] { sync_buzz_windows(app); });
}

std::uint64_t bar_passes_wanted() { return passes_wanted.load(); }

void reposition_buzz_windows() {
  auto app = bar_app();
  if (!app) return;
  std::lock_guard windows(window_sync_lock());
  place_buzz_windows(app);
}

// Watchers end only once the bar window is gone, so waiting for them while a shown bar stays up
// does not return.
void wait_for_bar_passes(bool watchers_too) {
  std::unique_lock hold(passes().lock);
  passes().ended.wait(hold, [watchers_too] { return passes().running == 0 && (!watchers_too || passes().watching == 0); });
}

// A NaN move leaves the start as it is. From 700, dx 100.4 at scale 1.5 is 150.6, rounded to 151,
// which gives 851 if the screen's edges allow it.
std::int32_t drag_x(std::int32_t start, double dx, double scale, const ScreenRect& rect, std::int32_t width) {
  const double moved = dx * scale;
  std::int64_t x = start;
  if (!std::isnan(moved)) x += saturate(std::round(moved));
  x = std::clamp<std::int64_t>(x, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  const std::int64_t left = rect.x;
  const std::int64_t right = std::max(left, left + std::int64_t{rect.width} - width);
  return static_cast<std::int32_t>(std::clamp(x, left, right));
}

// The reverse of bar_place: x 700 with width 520 on a 1920 wide screen has its centre at 960, so
// 0.5. Rounding to thousandths can shift the restored bar by a pixel or so on such a screen.
double drag_fraction(std::int32_t x, std::int32_t width, const ScreenRect& rect) {
  const std::int64_t half = width / 2;  // halved in whole pixels
  const auto centre = static_cast<double>(half + x - rect.x);
  const double f = std::clamp(centre / std::max(rect.width, 1), 0.0, 1.0);
  return std::round(f * 1000) / 1000;
}

// Each box is x, y, width, height. One malformed box, or more than 1000 boxes, gives an empty
// list, whereas a box without area is just left out. [10.4, 20, 5.2, 8] spans 10 to 16, so it
// becomes 6 wide and 8 high at 10, 20.
std::vector<DesktopRect> read_bubble_boxes(const json::array& boxes) {
  std::vector<DesktopRect> out;
  if (boxes.size() > most_boxes) return out;
  for (const auto& box : boxes) {
    const auto* four = box.if_array();
    if (!four || four->size() != 4) return {};
    double v[4];
    for (std::size_t i = 0; i < 4; ++i) {
      if (!(*four)[i].is_number()) return {};
      v[i] = (*four)[i].to_number<double>();
      if (!std::isfinite(v[i])) return {};
    }
    // Out to whole pixels, so that a box never cuts into what the page draws.
    const double left = std::clamp(std::floor(v[0]), 0.0, box_limit);
    const double top = std::clamp(std::floor(v[1]), 0.0, box_limit);
    const double right = std::clamp(std::ceil(v[0] + v[2]), 0.0, box_limit);
    const double bottom = std::clamp(std::ceil(v[1] + v[3]), 0.0, box_limit);
    // The given size is checked too, since rounding outwards would make a box of width 0 at 10.4
    // one pixel wide.
    if (v[2] <= 0 || v[3] <= 0 || right <= left || bottom <= top) continue;
    out.push_back(DesktopRect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                              static_cast<int>(bottom - top)});
  }
  return out;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task keeps the Context
asio::awaitable<Result<json::value>> buzzbar_drag(Context& ctx) {
  const AppHandle& app = ctx.app();
  const std::string& label = ctx.window();
  const double dx = ctx.number("dx");
  const bool end = ctx.flag("end");
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto work = [app, label, dx, end] { return drag_bar(app, label, dx, end); };
  // The lambda has its own copies of the label and numbers, so the work does not read the Context
  // from another thread.
  co_return co_await engines::off_the_workers(&app->runtime, std::move(work));
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task keeps the Context
asio::awaitable<Result<json::value>> buzzbar_send(Context& ctx) {
  const std::string& text = ctx.text("text");
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto work = [text] { return send_from_bar(text); };
  co_return co_await engines::off_the_workers(&ctx.app()->runtime, std::move(work));
}

Result<json::value> buzzbar_test(Context&) { return fail("Only in a test run"); }

Result<json::value> buzzbar_refocus(Context& ctx) {
  const AppHandle& app = ctx.app();
  if (app->hidden) return json::value(nullptr);
  auto mine = app->shell.native_window(ctx.window());
  const unsigned long other = last_other_foreground();
  if (!mine || other == 0) return json::value(nullptr);
  // Hands the keyboard back only while the calling window still has it, so a window the user has
  // since turned to keeps it.
  if (auto now = foreground_window(*mine); now && now->window == *mine) activate_window(other);
  return json::value(nullptr);
}

// A malformed list is not answered with a failure: the shell is then given an empty list of boxes.
Result<json::value> bubble_boxes(Context& ctx) {
  // The bar reports its own shape the same way: the bar and its pill.
  if (ctx.window() != "buzzbubble" && ctx.window() != "buzzbar") return fail("Only the bubble window can do that");
  (void)ctx.app()->shell.set_window_boxes(ctx.window(), read_bubble_boxes(ctx.json_list("boxes")));
  return json::value(nullptr);
}

}  // namespace corvella::buzz
