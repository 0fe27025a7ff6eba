#include "team/goal.h"

#include "core/app_state.h"
#include "projects/folders.h"
#include "remote/remote.h"
#include "rules/commands.h"
#include "team/goal_check.h"
#include "tools/tool_state.h"

namespace corvella::team {

namespace {

// The check's news reaches the page the way an answer's does, so its step and card draw in the pane.
engines::NewsFn pane_news_sender(std::shared_ptr<Application> app, std::string pane) {
  auto sink = reply_sink(std::move(app));
  return [sink = std::move(sink), pane = std::move(pane)](const json::value& item) {
    try {
      sink(json::object{{"pane", pane}, {"news", item}});
    } catch (...) {  // NOLINT(bugprone-empty-catch): a page that cannot be told must not stop the check
    }
  };
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> goal_commands(Context& ctx) {
  auto app = ctx.state<App>();
  const std::optional<std::string>& folder = ctx.optional_text("folder");
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    auto checked = check_picked_folder(*app, folder);
    if (!checked) return fail(checked.error());
    json::array names;
    if (!*checked || !app->tools || !app->tools->commands) return json::value(std::move(names));
    for (auto& name : rules::allowed_commands(*app->tools->commands, **checked)) names.emplace_back(std::move(name));
    return json::value(std::move(names));
  });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> goal_check(Context& ctx) {
  auto app = ctx.state<App>();
  const std::optional<std::string>& folder = ctx.optional_text("folder");
  auto checked = co_await ctx.app()->runtime.run_blocking([&] { return check_picked_folder(*app, folder); });
  if (!checked) co_return fail(checked.error());
  if (!*checked) co_return fail(check_needs_folder_text);
  const std::string& pane = ctx.text("pane");
  auto news = pane_news_sender(ctx.app(), pane);
  auto checking = run_goal_check(app, pane, **checked, ctx.text("name"), std::move(news));
  co_return co_await std::move(checking);
}

}  // namespace corvella::team
