/*
 * Runs a question from a pane through to its end and lets the pane stop it. `ask` records the
 * approval mode, starts question_task on its own and returns at once; the answer travels through
 * the news sink. The task tries the buzz hand-off first when the question suits it, falls back to
 * answer_chat, and closes with one "end" item. `stop` either passes the request on through
 * `far_stop` or signals what runs here for the pane.
 */
#include "engines/question.h"

#include <exception>

#include "buzz/buzzbar.h"
#include "core/app_state.h"
#include "engines/buzz_hand.h"
#include "engines/ready.h"
#include "remote/remote.h"
#include "screen/mod.h"
#include "tools/pane_tools.h"
#include "util/text.h"
#include "voice/talkback.h"


namespace corvella::engines {

// Gives the trimmed text only when the newest message is the user's, carries no files, is not
// blank and the pane's screen is on. Otherwise the question goes the ordinary way.
std::optional<std::string> question_for_buzz(const std::vector<Message>& messages, bool screen_on) {
  if (messages.empty()) return std::nullopt;
  const Message& last = messages.back();
  if (last.role != "user" || !last.files.empty()) return std::nullopt;
  std::string_view text = corvella::trim_white_space(last.text);
  if (text.empty() || !screen_on) return std::nullopt;
  return std::string(text);
}

asio::awaitable<void> question_task(std::shared_ptr<App> app, NewsFn sink, Question question, Answerers answerers) {
  // Copied because `question` is moved into answer_chat, while the pane is still needed for the
  // last two steps.
  std::string pane = question.pane;
  buzz::start_buzzbar_thread(pane, true);
  json::object end;
  // The task is started detached, so nobody waits for its exceptions. Turning them into an "end"
  // with an error lets the code below switch the bar off and tell the page on these paths too.
  try {
    std::optional<json::object> buzz_end;
    if (auto task = question_for_buzz(question.messages, screen::screen_on(pane))) {
      auto handing = hand_to_buzz(pane, question.messages, std::move(*task), app, sink);
      buzz_end = co_await std::move(handing);
    } else if (app->talk_back) {
      voice::forget_talk_line(*app->talk_back, pane);
    }
    // Without an end from buzz the question is still to be answered, which is why only the task
    // text was moved above and `question` kept whole.
    if (buzz_end) {
      end = std::move(*buzz_end);
    } else {
      auto answering = answer_chat(app, sink, std::move(question), std::move(answerers));
      end = co_await std::move(answering);
    }
  } catch (const std::exception& e) {
    end = json::object{{"error", std::string("The answer stopped on a fault: ") + e.what()}};
  } catch (...) {
    end = json::object{{"error", "The answer stopped on a fault"}};
  }
  buzz::start_buzzbar_thread(pane, false);
  sink(json::object{{"pane", pane}, {"end", std::move(end)}});
}

void set_question_approval(const std::shared_ptr<App>& app, std::string_view pane, const std::vector<Message>& messages,
                           const std::optional<std::string>& approve) {
  std::string asked;
  // Searched from the newest message back, so `asked` is the latest user text, or empty when there
  // is none.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") {
      asked = it->text;
      break;
    }
  }
  std::string mode = approve.value_or("ask");
  if (app->tools) tools::set_pane_approval(*app->tools, pane, mode, asked);
  if (mode == "auto" && app->engines) warm_reviewers_soon(app);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> ask(Context& ctx) {
  auto app = ctx.state<App>();
  const std::string& pane = ctx.text("pane");
  const auto& messages = ctx.messages();
  // Done before the task is started, so the turn finds the pane's approval mode already set.
  set_question_approval(app, pane, messages, ctx.optional_text("approve"));
  Question question{pane, ctx.pick(), messages, ctx.optional_text("folder"), ctx.flag("useKey"), {}};
  asio::co_spawn(ctx.app()->runtime.io(), question_task(app, reply_sink(ctx.app()), std::move(question)),
                 asio::detached);
  co_return json::value(nullptr);
}

void stop_pane(App& app, std::string_view pane) {
  if (app.engines) {
    signal_question(*app.engines, pane);  // first: a turn that registers meanwhile then sees it
    signal_running_turn(*app.engines, pane);
  }
  // Only then are the pane's waiting cards failed: a turn that runs its own tool calls sees the stop
  // before the failed call's answer, and does not ask the model again.
  if (app.tools) tools::forget_pane_tools(*app.tools, pane);
}

Result<json::value> stop(Context& ctx) {
  auto app = ctx.state<App>();
  const std::string& pane = ctx.text("pane");
  // When `far_stop` returns true the stop has been taken care of, and nothing is signalled here.
  if (app->engines && app->engines->far_stop && app->engines->far_stop(pane)) return json::value(nullptr);
  stop_pane(*app, pane);
  StopRef api_stop;
  {
    // The reference is copied under the lock and signalled after its release, so the signal's work
    // never runs while `api_stops_lock` is held.
    std::lock_guard hold(app->api_stops_lock);
    if (auto it = app->api_stops.find(pane); it != app->api_stops.end()) api_stop = it->second;
  }
  if (api_stop) api_stop->signal();
  return json::value(nullptr);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> probe(Context&) { co_return fail("Only in a test build"); }

}  // namespace corvella::engines
