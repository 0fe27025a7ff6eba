#include "far/changes.h"

#include "core/app_state.h"
#include "far/far_records.h"
#include "far/forward.h"
#include "far/peer_calls.h"
#include "far/work_runs.h"
#include "tools/approval.h"
#include "tools/pool.h"
#include "tools/undo.h"

namespace corvella::far {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* not_ready = "The file tools are not ready yet";
constexpr auto diff_limit = std::chrono::milliseconds(10s);
constexpr auto undo_limit = std::chrono::milliseconds(15s);

// The computer that made the change, when it was another one.
asio::awaitable<std::optional<std::string>> made_elsewhere(const std::shared_ptr<App>& app, const std::string& id) {
  return tools::on_blocking_pool<std::optional<std::string>>(
      *app->tools,
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      [app, id]() -> std::optional<std::string> { return change_computer(*app, id); }, std::nullopt);
}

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
  auto finding = made_elsewhere(app, ctx.text("id"));
  if (auto computer = co_await std::move(finding)) {
    auto calling = call_far_peer(diff_limit, ctx.state<Far>(), *computer, "diff", json::object{{"id", ctx.text("id")}});
    auto got = co_await std::move(calling);
    if (!got) co_return fail(got.error().text);
    const json::value* rows = member(*got, "diff");
    co_return rows ? *rows : json::value(nullptr);
  }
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
  auto finding = made_elsewhere(app, ctx.text("id"));
  if (auto computer = co_await std::move(finding)) {
    auto calling = call_far_peer(undo_limit, ctx.state<Far>(), *computer, "undo", json::object{{"id", ctx.text("id")}});
    auto got = co_await std::move(calling);
    if (!got) co_return fail(got.error().text);
    co_return json::value(nullptr);
  }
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
