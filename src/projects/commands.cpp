/*
 * Answers the page's project commands: each takes what it needs from the Context, calls the
 * matching project function and wraps the outcome as JSON. Saving and deleting pass on a failure,
 * while the list and the two link commands return a value without checking for one. The calls run
 * straight through, with no suspension between them.
 */
#include "projects/commands.h"

#include "projects/projects.h"

namespace corvella::projects {

namespace {

// The view points into `id` and must not outlive it. A temporary passed in the calls below lasts
// until the whole call expression ends. An empty string stays an empty view, distinct from none.
std::optional<std::string_view> optional_id(const std::optional<std::string>& id) {
  return id ? std::optional<std::string_view>(*id) : std::nullopt;
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
boost::asio::awaitable<Result<json::value>> projects_list(Context&) {
  co_return json::value(list_projects());
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
boost::asio::awaitable<Result<json::value>> project_save(Context& ctx) {
  auto saved = save_project(ctx.record("project"));
  if (!saved) co_return fail(std::move(saved.error()));
  co_return json::value(std::move(*saved));
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
boost::asio::awaitable<Result<json::value>> project_delete(Context& ctx) {
  if (auto deleted = delete_project(ctx.text("id")); !deleted) co_return fail(std::move(deleted.error()));
  co_return json::value(nullptr);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
boost::asio::awaitable<Result<json::value>> project_pane(Context& ctx) {
  set_pane_project(ctx.text("pane"), optional_id(ctx.optional_text("project")));
  co_return json::value(nullptr);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
boost::asio::awaitable<Result<json::value>> project_job(Context& ctx) {
  set_job_project(ctx.text("job"), optional_id(ctx.optional_text("project")));
  co_return json::value(nullptr);
}

}  // namespace corvella::projects
