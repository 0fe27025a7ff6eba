#pragma once
// Buzz's side that the chats use: which model Buzz works with, and the loop that carries a task out on
// the screen. The loop itself is not built yet: until it is, every run fails as one whose model cannot
// be used, so the chat's own model answers.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

struct BuzzFinished {
  std::string summary;
  std::string spoken;
  std::vector<std::string> steps;   // carried out (in Dry run: would have been)
  std::vector<std::string> others;  // the loop's second list; the chats do not read it
  bool done = false;                // the model ended the run with its done command
};

struct BuzzFailed {
  std::string text;
  bool show = true;  // clear: Buzz's model could not be used at all
};

using BuzzOutcome = std::variant<BuzzFinished, BuzzFailed>;
using BuzzNews = std::function<void(const json::value&)>;

boost::asio::awaitable<BuzzOutcome> buzz_loop(std::string pane, std::string task, std::string history,
                                              std::shared_ptr<App> app, BuzzModel model, BuzzNews news);

// Test builds only: a stand-in for the loop, used by every later run until it is cleared.
using BuzzLoopFn = std::function<boost::asio::awaitable<BuzzOutcome>(std::string pane, std::string task,
                                                                     std::string history, BuzzModel model,
                                                                     BuzzNews news)>;
void set_buzz_loop_for_tests(BuzzLoopFn loop);

}  // namespace corvella::buzz
