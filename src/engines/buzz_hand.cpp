/*
 * Runs a task through Buzz's loop, either for a chat's question (hand_to_buzz) or as a separate
 * command (buzz_run). Both pick the model, mark the pane's run through RunMarked, await the loop
 * and speak its end. hand_to_buzz also adds the recent chat as history, notes the question so that
 * a stop can reach it, and turns the outcome into news and a closing record. Its empty result
 * passes the question back to the chat's own model, which happens only when the run failed before
 * it started.
 */
#include "engines/buzz_hand.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "api/backup.h"
#include "api/sign_in.h"
#include "buzz/buzz.h"
#include "buzz/buzzbar.h"
#include "core/app_state.h"
#include "remote/remote.h"
#include "core/turn.h"
#include "screen/mod.h"
#include "util/text.h"
#include "voice/talkback.h"

#include "util/asio_frames.h"

namespace corvella::engines {

namespace {

// Counted in characters, not bytes, and without the "User: " or "You: " prefix and the dots added
// after a cut.
constexpr std::size_t line_limit = 300;
constexpr std::size_t history_size = 4;
constexpr const char* dry_run_note =
    "\n\nThis was a Dry run: nothing was done. Switch Buzz to Drive to let it use your mouse and keyboard.";
constexpr const char* went_wrong = "Something went wrong. It is written in the chat.";
constexpr const char* fallback_text = "Buzz's model could not start, so this chat's model does it: ";

void speak(App& app, std::string_view pane, std::string_view line) {
  if (app.talk_back) voice::talk_back(*app.talk_back, pane, line, 2);
}

// A run's closing words, or after a failure during a run the fixed sentence; a stop says nothing.
void speak_the_end(App& app, std::string_view pane, const buzz::BuzzResult& result) {
  // A failure before the start is silent, because in a chat another model may still answer.
  if (const auto* outcome = std::get_if<buzz::BuzzOutcome>(&result)) {
    if (!outcome->spoken.empty()) speak(app, pane, outcome->spoken);
    return;
  }
  const auto& failed = std::get<buzz::BuzzFailure>(result);
  if (failed.started && failed.message != stopped_text) speak(app, pane, went_wrong);
}

// The bar shows a run from before the loop to its end, whichever way the loop ends.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
struct RunMarked {
  std::string pane;
  // Lets end() be called early and again by the destructor while the mark is taken off once.
  // Copying is deleted for the same reason: a copy would take it off a second time.
  bool marked = true;
  explicit RunMarked(std::string p) : pane(std::move(p)) { buzz::mark_buzz_run(pane, true); }
  RunMarked(const RunMarked&) = delete;
  RunMarked& operator=(const RunMarked&) = delete;
  void end() {
    if (std::exchange(marked, false)) buzz::mark_buzz_run(pane, false);
  }
  ~RunMarked() { end(); }
};

// Used for the wording of the cap message, not to enforce the cap; no store or no numeric entry
// gives 0.
double claude_cap(App& app) {
  if (!app.store) return 0;
  json::object caps = api::backup_caps_settings(*app.store);
  const json::value* cap = caps.if_contains("claude");
  return cap && cap->is_number() ? cap->to_number<double>() : 0;
}

}  // namespace

std::optional<std::string> transcript_lines(const Message& message) {
  // One line whatever the message holds (Unicode line and paragraph separators too), so that the chat's
  // text can never start a line of its own in what Buzz's model reads.
  std::string text = fold_white_space(message.text);
  if (text.empty()) return std::nullopt;
  // A text of 301 characters keeps its first 300 and gains "...", while one of exactly 300 stays
  // whole.
  if (char_count(text) > line_limit) text = std::string(first_chars(text, line_limit)) + "...";
  return std::string(message.role == "user" ? "User" : "You") + ": " + text;
}

std::string buzz_history(const std::vector<Message>& messages) {
  // The last message is the task itself and is passed separately, so a chat of one message has no
  // history.
  if (messages.size() < 2) return {};
  std::size_t end = messages.size() - 1;
  // With 7 messages, end is 6 and begin is 2, so messages 2 to 5 are used. With 3, end is 2 and
  // begin stays 0, which keeps the unsigned subtraction from wrapping.
  std::size_t begin = end > history_size ? end - history_size : 0;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    auto line = transcript_lines(messages[i]);
    // A message without text is skipped and not replaced by an older one, so there may be fewer
    // than four lines.
    if (!line) continue;
    if (!out.empty()) out.push_back('\n');
    out += *line;
  }
  return out;
}

