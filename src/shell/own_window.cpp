/*
 * Opens a chat in its own window and keeps the main window told which chat keys are out. A request
 * first looks for a window that already holds the key; otherwise it opens one, waits for the
 * shell's answer, records the key under the new label and sends the list. When a window is
 * destroyed, a delayed thread drops its entry and sends the list again. The map of held keys is
 * read and changed under held_lock, which is let go before a shell call or a co_await.
 */
#include "shell/own_window.h"

#include <algorithm>
#include <thread>

#include "core/app_state.h"
#include "core/commands.h"
#include "shell/own_windows.h"
#include "store/store.h"
#include "store/store.h"
#include "util/oneshot.h"

namespace corvella::own_window {

// Takes held_lock itself, and std::mutex is not recursive, so a caller must not hold it already.
std::set<std::string> held_keys(Windows& wins) {
  std::lock_guard hold(wins.held_lock);
  std::set<std::string> keys;
  for (const auto& [label, list] : wins.held) keys.insert(list.begin(), list.end());
  return keys;
}

void emit_away(Application& app) {
  auto wins = app.state<Windows>();
  if (!wins) return;
  json::array keys;
  for (const auto& key : held_keys(*wins)) keys.emplace_back(key);  // a std::set is sorted by bytes already
  app.shell.emit("away", keys, std::string_view("main"));
}

namespace {

// 0.7 s after an own window is gone the main window learns that its chats are back.
void forget_window(const AppHandle& app, std::string label) {
  // The thread's own copy of app keeps the Application alive through the sleep.
  std::thread([app, label = std::move(label)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    if (auto wins = app->state<Windows>()) {
      std::lock_guard hold(wins->held_lock);
      // Does nothing when chat_window has already dropped this label.
      wins->held.erase(label);
    }
    emit_away(*app);
  }).detach();
}

std::string window_title(std::string_view title) {
  // The first 80 characters, counted as code points.
  std::size_t end = 0, chars = 0;
  while (end < title.size() && chars < 80) {
    // Steps over a lead byte, then its continuation bytes, so the cut never splits a character:
    // 100 times "é" (2 bytes each) ends at byte 160.
    ++end;
    while (end < title.size() && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  std::string_view cut = title.substr(0, end);
  // True for an empty title too, since all_of holds for an empty range.
  bool blank = std::all_of(cut.begin(), cut.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  return blank ? "Corvella" : std::string(cut) + " - Corvella";
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> chat_window(Context& ctx) {
  const AppHandle& app = ctx.app();
  std::string key(ctx.text("key"));
  std::string title(ctx.text("title"));
  const json::value& open = ctx.json("open");
  if (key.empty() || key.size() > 300) co_return fail("No chat to open");
  auto wins = app->state<Windows>();

  // A copy of the label, since it is used after the lock is released.
  std::optional<std::string> holder;
  {
    std::lock_guard hold(wins->held_lock);
    for (const auto& [label, keys] : wins->held)
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) holder = label;
  }
  if (holder) {
    if (app->shell.has_window(*holder)) {
      if (!app->hidden) {
        app->shell.window_op(*holder, WindowOp::Unminimize);
        app->shell.window_op(*holder, WindowOp::Show);
        app->shell.window_op(*holder, WindowOp::Focus);
      }
      co_return json::value(*holder);
    }
    // The window is gone but its delayed cleanup has not run yet; dropping the entry here keeps
    // the key from being held under two labels.
    std::lock_guard hold(wins->held_lock);
    wins->held.erase(*holder);
  }

  // The "chat-" prefix must fit the "chat-*" pattern in permissions.cpp, or the window loses its
  // event and drag operations.
  std::string label = "chat-" + std::to_string(++wins->opened);
  json::object start{{"key", key}, {"title", title}, {"open", open}};
  PageWindow page;
  page.label = label;
  page.page = "index.html";
  page.title = window_title(title);
  page.width = 760;
  page.height = 840;
  page.min_width = 420;
  page.min_height = 400;
  page.hidden = app->hidden;
  page.init_script = "window.__ALONE = " + to_json(start) + ";";
  page.data_folder = app->state<App>()->store->folder / "webview";
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  page.on_destroyed = [weak = std::weak_ptr<Application>(app), label] {
    if (auto app = weak.lock()) forget_window(app, label);
  };
  // The window is made on the event-loop thread; this task waits for it without holding a worker.
  auto made = make_one_shot<Result<>>();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  app->shell.open_page_window(page, [made](Result<> outcome) { made->set(std::move(outcome)); });
  auto outcome = co_await OneShot<Result<>>::wait(made);
  // Two layers: an empty outcome means no answer came, while an error inside it is the shell's own
  // refusal.
  if (!outcome) co_return fail("The window could not open: it did not answer");
  if (!*outcome) co_return fail("The window could not open: " + outcome->error());
  {
    std::lock_guard hold(wins->held_lock);
    // Recorded only after the window opened, so a failed opening leaves no key held.
    wins->held[label] = {key};
  }
  emit_away(*app);
  co_return json::value(label);
}

Result<json::value> away(Context& ctx) {
  json::array keys;
  for (const auto& key : held_keys(*ctx.state<Windows>())) keys.emplace_back(key);
  return json::value(std::move(keys));
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> keep_layout(Context& ctx) {
  const json::value& layout = ctx.json("layout");
  // The limit is on the serialized bytes: 20000 still passes, 20001 is refused.
  if (ctx.window() != "main" || !layout.is_object() || to_json(layout).size() > 20000)
    co_return fail("That arrangement cannot be kept");
  auto app = ctx.state<App>();
  // The closure borrows app and layout from this frame, so the write must be awaited before the
  // coroutine returns.
  auto written = co_await ctx.app()->runtime.run_blocking([&] {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    return change_section(*app->store, "settings", [&](json::object& settings) {
      settings["layout"] = layout;
      return true;
    });
  });
  if (!written) co_return fail(written.error());
  co_return json::value(nullptr);
}

}  // namespace corvella::own_window
