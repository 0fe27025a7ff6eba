#pragma once
// One step of Buzz's model: the answer streams in and is collected; its first complete command line runs
// at once while the model is still writing (the early run), and its say words are spoken as soon as they
// are known. The step races a deadline, the pane's stop and a watch of the pane's screen help and mode;
// a step that loses has Buzz's model turn stopped and waits a little more for it to wind down.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "buzz/buzz.h"
#include "screen/screen_do.h"
#include "screen/state.h"
#include "util/oneshot.h"
#include "util/result.h"
#include "util/stop.h"

namespace corvella::buzz {

// What the engines hand down at set-up: asking Buzz's model for one step (the message, the JPEG picture
// or none, the turn's name, and the callback every streamed {"text"} piece reaches), and stopping the
// turn of that name soon. Unset, every step fails.
struct BuzzModelHooks {
  std::function<boost::asio::awaitable<Result<>>(std::shared_ptr<App> app, BuzzModel model, std::string message,
                                                 std::optional<std::string> picture, std::string turn,
                                                 BuzzNews on_news)>
      step;
  std::function<void(App& app, std::string_view turn)> stop;
  // Getting Buzz's own process for the model started ahead of its steps.
  std::function<boost::asio::awaitable<Result<>>(std::shared_ptr<App> app, BuzzModel model)> warm;
};
void set_buzz_model_hooks(BuzzModelHooks hooks);
BuzzModelHooks buzz_model_hooks();

// The say callback: the say words (none when the answer has none) and the command line they go with.
// Whether the first step of `lines`, acted on in Drive, must wait for the user's OK: Drive is not yet
// allowed in the pane, or the step is one Corvella asks about.
bool step_waits_for_ok(std::string_view pane, std::string_view task, std::string_view lines);

using SayFn = std::function<void(std::optional<std::string> say, std::string line)>;

// What one step's streamed answer has shown so far, shared by the collecting callback and the step.
struct StepStream {
  std::mutex lock;
  OneShotRef<std::optional<std::string>> line_channel;  // carries the first line to the early run; taken once
  std::string text;                                     // every piece so far, in arrival order
  bool line_seen = false;
  std::uint64_t line_ms = 0;  // from the step's start to the first complete line
  std::optional<std::string> line;
  SayFn say_callback;  // called at most once, then cleared
};

// The callback for every streamed event: appends {"text": piece} pieces, finds the first complete
// command line (sending it to the early run once) and, once a line is known, the first complete say
// words, for the say callback. Anything else is ignored.
BuzzNews collect_step_text(std::shared_ptr<StepStream> stream, std::chrono::steady_clock::time_point start);

struct EarlyRun {
  screen::ScreenDoResult result;
  std::string line;
};

struct BuzzStepAnswer {
  Result<std::string> answer;  // the whole streamed text, or the failure
  std::optional<EarlyRun> early;
};

struct StepLimits {
  std::chrono::milliseconds deadline{90'000};  // from the step's start, however the text streams
  std::chrono::milliseconds wind_down{5'000};  // after a lost race, for the model to end
  std::chrono::milliseconds watch{150};        // how often screen help and the mode are read
};

struct BuzzStepAsk {
  std::shared_ptr<App> app;
  BuzzModel model;
  std::string pane;
  std::string task;
  screen::ScreenMode mode = screen::ScreenMode::DryRun;  // the run's start mode
  std::string run_name;
  std::string message;
  std::optional<std::string> picture;  // none when the screen did not change
  StopRef stop;
  StepLimits limits;
};

// Asks the model and runs the early line side by side; returns once both are done. The failures are
// "Stopped" (the stop, or screen help or the mode changed meanwhile), "{name} took too long", or the
// model's own.
boost::asio::awaitable<BuzzStepAnswer> ask_buzz_step(BuzzStepAsk ask);

}  // namespace corvella::buzz
