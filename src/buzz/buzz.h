#pragma once
// Buzz's side that the chats use: which model Buzz works with, and the loop that carries a task out on
// the screen. The loop itself is not built yet: until it is, every run fails as one whose model cannot
// be used, so the chat's own model answers.
#include <functional>
#include <memory>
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

struct BuzzModel {
  std::string kind;   // "claude", "codex", "gemini" or "local"
  std::string model;  // the model id
  std::string name;   // the name shown for it
};

// From the setting "buzz_model" ("kind|model"); "auto" or no setting means "buzz_winner", and without a
// usable winner "claude|claude-haiku-5-5". The name comes from the model list, else it is the id.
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
