/*
 * Collects the pickable models from four sources and builds the menu's groups from them.
 * models_body reads the stored list, runs the sources side by side with a time bound, and wraps
 * each outcome with model_group, so a failure becomes a "problem" text in its group.
 * fill_from_stored then puts earlier models into the empty groups. The result is written to the
 * store first and to the shared cache, under its lock, only after that write succeeded.
 */
#include "engines/models.h"

#include <exception>


#include "core/app_state.h"
#include "core/commands.h"
#include "core/off_workers.h"
#include "engines/agents.h"
#include "engines/bounded.h"
#include "engines/claude_chat.h"
#include "engines/model_lists.h"
#include "local/server_test.h"
#include "util/all_of.h"

namespace corvella::engines {

namespace {

// The local group, which never fails: what the servers listed in time.
asio::awaitable<ModelSource> local_source(std::shared_ptr<App> app) {
  // The pair's empty second string becomes the group's "plan", since this source has no plan line
  // of its own.
  auto listing = local::local_models(app);
  json::array list = co_await std::move(listing);
  co_return std::pair{std::move(list), std::string()};
}

}  // namespace

json::object model_group(std::string_view id, std::string_view name, ModelSource outcome) {
  json::object g;
  g["id"] = id;
  g["name"] = name;
  if (outcome) {
    g["models"] = std::move(outcome->first);
    g["plan"] = outcome->second;
  } else {
    g["models"] = json::array{};
    g["problem"] = outcome.error();
  }
  return g;
}

void fill_from_stored(json::array& groups, const json::value& stored) {
  if (!stored.is_array()) return;
  for (auto& v : groups) {
    json::object& g = v.as_object();
    // An empty local list is taken as the current truth, so servers that are gone do not leave
    // their old models in the menu.
    if (text_member(v, "id") == "local") continue;
    const json::value* models = member(v, "models");
    // Fresh models win; only a missing, non-array or empty list is replaced.
    if (models && models->is_array() && !models->as_array().empty()) continue;
    for (const auto& s : stored.as_array()) {
      if (text_member(s, "id") != text_member(v, "id")) continue;
      const json::value* kept = member(s, "models");
      // Copied because `stored` is read-only here. The filled groups are what models_body writes
      // back, so an earlier list survives several failed rounds in a row.
      g["models"] = kept ? *kept : json::value(nullptr);
      break;
    }
  }
}

// A failed account request costs only the exact plan name: the general line is returned and the
// group keeps its models. "pro" is matched as a prefix, "plus" as the whole word.
std::string codex_plan(const Result<json::value>& account) {
  if (!account) return "ChatGPT plan";
  const json::value* a = member(*account, "account");
  auto type = a ? text_member(*a, "planType") : std::nullopt;
  if (type && type->starts_with("pro")) return "ChatGPT Pro";
  if (type == "plus") return "ChatGPT Plus";
  return "ChatGPT plan";
}

asio::awaitable<ModelSource> claude_models(std::shared_ptr<App> app) {
  auto starting = start_claude_with_prompt(app, "", std::nullopt);
  auto process = co_await std::move(starting);
  if (!process) co_return fail(process.error());
  auto waiting = wait_claude_ready(*process);
  auto answer = co_await std::move(waiting);
  // Stopped before the answer is checked, so the process is ended on the failing path as well as
  // on the good one.
  stop_claude_process(**process);
  if (!answer) co_return fail(answer.error());
  std::string plan = "Claude plan";
  if (const json::value* account = member(*answer, "account"))
    if (auto type = text_member(*account, "subscriptionType")) plan = std::string(*type);
  const json::value* list = member(*answer, "models");
  co_return std::pair{list ? claude_model_list(*list) : json::array{}, std::move(plan)};
}

asio::awaitable<ModelSource> agent_model_group(std::string kind, std::shared_ptr<App> app) {
  // The lambda refers to `app` and `kind`, which live in this coroutine's frame; they stay valid
  // because the call is awaited right below.
  auto connecting = off_the_workers(app->runtime, [&] { return agent_connection(*app, kind); });
  auto c = co_await std::move(connecting);
  if (!c) co_return fail(c.error());
  auto listing = parse_model_list(*c, app);
  auto list = co_await std::move(listing);
  if (!list) co_return fail(list.error());
  // Only "codex" goes on to ask for its account; any other kind gets the fixed Google line.
  if (kind != "codex") co_return std::pair{std::move(*list), std::string("Google AI plan")};
  auto asking = rpc_request(*c, "account/read", json::object{});
  auto account = co_await std::move(asking);
  co_return std::pair{std::move(*list), codex_plan(account)};
}

asio::awaitable<Result<json::value>> models_body(std::shared_ptr<App> app, std::chrono::milliseconds bound) {
  // Read before the sources are asked and well before the write below, which replaces this
  // section.
  auto reading = off_the_workers(app->runtime, [&] { return store_read(*app->store, "models"); });
  std::optional<json::value> stored = co_await std::move(reading);

  // All four start before the first is awaited, so the slowest sets the time.
  std::vector<asio::awaitable<ModelSource>> sources;
  sources.push_back(within<ModelSource>(claude_models(app), bound, fail("Claude did not answer"), false));
  sources.push_back(within<ModelSource>(agent_model_group("codex", app), bound, fail("ChatGPT did not answer"), true));
  sources.push_back(within<ModelSource>(agent_model_group("gemini", app), bound, fail("Gemini did not answer"), true));
  sources.push_back(
      within<ModelSource>(local_source(app), bound, ModelSource{std::pair{json::array{}, std::string()}}, true));
  auto outcomes = co_await all_of(std::move(sources));
  // The order must match the order of the pushes above, since outcomes are paired with names by
  // index: outcome 1 is "codex" and is shown as "ChatGPT".
  static constexpr std::pair<std::string_view, std::string_view> names[] = {
      {"claude", "Claude"}, {"codex", "ChatGPT"}, {"gemini", "Gemini"}, {"local", "Local"}};
  json::array groups;
  for (std::size_t i = 0; i < 4; ++i) {
    // An outcome without a value still yields a group, with a general problem text, so the menu
    // has its four groups either way.
    ModelSource outcome =
        outcomes[i].value ? std::move(*outcomes[i].value) : ModelSource(fail("Something went wrong"));
    groups.push_back(model_group(names[i].first, names[i].second, std::move(outcome)));
  }
  fill_from_stored(groups, stored.value_or(json::value(nullptr)));

  json::value list = std::move(groups);
  auto writing = off_the_workers(app->runtime, [&] { return store_write(*app->store, "models", list); });
  auto written = co_await std::move(writing);
  // Returning here leaves the cache with its previous list, so it does not get ahead of the store.
  if (!written) co_return fail(written.error());
  {
    std::lock_guard hold(app->models.lock);
    app->models.models = list;
  }
  co_return list;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> models(Context& ctx) {
  auto body = models_body(ctx.state<App>());
  co_return co_await std::move(body);
}

}  // namespace corvella::engines
