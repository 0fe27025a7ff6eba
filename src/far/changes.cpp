#include "far/changes.h"

#include "core/app_state.h"
#include "far/forward.h"
#include "far/work_runs.h"
#include "tools/approval.h"
#include "tools/pool.h"
#include "tools/undo.h"

namespace corvella::far {

namespace {

constexpr const char* not_ready = "The file tools are not ready yet";

}  // namespace

Result<json::value> decide(Context& ctx) {
  auto app = ctx.state<App>();
  if (forward_decide(ctx.state<Far>(), ctx.text("id"), ctx.text("answer"))) return json::value(nullptr);
  if (app->tools) tools::answer_card(*app->tools, ctx.text("id"), ctx.text("answer"));
  return json::value(nullptr);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
boost::asio::awaitable<Result<json::value>> diff(Context& ctx) {
  auto app = ctx.state<App>();
  if (!app->tools) co_return fail(not_ready);
  auto reading = tools::on_blocking_pool<Result<json::value>>(
      *app->tools,
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      [app, id = ctx.text("id")]() -> Result<json::value> { return change_diff(*app, id); },
      fail("The file tool stopped"));
  co_return co_await std::move(reading);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
boost::asio::awaitable<Result<json::value>> undo(Context& ctx) {
  auto app = ctx.state<App>();
  if (!app->tools) co_return fail(not_ready);
  auto undoing = tools::on_blocking_pool<Result<json::value>>(
      *app->tools,
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      [tools = app->tools, id = ctx.text("id")]() -> Result<json::value> {
        auto done = tools::undo_change(*tools, id);
        if (!done) return fail(done.error());
        return json::value(nullptr);
      },
      fail("The file tool stopped"));
  co_return co_await std::move(undoing);
}

}  // namespace corvella::far
