// The panes' records, their web views with the handlers those views answer through, and their
// placement over the main window's page.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "browser/address.h"
#include "browser/browser.h"
#include "core/application.h"

namespace corvella::browser {

// Returns at once if the record exists, so console.error is not wrapped twice. The newest 20
// entries stay, because the oldest is dropped when a 21st arrives, and the former console.error is
// still called after recording. The error listener uses the capture phase: a failed load of an
// image or script does not bubble up to the window and would go unheard otherwise.
const char* const error_capture_script =
    "(()=>{if(window.__corvellaErrors)return;const L=window.__corvellaErrors=[];const add=m=>{L.push(String(m)."
    "slice(0,300));if(L.length>20)L.shift()};const ce=console.error;console.error=function(...a){try{add(a.map("
    "x=>x&&x.stack||String(x)).join(' '))}catch{}return ce.apply(this,a)};addEventListener('error',e=>add((e."
    "message||'A file did not load: '+(e.target&&(e.target.src||e.target.href)||''))+(e.filename?' at '+e."
    "filename+':'+e.lineno:'')),true);addEventListener('unhandledrejection',e=>add('Unhandled: '+(e.reason&&e."
    "reason.message||e.reason)))})()";

namespace {

// Being set is enough: an empty value or 0 hides the views too.
bool hidden_env() { return std::getenv("CORVELLA_HIDDEN") != nullptr; }

// Rounded half away from zero and kept within [low, high]; not-a-number gives 0.
int rounded(double v, double low, double high) {
  if (std::isnan(v)) return 0;
  // Clamping comes before the cast because casting a double that int cannot hold is undefined.
  // 10.5 gives 11, and 3e9 with int_high as the limit gives 2147483647.
  return static_cast<int>(std::clamp(std::round(v), low, high));
}

constexpr double int_low = std::numeric_limits<int>::min(), int_high = std::numeric_limits<int>::max();

// Called for the start and the end of a load, but loads goes up only at the end. The record is
// updated before the event goes out.
void on_pane_page_load(const std::weak_ptr<Browser>& weak, const std::string& pane, const std::string& address,
                       bool finished) {
  auto browser = weak.lock();
  if (!browser) return;
  auto record = pane_entry(*browser, pane);
  record->loading.exchange(!finished);
  if (finished) record->loads.fetch_add(1);
  emit_browser(*browser, {{"pane", pane}, {"url", address}, {"loading", !finished}});
}

// The result decides whether the view may go there. A Browser that is gone or an address that
// cannot be read refuses without reaching check_pane_navigation.
bool on_pane_navigation(const std::weak_ptr<Browser>& weak, const std::string& pane, const std::string& address) {
  auto browser = weak.lock();
  if (!browser) return false;
  auto parsed = read_address(address);
  return parsed && check_pane_navigation(*browser, pane, *parsed);
}

// No window is ever made; an address the pane may go to loads in the pane's own view.
void on_pane_new_window(const std::weak_ptr<Browser>& weak, const std::string& pane, const std::string& address) {
  auto browser = weak.lock();
  if (!browser) return;
  auto label = pane_window(*browser, pane);
  auto parsed = read_address(address);
  if (!label || !parsed || !check_pane_navigation(*browser, pane, *parsed)) return;
  // Loads the parsed text and not the raw address, so what loads comes from the same value that
  // was checked.
  if (auto app = browser->app.lock()) (void)app->shell.load_pane_view(*label, parsed->text);
}

int on_pane_resource_request() { return 403; }
bool on_pane_download() { return false; }

void on_main_window_event(const std::weak_ptr<Browser>& weak, bool destroyed) {
  auto browser = weak.lock();
  if (!browser) return;
  if (!destroyed) return place_all(*browser);
  // The ids are copied first because close_pane_browser takes panes_lock itself and erases from
  // the map, which would break a loop running over it.
  std::vector<std::string> ids;
  {
    std::lock_guard hold(browser->panes_lock);
    for (const auto& [id, record] : browser->panes) ids.push_back(id);
  }
  for (const auto& id : ids) close_pane_browser(*browser, id);
}

}  // namespace

// Finds or makes the record within one hold of the lock, so two callers cannot make two records
// for one pane. The shared pointer keeps the record usable after close_pane_browser has taken it
// out of the map.
std::shared_ptr<BrowserPane> pane_entry(Browser& browser, std::string_view pane) {
  std::lock_guard hold(browser.panes_lock);
  auto it = browser.panes.find(pane);
  if (it == browser.panes.end()) it = browser.panes.emplace(std::string(pane), std::make_shared<BrowserPane>()).first;
  return it->second;
}

// Makes no record, unlike pane_entry. An empty result means either that there is no record or that
// it has no open view. window_lock is taken while panes_lock is held: code that needs both must
// keep this order, or two threads can block each other.
std::optional<std::string> pane_window(Browser& browser, std::string_view pane) {
  std::lock_guard hold(browser.panes_lock);
  auto it = browser.panes.find(pane);
  if (it == browser.panes.end()) return std::nullopt;
  std::lock_guard window(it->second->window_lock);
  return it->second->window;
}

std::string pane_label(std::string_view pane) {
  std::string label = "browser-";
  std::size_t kept = 0;
  for (char c : pane) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) continue;
    // Only kept characters count toward the 60, so "a b/c" gives browser-abc.
    if (++kept > 60) break;
    label += c;
  }
  return label;
}

