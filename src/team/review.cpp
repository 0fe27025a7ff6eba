/*
 * Puts one request to a Claude process and gives back its text. `reviewer_hook` wraps this for
 * callers outside a coroutine: it returns a one-shot reply at once and spawns `review_action`,
 * whose result fills that reply later. Both hold the application weakly, so each locks it first
 * and fails if it is gone.
 */
#include "team/review.h"

#include "api/sign_in.h"
#include "core/app_state.h"
#include "core/off_workers.h"
#include "engines/claude_chat.h"
#include "engines/ready.h"
#include "util/text.h"

namespace corvella::team {

asio::awaitable<Result<std::string>> review_action(std::weak_ptr<App> weak, std::string request) {
  auto app = weak.lock();
  if (!app || !app->engines || !app->store) co_return fail("Corvella is closing");
  auto signing = engines::off_the_workers(app->runtime, [&] { return engines::claude_sign_in(*app->store, false); });
  auto sign_in = co_await std::move(signing);
  if (!sign_in) co_return fail(sign_in.error());
  engines::ClaudeRef process = engines::take_reviewer(*app->engines, *sign_in);
  // With no ready process to take, one is started now, and this review waits for the start.
  if (!process) {
    auto starting = engines::start_claude_with_prompt(app, engines::reviewer_system_prompt, *sign_in);
    auto started = co_await std::move(starting);
    if (!started) co_return fail(started.error());
    process = std::move(*started);
  }
  // The pool fills up behind the process just taken while this review runs.
  engines::warm_reviewers_soon(app);
  auto collector = std::make_shared<engines::AnswerCollector>();
  if (*sign_in) collector->booking = app->store;
  // The application is not kept alive by a review that waits.
  app.reset();
  auto asking = engines::ask_once(std::move(process), std::move(request), engines::collector_news(collector), review_wait);
  auto outcome = co_await std::move(asking);
  // Two layers: an empty outer value means no answer came within `review_wait`, while an error
  // inside it is a failure of the exchange, passed on with its own text.
  if (!outcome) co_return fail("late");
  if (!*outcome) co_return fail(outcome->error());
  co_return collector->text_so_far();
}

hub::Reviewer reviewer_hook(const std::weak_ptr<App>& weak) {
  return [weak](std::string prompt) {
    auto reply = make_one_shot<Result<std::string>>();
    auto app = weak.lock();
    if (!app || !app->runtime) {
      reply->set(fail("Corvella is closing"));
      return reply;
    }
    asio::co_spawn(app->runtime->io(), review_action(weak, std::move(prompt)),
                   [reply](const std::exception_ptr& error, Result<std::string> answer) {
                     // An exception is answered as "late" too, so that the reply is set on this
                     // path as well and its holder is not left waiting.
                     reply->set(error ? Result<std::string>(fail("late")) : std::move(answer));
                   });
    return reply;
  };
}

}  // namespace corvella::team
