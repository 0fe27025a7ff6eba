#include "team/review.h"

#include <re2/re2.h>

#include "engines/claude_chat.h"
#include "engines/off_workers.h"
#include "engines/ready.h"
#include "engines/sign_in.h"
#include "shell/app_state.h"
#include "util/text.h"

namespace corvella::team {

const re2::RE2& sensitive_words() {
  // A separator is at most one of "_", " ", "." or "-"; \b is an ASCII word boundary.
  static const re2::RE2 pattern(
      R"((?i)api[_ .\-]?key|secret|passwd|password|\bpwd\b|passphrase|private[_ .\-]?key|access[_ .\-]?token|)"
      R"(auth[_ .\-]?token|refresh[_ .\-]?token|bearer[ \t\n\v\f\r]|credential|\bsk-[A-Za-z0-9_\-]{10,}|)"
      R"(\bgh[pousr]_[A-Za-z0-9]{16,}|\bAKIA[A-Za-z0-9]{12,}|-----BEGIN|payment|credit[_ .\-]?card|)"
      R"(card[_ .\-]?number|\bcvv\b|\biban\b|routing[_ .\-]?number|\bstripe\b|paypal|billing|purchase|\bwallet\b)");
  return pattern;
}

bool has_sensitive_words(std::string_view text) { return re2::RE2::PartialMatch(text, sensitive_words()); }

std::string cut_chars(std::string_view text, std::size_t n, std::string_view mark) {
  std::string_view trimmed = corvella::trim_white_space(text);
  // A text of at most n bytes has at most n characters; most tool output is ASCII, counted bytewise.
  if (trimmed.size() <= n) return std::string(trimmed);
  std::size_t end = 0;
  for (std::size_t count = 0; count < n && end < trimmed.size(); ++count) {
    if (static_cast<unsigned char>(trimmed[end]) < 0x80) {
      ++end;
    } else {
      corvella::next_char(trimmed, end);
    }
  }
  if (end == trimmed.size()) return std::string(trimmed);
  std::string_view head = trimmed.substr(0, end);
  std::string cut;
  cut.reserve(head.size() + mark.size());
  cut.append(head).append(mark);
  return cut;
}

std::string cut_text(std::string_view text, std::size_t n) { return cut_chars(text, n, "\n(cut)"); }

asio::awaitable<Result<std::string>> review_action(std::weak_ptr<App> weak, std::string request) {
  auto app = weak.lock();
  if (!app || !app->engines || !app->store) co_return fail("Corvella is closing");
  auto signing = engines::off_the_workers(app->runtime, [&] { return engines::claude_sign_in(*app->store, false); });
  auto sign_in = co_await std::move(signing);
  if (!sign_in) co_return fail(sign_in.error());
  engines::ClaudeRef process = engines::take_reviewer(*app->engines, *sign_in);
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
                     reply->set(error ? Result<std::string>(fail("late")) : std::move(answer));
                   });
    return reply;
  };
}

}  // namespace corvella::team
