/*
 * Runs one model step as two detached coroutines, one for the model's call and one for the early
 * line, and joins their results. They share a StepStream: the collecting callback appends text to
 * it under its lock, and the first complete line goes through line_channel to run_early.
 * ask_buzz_step waits in short laps for the model's end, the stop, the deadline or a change of
 * screen help or mode. Whatever ends that wait, it closes the line channel before it waits for the
 * early run, which could otherwise still be waiting for a line.
 */
#include "buzz/model_step.h"

#include <exception>

#include "core/app_state.h"
#include "screen/gate.h"
#include "screen/language.h"
#include "screen/state.h"
#include "screen/replies.h"
#include "voice/talkback.h"

#include "util/asio_frames.h"

namespace corvella::buzz {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using LineBox = OneShotRef<std::optional<std::string>>;
using EarlyBox = OneShotRef<std::optional<EarlyRun>>;

constexpr const char* stopped_text = "Stopped";

struct HookSlot {
  std::mutex lock;
  BuzzModelHooks hooks;
};
HookSlot& hook_slot() {
  static HookSlot slot;
  return slot;
}

// Takes the line channel out and closes it, so that an early run still waiting for a line stops waiting.
void close_line_channel(StepStream& stream) {
  if (stream.line_channel) stream.line_channel->set(std::nullopt);
  stream.line_channel.reset();
}

// The early-run part: the first line, run at once unless it is Guide's, a done line, or the step is
// stopped already.
asio::awaitable<void> run_early(BuzzStepAsk ask, LineBox line_box, EarlyBox out) {
  std::optional<EarlyRun> early;
  try {
    auto waiting = OneShot<std::optional<std::string>>::wait(line_box);
    // The outer optional is the wait's own result; the inner one is empty when close_line_channel
    // ended the wait without a line.
    std::optional<std::optional<std::string>> got = co_await std::move(waiting);
    if (got && *got && ask.mode != screen::ScreenMode::Guide && !screen::parse_one_step(**got) &&
        !(ask.stop && ask.stop->signalled())) {
      std::string line = std::move(**got);
      auto running = screen::screen_do_for_buzz(ask.app, ask.pane, line, ask.task);
      screen::ScreenDoResult result = co_await std::move(running);
      early = EarlyRun{std::move(result), std::move(line)};
    }
  } catch (...) {
    early.reset();  // a run that threw ran nothing the loop can read
  }
  // Reached after a throw too, so the wait for this box at the end of ask_buzz_step gets a value.
  out->set(std::move(early));
}

// The model part's own call, whose end is the box's value whoever still waits for it.
asio::awaitable<void> run_model(BuzzModelHooks hooks, BuzzStepAsk ask, BuzzNews collect, OneShotRef<Result<>> done) {
  // This failure stands when no step hook is set.
  Result<> result = fail("Buzz's model cannot start here");
  try {
    if (hooks.step) {
      auto stepping = hooks.step(ask.app, ask.model, ask.message, ask.picture, ask.run_name, std::move(collect));
      result = co_await std::move(stepping);
    }
  } catch (const std::exception& e) {
    result = fail(std::string("Buzz's model stopped on a fault: ") + e.what());
  }
  done->set(std::move(result));
}

bool still_as_started(const BuzzStepAsk& ask) {
  return screen::screen_on(ask.pane) && screen::screen_mode(ask.pane) == ask.mode;
}

// The step's progress words, made outside the coroutine: GCC 12 can destroy a braced temporary made
// inside one twice.
SayFn progress_say(std::shared_ptr<voice::TalkState> talk, std::string pane, std::string task, bool acting) {
  voice::ProgressReporter reporter{std::move(pane), std::move(task), acting};
  return [talk = std::move(talk), reporter = std::move(reporter)](const std::optional<std::string>& say,
                                                                  const std::string& line) {
    // The captured reporter is const inside the lambda, and `held` depends on the line, so each
    // call works on a copy.
    voice::ProgressReporter now = reporter;
    now.held = now.acting && step_waits_for_ok(now.pane, now.task, line);
    voice::progress_words(*talk, now, say, line);
  };
}

}  // namespace

bool step_waits_for_ok(std::string_view pane, std::string_view task, std::string_view lines) {
  if (!screen::drive_on(pane)) return true;
  const auto parsed = screen::parse_screen_lines(lines, std::nullopt);
  // Only the first parsed line is judged; text that gives no step there waits for nothing.
  if (parsed.empty() || !parsed.front().step) return false;
  return screen::gate_step(*parsed.front().step, screen::GateContext{std::string(task)}).kind == screen::GateKind::ask;
}

void set_buzz_model_hooks(BuzzModelHooks hooks) {
  std::lock_guard hold(hook_slot().lock);
  hook_slot().hooks = std::move(hooks);
}