void emit_browser(Browser& browser, const json::object& payload) {
  if (auto app = browser.app.lock()) app->shell.emit("browser", payload, std::string_view("main"));
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): every caller holds the state throughout
asio::awaitable<Result<std::string>> open_pane_window(Browser& browser, std::string pane, std::string address) {
  auto record = pane_entry(browser, pane);
  auto app = browser.app.lock();
  {
    // The scope releases the lock before the co_await further down, since a coroutine may resume
    // on another thread than the one that locked.
    std::unique_lock hold(record->window_lock);
    // A pane that has a view keeps it: the new address is loaded there and the label stays the
    // same.
    if (record->window) {
      if (!app) co_return fail("Corvella's window is not open");
      if (auto loaded = app->shell.load_pane_view(*record->window, address); !loaded) co_return fail(loaded.error());
      co_return *record->window;
    }
  }
  if (!app || !app->shell.has_window("main")) co_return fail("Corvella's window is not open");
  std::weak_ptr<Browser> weak = browser.self;
  // exchange returns the former value, so the watcher is set once per Browser however many panes
  // open.
  if (!browser.main_watched.exchange(true))
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    app->shell.watch_main_window([weak](bool destroyed) { on_main_window_event(weak, destroyed); });

  PaneView view;
  view.label = pane_label(pane);
  view.address = address;
  view.init_script = error_capture_script;
  view.data_folder = browser.folder;
  view.hidden = hidden_env();
  // NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): lambdas, not coroutines
  view.load = [weak, pane](const std::string& at, bool finished) { on_pane_page_load(weak, pane, at, finished); };
  // The handlers outlive this coroutine, so they carry copies. The weak pointer keeps a view from
  // holding the Browser alive.
  view.navigation = [weak, pane](const std::string& at) { return on_pane_navigation(weak, pane, at); };
  view.new_window = [weak, pane](const std::string& at) { on_pane_new_window(weak, pane, at); };
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  view.download = on_pane_download;
  view.own_page_status = on_pane_resource_request;

  std::error_code ec;
  std::filesystem::create_directories(browser.folder, ec);
  if (ec) co_return fail("The browser did not open: " + ec.message());
  auto made = make_one_shot<Result<>>();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  app->shell.open_pane_view(view, [made](Result<> outcome) { made->set(std::move(outcome)); });
  auto outcome = co_await OneShot<Result<>>::wait(made);
  if (!outcome) co_return fail("The browser did not open: it did not answer");
  if (!*outcome) co_return fail("The browser did not open: " + outcome->error());
  {
    // Stored only after the view has opened, so a failed open leaves the pane without a window and
    // a later call tries afresh. place_all has to come after this, because it skips panes without
    // a label.
    std::lock_guard hold(record->window_lock);
    record->window = view.label;
  }
  place_all(browser);
  co_return view.label;
}

