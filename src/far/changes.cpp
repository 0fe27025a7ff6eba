#include "far/changes.h"

#include "core/app_state.h"
#include "far/far_records.h"
#include "far/forward.h"
#include "far/peer_calls.h"
#include "far/work_runs.h"
#include "far/work_state.h"
#include "tools/approval.h"
#include "tools/pool.h"
#include "tools/undo.h"
#include "voice/voice_card.h"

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

// The card that waits under the id, here or on the computer it came from, as this computer holds it.
std::optional<json::object> held_card(App& app, Far& far, std::string_view id) {
  {
    std::lock_guard hold(far.work->forwarded_cards_lock);
    if (auto it = far.work->forwarded_cards.find(id); it != far.work->forwarded_cards.end()) {
      if (it->second.card.empty()) return std::nullopt;
      return it->second.card;
    }
  }
  return app.tools ? tools::waiting_card_record(*app.tools, id) : std::nullopt;
}

// A spoken answer may only say yes or no, and only to a card that voice may answer; a card this
// computer does not hold is taken to need a click.
bool voice_may_answer(App& app, Far& far, std::string_view id, std::string_view answer) {
  if (answer != "yes" && answer != "no") return false;
  auto card = held_card(app, far, id);
  return card && !voice::check_card(json::value(*card)).click;
}

}  // namespace

Result<json::value> decide(Context& ctx) {
  auto app = ctx.state<App>();
  if (ctx.optional_text("by") == "voice" && !voice_may_answer(*app, *ctx.state<Far>(), ctx.text("id"), ctx.text("answer")))
    return fail(voice::needs_click_text);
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
