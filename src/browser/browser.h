#pragma once
// The browser panes: each chat pane may have a web view of its own, laid over the Browser panel of the
// main page, which the user and the pane's agent share. Its pages live in a profile of their own (the
// data folder's "browser"), never reach our commands, and go only where the address rules and the pane's
// list of allowed sites let them.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.h"
#include "store/store.h"
#include "tools/tool_state.h"
#include "util/oneshot.h"
#include "util/stop.h"

namespace corvella {
struct Application;
}

namespace corvella::browser {

// One dev-server run's stop: copies share the signal, and cancelling one cancels it for every holder.
using StopToken = StopRef;
inline bool cancelled(const StopToken& token) { return token && token->signalled(); }
inline void cancel(const StopToken& token) {
  if (token) token->signal();
}

// One pane's browser. Each field has its own lock or is atomic; where two are taken, the dev-token lock
// comes before the window lock.
struct BrowserPane {
  std::mutex blocked_lock;
  std::optional<std::string> blocked;  // the last address refused for needing the user
  std::mutex output_lock;
  std::string output;  // the dev server's output
  std::mutex dev_lock;
  StopToken dev;
  std::mutex window_lock;
  std::optional<std::string> window;  // the label of the pane's web view
  std::atomic<std::uint64_t> loads{0};  // finished page loads
  std::atomic<bool> loading{false};
};

// Where the main page wants a pane's browser: a rectangle of the main view in logical pixels.
struct Placement {
  std::string pane;
  double x = 0, y = 0, width = 0, height = 0;
};

struct Browser {
  std::weak_ptr<Application> app;
  std::filesystem::path folder;  // "browser" in the data folder, made when a pane first needs it
  std::shared_ptr<hub::ToolState> tools;
  StoreHandle store;
  std::weak_ptr<Browser> self;

  // The panes lock comes before any lock of a record.
  std::mutex panes_lock;
  std::map<std::string, std::shared_ptr<BrowserPane>, std::less<>> panes;
  std::mutex placement_lock;
  std::optional<Placement> placement;
  std::atomic<bool> main_watched{false};
  // The hosts added in this run, pane by pane: they count as listed even when saving them failed.
  std::mutex added_lock;
  std::map<std::string, std::vector<std::string>, std::less<>> added;
  std::atomic<std::uint64_t> steps{0};  // numbers the agents' browse steps, across all panes
};

// A one-shot hand-over of an answer that arrives on the main thread: the first answer goes to the
// waiting side, later ones are dropped.
template <class T>
struct AnswerSlot {
  std::mutex lock;
  OneShotRef<T> sender;
};

template <class T>
void answer_once(AnswerSlot<T>& slot, T answer) {
  std::lock_guard hold(slot.lock);
  if (auto sender = std::exchange(slot.sender, nullptr)) sender->set(std::move(answer));
}

// The pane's record, made empty when there is none.
std::shared_ptr<BrowserPane> pane_entry(Browser& browser, std::string_view pane);
// The label of the pane's web view, or nothing when it has no record or no view.
std::optional<std::string> pane_window(Browser& browser, std::string_view pane);
// "browser-" and the pane id's ASCII letters, digits and "-", at most 60 of them.
std::string pane_label(std::string_view pane);
// Opens the pane's browser at the address, or loads the address in the one it has; gives its label.
asio::awaitable<Result<std::string>> open_pane_window(Browser& browser, std::string pane, std::string address);
// Sends "browser" to the main window.
void emit_browser(Browser& browser, const json::object& payload);
// Lays every pane's browser where the main page wants the wanted one, and hides the others.
void place_all(Browser& browser);
// Ends the pane's browser: its record goes, its dev-server run is stopped, its view destroyed.
void close_pane_browser(Browser& browser, std::string_view pane);
// Shows a dev server's local address in the pane's browser, once for each flag: the flag is taken and
// the main window told at once, and the pane's browser opens on the runtime.
void show_dev_server(Browser& browser, const std::string& pane, std::string_view text, std::atomic<bool>& shown);

// The script that every pane page runs first: it keeps the page's last errors in window.__corvellaErrors.
extern const char* const error_capture_script;

// The commands.
asio::awaitable<Result<json::value>> browser_go(Context& ctx);
asio::awaitable<Result<json::value>> browser_nav(Context& ctx);
asio::awaitable<Result<json::value>> browser_close(Context& ctx);
asio::awaitable<Result<json::value>> browser_state(Context& ctx);
asio::awaitable<Result<json::value>> browser_place(Context& ctx);
// The reading of browser_place's rect: null, or an array of exactly four numbers.
Result<> check_rect(const json::value& rect);

}  // namespace corvella::browser
