#include "tools/command_page.h"

#include "core/app_state.h"
#include "projects/folders.h"
#include "rules/commands.h"
#include "tools/tool_state.h"

namespace corvella::rules {

namespace {

constexpr const char* pick_first_text = "Pick a folder first";

Result<std::filesystem::path> picked_folder(App& app, const std::optional<std::string>& folder) {
  auto checked = check_picked_folder(app, folder);
  if (!checked) return fail(checked.error());
  if (!*checked) return fail(pick_first_text);
  return **checked;
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> commands_get(Context& ctx) {
  auto app = ctx.state<App>();
  const std::optional<std::string>& folder = ctx.optional_text("folder");
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    if (!app->tools || !app->tools->commands) return fail(pick_first_text);
    auto picked = picked_folder(*app, folder);
    if (!picked) return fail(picked.error());
    return json::value(command_list_for_page(*app->tools->commands, *picked));
  });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> commands_set(Context& ctx) {
  auto app = ctx.state<App>();
  const std::optional<std::string>& folder = ctx.optional_text("folder");
  const json::array& list = ctx.json_list("list");
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    if (!app->tools || !app->tools->commands) return fail(pick_first_text);
    auto picked = picked_folder(*app, folder);
    if (!picked) return fail(picked.error());
    auto saved = set_command_list(*app->tools->commands, *picked, list);
    if (!saved) return fail(saved.error());
    return json::value(std::move(*saved));
  });
}

}  // namespace corvella::rules
