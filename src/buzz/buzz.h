#pragma once
// Buzz's side that the chats use: which model Buzz works with, and the loop that carries a task out on
// the screen: look, ask Buzz's model for one line, run it, repeat.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio.hpp>

#include "util/json.h"

namespace corvella {
struct App;
}

namespace corvella::buzz {

// One entry of Buzz's model list. Its JSON keys go in this order: id, kind, model, level (null for
// none), name, confirmed, note.
struct BuzzModel {
  std::string id;                    // "kind|model", the key under which it is chosen and stored
  std::string kind;                  // "claude", "codex", "gemini" or "local"
  std::string model;                 // the engine's model id
  std::optional<std::string> level;  // the effort level it runs with
  std::string name;                  // the name shown for it
  bool confirmed = false;            // known to be fast and to read pictures
  std::string note;                  // the line shown under the picker when it is chosen
  bool operator==(const BuzzModel&) const = default;
};

// The model Buzz uses now: the setting "buzz_model"; absent, empty or "auto" means "buzz_winner", and
// without a winner "claude|claude-haiku-5-5". The list's entry of that id, else one made from the id
// itself, so a model that left the engines' lists is still used. Never fails.
BuzzModel pick_buzz_model(App& app);

// How a run ended without a failure: the closing words for the chat and for talk-back (empty: nothing is
// said), one "{n}. {line}{note}" entry and one run report per line run, and whether the task was carried
// to its end (the model said done, or a Guide step was shown).
struct BuzzOutcome {
  std::string text;
  std::string spoken;
  std::vector<std::string> steps;
  std::vector<std::string> reports;
  bool finished = false;
};

// A run that failed. `started` is clear only when it failed in its first step before any line ran,
// because the look or Buzz's model failed: then the chat's own model may answer instead.
struct BuzzFailure {
  std::string message;
  bool started = true;
};

using BuzzResult = std::variant<BuzzOutcome, BuzzFailure>;
using BuzzNews = std::function<void(const json::value&)>;

// Carries out `task` on the screen for the pane, one command line a step, at most eight steps, in the
// pane's screen mode as it was at the start. One run at a time in the whole program; the pane must not
// be answering. `earlier` is the chat's earlier messages as plain lines (may be empty). The loop shows
// and says nothing of its end itself.
boost::asio::awaitable<BuzzResult> buzz_loop(std::string pane, std::string task, std::string earlier,
                                             std::shared_ptr<App> app, BuzzModel model, BuzzNews news);

// The news callback of a run: each item goes to `emit` as {"pane", "news"}.
BuzzNews buzz_news_sink(std::string pane, BuzzNews emit);

// The one permit of Buzz's runs, which the speed test shares: taken without waiting, held until it goes.
class BuzzRunLock {
 public:
  static std::optional<BuzzRunLock> take();
  BuzzRunLock(BuzzRunLock&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  BuzzRunLock& operator=(BuzzRunLock&&) = delete;
  BuzzRunLock(const BuzzRunLock&) = delete;
  BuzzRunLock& operator=(const BuzzRunLock&) = delete;
  ~BuzzRunLock();

 private:
  BuzzRunLock() = default;
  bool held_ = true;
};

// Test builds only: a stand-in for the loop, used by every later run until it is cleared.
using BuzzLoopFn = std::function<boost::asio::awaitable<BuzzResult>(std::string pane, std::string task,
                                                                    std::string earlier, BuzzModel model,
                                                                    BuzzNews news)>;
void set_buzz_loop_for_tests(BuzzLoopFn loop);

}  // namespace corvella::buzz