// An empty record means Buzz answered, a record with "error" ends the answer as failed, and
// nullopt asks the caller to go on with the chat's model.
asio::awaitable<std::optional<json::object>> hand_to_buzz(std::string pane, std::vector<Message> messages,
                                                          std::string task, std::shared_ptr<App> app, NewsFn sink) {
  // A stop of the pane reaches the run through the pane's question, noted from the hand-over's start to
  // the run's end.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a struct, not a coroutine
  struct Noted {
    std::shared_ptr<EngineState> engines;
    std::string pane;
    ~Noted() {
      if (engines) end_question(*engines, pane);
    }
  } noted{app->engines, pane};
  if (noted.engines) begin_question(*noted.engines, pane);
  buzz::BuzzModel model = buzz::pick_buzz_model(*app);
  NewsFn news = buzz::buzz_news_sink(pane, sink);

  if (model.kind == "claude" && app->store) {
    auto sign_in = claude_sign_in(*app->store, false);
    // A sign-in error ends the answer here with "out" set; it does not fall back to the chat's
    // model.
    if (!sign_in) co_return json::object{{"error", sign_in.error()}, {"out", true}};
    // Before "who": the page shows that Buzz spends from the key before anything is spent.
    if (*sign_in) news(json::object{{"paid", true}});
  }
  news(json::object{{"who", "Buzz, " + model.name}});
  if (app->talk_back) voice::prepare_talk_back(*app->talk_back, pane);

  std::string history = buzz_history(messages);
  RunMarked run_marked(pane);
  auto running = buzz::buzz_loop(pane, std::move(task), std::move(history), app, model, news);
  buzz::BuzzResult outcome = co_await std::move(running);
  // The bar's mark and the question are both ended before the closing words are spoken and the
  // text is sent, so neither outlasts the loop.
  run_marked.end();
  if (noted.engines) {
    end_question(*noted.engines, pane);
    // Emptying the pointer keeps the destructor from ending the question a second time. On an
    // early return it is still set, and the destructor does the work.
    noted.engines.reset();
  }

  speak_the_end(*app, pane, outcome);
  if (auto* finished = std::get_if<buzz::BuzzOutcome>(&outcome)) {
    std::string text = finished->text.empty() ? std::string("Done.") : finished->text;
    // The note needs all three: Dry run mode, at least one step and a finished run. An answer
    // given without steps did not pretend to act, so it gets no note.
    if (screen::screen_mode(pane) == screen::ScreenMode::DryRun && !finished->steps.empty() && finished->finished)
      text += dry_run_note;
    news(json::object{{"text", text}});
    co_return json::object{};
  }
  const auto& failed = std::get<buzz::BuzzFailure>(outcome);
  // A stop and a reached cap are tested before `started`, so that neither falls through to the
  // chat's model even when the run had not begun.
  if (failed.message == stopped_text) co_return json::object{{"error", stopped_text}};
  if (failed.message == key_limit_text)
    co_return json::object{{"error", api::cap_reached_text("Claude", claude_cap(*app))}, {"out", true}};
  if (failed.started) co_return json::object{{"error", failed.message}};

  // From here the chat's own model takes over, so the talk-back state prepared for Buzz on this
  // pane is dropped first.
  if (app->talk_back) voice::forget_talk_line(*app->talk_back, pane);
  std::string id = "buzz-" + boost::uuids::to_string(boost::uuids::random_generator()());
  json::object step{{"id", id}, {"kind", "screen"}, {"done", true}, {"text", fallback_text + failed.message}};
  // A null "who" takes back the name announced earlier, and the finished step carries the reason
  // Buzz could not start.
  news(json::object{{"who", nullptr}, {"step", std::move(step)}});
  co_return std::nullopt;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> buzz_run(Context& ctx) {
  auto app = ctx.state<App>();
  const std::string& pane = ctx.text("pane");
  std::string task = ctx.text("task");
  if (!screen::screen_on(pane)) co_return fail("Switch Buzz on first");
  buzz::BuzzModel model = buzz::pick_buzz_model(*app);
  // Read before the loop, so the answer reports the mode the run began in even if the user
  // switches it meanwhile.
  const screen::ScreenMode mode = screen::screen_mode(pane);
  NewsFn news = buzz::buzz_news_sink(pane, reply_sink(ctx.app()));
  // Declared outside the block so that it outlives the mark: the run is unmarked at the block's
  // end, after the closing words and before the answer is built.
  buzz::BuzzResult result;
  {
    RunMarked run_marked(pane);
    if (app->talk_back) voice::prepare_talk_back(*app->talk_back, pane);
    // The history is empty because this task stands outside the chat's messages.
    auto running = buzz::buzz_loop(pane, std::move(task), "", app, model, std::move(news));
    result = co_await std::move(running);
    speak_the_end(*app, pane, result);
  }
  if (auto* failed = std::get_if<buzz::BuzzFailure>(&result)) co_return fail(std::move(failed->message));
  auto& outcome = std::get<buzz::BuzzOutcome>(result);
  // The running total of Claude processes started for Buzz, not the count for this task; it stays
  // 0 without an engine state. The lock is the one under which buzz_claude_process raises it.
  std::uint64_t starts = 0;
  if (app->engines) {
    std::lock_guard hold(app->engines->buzz_lock);
    starts = app->engines->buzz_starts;
  }
  json::array steps(outcome.steps.begin(), outcome.steps.end());
  json::array reports(outcome.reports.begin(), outcome.reports.end());
  co_return json::value(json::object{{"finished", outcome.finished},
                                     {"why", outcome.text},
                                     {"steps", std::move(steps)},
                                     {"reports", std::move(reports)},
                                     {"mode", screen::mode_name(mode)},
                                     {"model", model.id},
                                     {"starts", starts}});
}

}  // namespace corvella::engines
