// The commands by which the main page steers a pane's browser.
#include <optional>

#include "browser/address.h"
#include "browser/browser.h"
#include "core/application.h"

namespace corvella::browser {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> browser_go(Context& ctx) {
  // The address passes normalize_address, then the pane's rules, then the opening of the view. A
  // failure at one step goes back as the command's error, and the later steps are not reached.
  auto browser = ctx.state<Browser>();
  std::string pane = ctx.text("pane");
  auto address = normalize_address(ctx.text("url"));
  if (!address) co_return fail(address.error());
  // The rules read the pane's list, and a typed host that needs the user is let in at once.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto verdict = co_await ctx.app()->runtime.run_blocking([&] {
    auto v = check_agent_address(*browser, pane, *address);
    if (auto* ask = std::get_if<Ask>(&v)) allow_host(*browser, pane, ask->host);
    return v;
  });
  // Only Refused ends the command. An Ask is still in the verdict here, but its host has just been
  // allowed, so it goes on like an accepted address.
  if (auto* refused = std::get_if<Refused>(&verdict)) co_return fail(refused->why);
  auto record = pane_entry(*browser, pane);
  {
    std::lock_guard hold(record->blocked_lock);
    // The remembered refusal is dropped before the view opens, so it stays dropped even when the
    // opening fails.
    record->blocked.reset();
  }
  auto opened = co_await open_pane_window(*browser, pane, address->text);
  if (!opened) co_return fail(opened.error());
  co_return json::value(address->text);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> browser_nav(Context& ctx) {
  auto browser = ctx.state<Browser>();
  auto label = pane_window(*browser, ctx.text("pane"));
  if (!label) co_return fail("Nothing is open");
  const std::string& what = ctx.text("what");
  // Any word other than "back" and "forward" means a reload.
  PaneOp op = what == "back" ? PaneOp::Back : what == "forward" ? PaneOp::Forward : PaneOp::Reload;
  auto got = make_one_shot<Result<>>();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  ctx.app()->shell.step_pane_view(*label, op, [got](Result<> done) { got->set(std::move(done)); });
  // The shell answers through a callback, so the coroutine waits on a one-shot. The outer result
  // is empty when five seconds pass without an answer; the inner one holds the step's own success
  // or failure.
  auto stepped = co_await OneShot<Result<>>::wait(got, std::chrono::seconds(5));
  if (!stepped) co_return fail("The page did not answer");
  if (!*stepped) co_return fail(stepped->error());
  co_return json::value(nullptr);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> browser_close(Context& ctx) {
  close_pane_browser(*ctx.state<Browser>(), ctx.text("pane"));
  co_return json::value(nullptr);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> browser_state(Context& ctx) {
  auto browser = ctx.state<Browser>();
  std::shared_ptr<BrowserPane> record;
  {
    std::lock_guard hold(browser->panes_lock);
    auto it = browser->panes.find(ctx.text("pane"));
    // A pane without a record yields {}, and asking does not create one, as pane_entry would.
    if (it == browser->panes.end()) co_return json::value(json::object());
    // The shared pointer keeps the record alive after the panes lock is let go, even if the pane
    // is closed meanwhile.
    record = it->second;
  }
  std::optional<std::string> label;
  {
    // The label is copied out because the wait below suspends the coroutine, and a std::mutex must
    // not be held across that: the coroutine may resume on another thread.
    std::lock_guard hold(record->window_lock);
    label = record->window;
  }
  json::value url = nullptr;
  if (label) {
    auto got = make_one_shot<std::optional<std::string>>();
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    ctx.app()->shell.pane_view_address(*label, [got](std::optional<std::string> at) { got->set(std::move(at)); });
    auto answer = co_await OneShot<std::optional<std::string>>::wait(got, std::chrono::seconds(5));
    // The url stays null when the pane has no view, when no answer comes within five seconds, and
    // when the answer carries no address.
    if (answer && *answer) url = json::string(**answer);
  }
  bool dev = false;
  {
    std::lock_guard hold(record->dev_lock);
    dev = record->dev && !cancelled(record->dev);
  }
  std::string out;
  {
    std::lock_guard hold(record->output_lock);
    out = record->output;
  }
  co_return json::value(json::object{{"url", url}, {"dev", dev}, {"out", out}});
}

// Other values than objects and arrays are refused by the argument's kind, in its own words.
Result<> check_rect(const json::value& rect) {
  if (rect.is_object()) return fail("invalid type: map, expected an array of four numbers");
  if (!rect.is_array()) return {};
  const auto& items = rect.get_array();
  if (items.size() != 4) return fail("invalid length " + std::to_string(items.size()) + ", expected an array of four numbers");
  for (const auto& v : items)
    if (!v.is_number()) return fail("expected an array of four numbers");
  return {};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> browser_place(Context& ctx) {
  auto browser = ctx.state<Browser>();
  const auto& pane = ctx.optional_text("pane");
  const json::value* rect = ctx.optional_record("rect");
  std::optional<Placement> wanted;
  if (pane && rect && rect->is_array()) {
    // Reads r[0] to r[3] with no check of its own, so it relies on the array having the shape that
    // check_rect accepts.
    const auto& r = rect->get_array();
    wanted = Placement{*pane, r[0].to_number<double>(), r[1].to_number<double>(), r[2].to_number<double>(),
                       r[3].to_number<double>()};
  }
  {
    std::lock_guard hold(browser->placement_lock);
    // Without a pane or a rect array this stores an empty placement, so no pane is wanted and
    // place_all hides them all.
    browser->placement = std::move(wanted);
  }
  place_all(*browser);
  co_return json::value(nullptr);
}

}  // namespace corvella::browser
