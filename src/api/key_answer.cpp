/*
 * Words the end of a turn on the user's key as a JSON record. The Claude turn announces the paid
 * answer, awaits the runner it was given, then passes the outcome, the cap and the key on; the
 * record is chosen by comparing failure texts, fixed sentences first and the classifier later.
 */
#include "api/key_answer.h"

#include "api/backup.h"
#include "api/errors.h"
#include "core/app_state.h"
#include "store/settings.h"

namespace corvella::api {

std::string mask_key(std::string text, std::string_view key) {
  // An empty key would match at every position, so the loop below would insert "[key]" without
  // end.
  if (key.empty()) return text;
  // The search goes on 5 characters later, the length of "[key]", so a key such as "key" is not
  // found again inside its own replacement.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 5)) text.replace(at, key.size(), "[key]");
  return text;
}

json::object key_answer_record(std::string_view kind, double cap, const Result<>& outcome, std::string_view key) {
  json::object record;
  if (outcome) return record;
  const std::string& failure = outcome.error();
  if (failure == engines::stopped_text) {
    record["error"] = engines::stopped_text;
  } else if (failure == engines::key_limit_text) {
    record["error"] = cap_reached_text(company_name(kind), cap);
    record["out"] = true;
  } else if (failure.find("Usage and keys page") != std::string::npos ||
             failure.find("billing page, then") != std::string::npos ||
             failure.find("Wait a minute, then") != std::string::npos) {
    record["error"] = mask_key(failure, key);
  } else if (auto plain = classify_api_error(kind, failure)) {
    record["error"] = *plain;
  } else {
    record["error"] = company_name(kind) + " on your API key stopped: " + mask_key(failure, key);
  }
  return record;
}

asio::awaitable<json::object> claude_key_turn(std::shared_ptr<App> app, engines::TurnRequest turn,
                                              engines::TurnRunner run) {
  turn.news(json::object{{"paid", true}});
  // Copied first, because the turn is moved into the runner and the key is still needed to word
  // the end.
  std::string key = turn.sign_in ? turn.sign_in->key : std::string();
  auto running = run(app, std::move(turn));
  auto outcome = co_await std::move(running);
  double cap = number_of(backup_setting(*app->store).caps["claude"]).value_or(0);
  co_return key_answer_record("claude", cap, outcome, key);
}

}  // namespace corvella::api