// Shows at most one view, that of the pane the placement names, and hides the others. The
// placement and the records are copied under their locks first, so none of these locks is held
// during calls to the shell.
void place_all(Browser& browser) {
  auto app = browser.app.lock();
  if (!app) return;
  std::optional<Placement> wanted;
  {
    std::lock_guard hold(browser.placement_lock);
    wanted = browser.placement;
  }
  const bool main = app->shell.has_window("main");
  std::vector<std::pair<std::string, std::shared_ptr<BrowserPane>>> records;
  {
    std::lock_guard hold(browser.panes_lock);
    records.assign(browser.panes.begin(), browser.panes.end());
  }
  const bool hidden = hidden_env();
  for (const auto& [pane, record] : records) {
    std::optional<std::string> label;
    {
      std::lock_guard hold(record->window_lock);
      label = record->window;
    }
    if (!label) continue;
    // Not-a-number is not greater than 20 either.
    if (!wanted || !main || wanted->pane != pane || !(wanted->width > 20) || !(wanted->height > 20)) {
      app->shell.pane_view_op(*label, PaneOp::Hide);
      continue;
    }
    // Placed before it is shown, so it does not appear at its old position. A width of 300.5
    // becomes 301. In hidden mode the view is placed but not shown.
    app->shell.place_pane_view(*label, rounded(wanted->x, int_low, int_high), rounded(wanted->y, int_low, int_high),
                               rounded(wanted->width, 0, int_high), rounded(wanted->height, 0, int_high));
    if (!hidden) app->shell.pane_view_op(*label, PaneOp::Show);
  }
}

// The record leaves the map first, so a second call finds nothing and returns. The token and label
// are swapped out under their locks, and cancelling and destroying wait until those are released.
void close_pane_browser(Browser& browser, std::string_view pane) {
  std::shared_ptr<BrowserPane> record;
  {
    std::lock_guard hold(browser.panes_lock);
    auto it = browser.panes.find(pane);
    if (it == browser.panes.end()) return;
    record = it->second;
    browser.panes.erase(it);
  }
  StopToken token;
  std::optional<std::string> label;
  {
    std::lock_guard dev(record->dev_lock);
    token = std::exchange(record->dev, nullptr);
    std::lock_guard window(record->window_lock);
    label = std::exchange(record->window, std::nullopt);
  }
  cancel(token);
  if (label)
    if (auto app = browser.app.lock()) app->shell.pane_view_op(*label, PaneOp::Destroy);
}

namespace {

// Keeps the shared pointer in its own frame, so the reference it passes on stays valid until
// open_pane_window ends. The outcome is dropped.
asio::awaitable<void> open_shown(std::shared_ptr<Browser> browser, std::string pane, std::string address) {
  (void)co_await open_pane_window(*browser, std::move(pane), std::move(address));
}

}  // namespace

void show_dev_server(Browser& browser, const std::string& pane, std::string_view text, std::atomic<bool>& shown) {
  // Only the first call gets past this, even when several threads call at once.
  if (shown.exchange(true)) return;
  auto address = normalize_address(text);
  if (!address || !is_local_host(address->url.host)) return;
  emit_browser(browser, {{"pane", pane}, {"open", true}, {"dev", {{"state", "running"}, {"url", address->text}}}});
  // This function has just a reference, so it takes a shared pointer for the detached coroutine,
  // which may run on after the return.
  auto held = browser.self.lock();
  auto app = browser.app.lock();
  if (held && app) asio::co_spawn(app->runtime.io(), open_shown(held, pane, address->text), asio::detached);
}

}  // namespace corvella::browser
