/*
 * Checks, stores and removes API keys and sets the switch for Claude's key. Saving goes from the
 * cheap test of the key's shape to one request to the company and only then to the store, so a
 * refused key leaves the stored one alone. Store work runs through `run_blocking`, and the
 * commands wait for it before they return.
 */
#include "api/keys.h"

#include "api/addresses.h"
#include "api/key_answer.h"
#include "api/requests.h"
#include "core/app_state.h"
#include "store/keys.h"
#include "util/text.h"

namespace corvella::api {

namespace {

// Bounds the whole check, not just the connection.
constexpr std::chrono::milliseconds check_limit{15'000};
constexpr std::size_t shortest_key = 16;

// Besides a known kind and at least 16 characters, it wants visible ASCII only. The key later goes
// into a request header, where a space or a line break has no place. Bytes above 127 fail whether
// `char` is signed (below '!') or not (above '~').
bool looks_like_key(std::string_view kind, std::string_view key) {
  if (kind != "claude" && kind != "codex" && kind != "gemini") return false;
  if (key.size() < shortest_key) return false;
  for (char c : key)
    if (c < '!' || c > '~') return false;
  return true;
}

// The company's answer to one GET of its model list with the key: nothing when it accepted the key.
asio::awaitable<Result<>> check_key(std::string kind, std::string key) {
  http::Options request = api_http_client();
  request.url = company_api_base(kind) + (kind == "gemini" ? "/v1beta/models" : "/v1/models");
  request.total_timeout = check_limit;
  key_test_headers(request, kind, key);
  // Only the status counts: the list itself is dropped as it comes.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  http::BodySink drop = [](const http::Response&, std::string_view) { return true; };
  auto fetching = http::fetch_async(std::move(request), std::move(drop));
  http::Response answer = co_await std::move(fetching);
  // Either sign of an answer is enough, so a list that breaks off after its status is still judged
  // by that status.
  if (!answer.complete() && !answer.answered()) co_return fail("The company's server could not be reached");
  long status = answer.status;
  if (status >= 200 && status <= 299) co_return Result<>{};
  // 400 counts as a refused key here, like 401 and 403. Another status, say 429, is reported by
  // its number, and the key is not saved then either.
  if (status == 400 || status == 401 || status == 403) co_return fail("That key was not accepted");
  co_return fail("The company answered with error " + std::to_string(status));
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> key_save_command(Context& ctx) {
  std::string kind = ctx.text("kind");
  // White space around a pasted key is dropped; inside the key it makes the shape test fail.
  std::string key(trim_white_space(ctx.text("key")));
  auto app = ctx.state<App>();
  if (!looks_like_key(kind, key)) co_return fail("That does not look like an API key");
  auto checking = check_key(kind, key);
  auto checked = co_await std::move(checking);
  if (!checked) co_return fail(mask_key(checked.error(), key));
  // The lambda borrows `app`, `kind` and `key` from this coroutine's frame, which stays alive
  // because the result is awaited below. The status is read in the same job, after the save.
  auto saving = ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    auto saved = save_locked_key(*app->store, kind, key);
    if (!saved) return fail(mask_key(saved.error(), key));
    return json::value(key_status(*app->store));
  });
  co_return co_await std::move(saving);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> key_remove_command(Context& ctx) {
  std::string kind = ctx.text("kind");
  auto app = ctx.state<App>();
  auto removing = ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    auto removed = remove_saved_key(*app->store, kind);
    if (!removed) return fail(removed.error());
    return json::value(key_status(*app->store));
  });
  co_return co_await std::move(removing);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> claude_key_command(Context& ctx) {
  bool on = ctx.flag("on");
  auto app = ctx.state<App>();
  auto setting = ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    auto saved = change_section(*app->store, "settings", [&](json::object& settings) {
      // Only this member is assigned; the callback leaves the other settings as they are.
      settings["claude_key"] = on;
      return true;
    });
    if (!saved) return fail(saved.error());
    return json::value(nullptr);
  });
  co_return co_await std::move(setting);
}

}  // namespace corvella::api
