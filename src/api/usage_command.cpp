/*
 * Builds the page's answer in one job of store reads, handed to `on_blocking_pool` together with
 * the error to use when the reading fails. The coroutine only prepares the pool and waits for the
 * combined object.
 */
#include "api/usage_command.h"

#include "api/backup.h"
#include "core/app_state.h"
#include "store/keys.h"
#include "store/settings.h"
#include "store/usage.h"
#include "tools/pool.h"

namespace corvella {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> usage_command(Context& ctx) {
  auto app = ctx.state<App>();
  tools::BlockingPool pool;
  // The pool posts work to the runtime's blocking executor and holds its own copy of `runtime`.
  // Without a runtime it is passed on empty.
  if (app->runtime)
    pool = [runtime = app->runtime](std::function<void()> work) { asio::post(runtime->blocking(), std::move(work)); };
  auto reading = tools::on_blocking_pool<Result<json::value>>(
      std::move(pool),
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      [app]() -> Result<json::value> {
        // The job captures `app` by value and nothing of `ctx`, so it does not lean on the
        // command's Context while it runs.
        Store& store = *app->store;
        BackupSetting backup = backup_setting(store);
        json::array month = read_usage_ledger(store);
        json::object keys = key_status(store);
        // Claude answers on the saved key unless the user turned that off with exactly false.
        auto claude_key = setting_value(store, "claude_key");
        // A missing setting or one that is not a boolean counts as on, the same rule
        // `claude_sign_in` applies, so the page and the turns agree.
        const bool claude_on_key = !(claude_key && claude_key->is_bool() && !claude_key->get_bool());
        return json::object{{"month", std::move(month)},
                            {"keys", std::move(keys)},
                            {"claudeKey", claude_on_key},
                            {"backup", json::object{{"auto", backup.auto_switch}, {"caps", std::move(backup.caps)}}}};
      },
      fail("The usage could not be read"));
  co_return co_await std::move(reading);
}

}  // namespace corvella
