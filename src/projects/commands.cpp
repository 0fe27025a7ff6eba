#include "projects/commands.h"

#include "projects/projects.h"

namespace corvella::projects {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
boost::asio::awaitable<Result<json::value>> project_pane(Context& ctx) {
  const auto& project = ctx.optional_text("project");
  set_pane_project(ctx.text("pane"), project ? std::optional<std::string_view>(*project) : std::nullopt);
  co_return json::value(nullptr);
}

}  // namespace corvella::projects