BuzzModelHooks buzz_model_hooks() {
  std::lock_guard hold(hook_slot().lock);
  // Handed out as a copy, so a step under way keeps its hooks when others are set meanwhile.
  return hook_slot().hooks;
}

BuzzNews collect_step_text(std::shared_ptr<StepStream> stream, Clock::time_point start) {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  return [stream = std::move(stream), start](const json::value& event) {
    const auto* object = event.if_object();
    const json::value* piece = object ? object->if_contains("text") : nullptr;
    if (!piece || !piece->is_string()) return;
    // Held to the end of the callback, through the say callback as well, so nothing called from
    // here may take this mutex again.
    std::lock_guard hold(stream->lock);
    stream->text += piece->as_string();
    if (!stream->line_seen) {
      // The whole text is searched again with each piece until a line is found, so a line split
      // over two pieces is found when the second arrives.
      if (auto line = screen::early_command_line(stream->text)) {
        stream->line_seen = true;
        stream->line_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        stream->line = *line;
        // Taking the channel out as it is used leaves null behind, so a later close cannot set the
        // box again. `line` may be moved because the stream has its copy by now.
        if (stream->line_channel) std::exchange(stream->line_channel, nullptr)->set(std::move(*line));
      }
    }
    if (stream->line && stream->say_callback) {
      if (auto words = screen::say_text(stream->text, false)) {
        SayFn say = std::exchange(stream->say_callback, nullptr);
        say(std::move(words), *stream->line);
      }
    }
  };
}

asio::awaitable<BuzzStepAnswer> ask_buzz_step(BuzzStepAsk ask) {
  auto ex = co_await asio::this_coro::executor;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + ask.limits.deadline;
  const BuzzModelHooks hooks = buzz_model_hooks();

  auto stream = std::make_shared<StepStream>();
  LineBox line_box = make_one_shot<std::optional<std::string>>();
  stream->line_channel = line_box;
  if (ask.mode != screen::ScreenMode::Guide && ask.app && ask.app->talk_back) {
    stream->say_callback = progress_say(ask.app->talk_back, ask.pane, ask.task, ask.mode == screen::ScreenMode::Drive);
  }

  EarlyBox early_box = make_one_shot<std::optional<EarlyRun>>();
  // Both coroutines get `ask` by value: they are detached, and the model's call may outlive this
  // function when the wind-down runs out.
  asio::co_spawn(ex, run_early(ask, line_box, early_box), asio::detached);
  auto done = make_one_shot<Result<>>();
  asio::co_spawn(ex, run_model(hooks, ask, collect_step_text(stream, start), done), asio::detached);

  auto stopped = make_one_shot<bool>();
  std::uint64_t listening = 0;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  if (ask.stop) listening = ask.stop->on_stop([stopped] { stopped->set(true); });
  std::optional<std::string> lost;
  for (;;) {
    if (!still_as_started(ask)) {
      lost = stopped_text;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      lost = ask.model.name + " took too long";
      break;
    }
    // Rounded up so that less than a millisecond left does not become a wait of zero. With 40.3 ms
    // left and a watch of 150 ms the wait is 41 ms, after which the deadline has passed.
    auto wait = std::min(ask.limits.watch, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    auto racing = first_ready({done, stopped}, wait);
    std::optional<std::size_t> which = co_await std::move(racing);
    // The index follows the order of the list given to first_ready; an empty result is the end of
    // a lap, and the loop checks mode and deadline again.
    if (which == 0u) break;
    if (which == 1u) {
      lost = stopped_text;
      break;
    }
  }
  if (ask.stop) ask.stop->forget(listening);

  Result<std::string> answer = fail(lost.value_or(""));
  if (lost) {
    if (hooks.stop && ask.app) hooks.stop(*ask.app, ask.run_name);
    auto winding = first_ready({done}, ask.limits.wind_down);
    co_await std::move(winding);
    std::lock_guard hold(stream->lock);
    close_line_channel(*stream);
  } else {
    Result<> ended = done->peek().value_or(fail("Buzz's model did not answer"));
    std::lock_guard hold(stream->lock);
    close_line_channel(*stream);
    // The last chance for the say words: the callback is still here when no line was complete
    // while streaming, or when its words were not.
    if (ended && stream->say_callback) {
      if (auto line = screen::pick_command_line(stream->text, true)) {
        SayFn say = std::exchange(stream->say_callback, nullptr);
        say(screen::say_text(stream->text, true), *line);
      }
    }
    answer = ended ? Result<std::string>(stream->text) : Result<std::string>(fail(ended.error()));
  }

  auto running = OneShot<std::optional<EarlyRun>>::wait(early_box);
  std::optional<std::optional<EarlyRun>> early = co_await std::move(running);
  // The early run is returned beside a failed answer too, since its line may already have acted on
  // the screen.
  co_return BuzzStepAnswer{std::move(answer), early ? std::move(*early) : std::nullopt};
}

}  // namespace corvella::buzz
