#include "screen/commands.h"

#include <exception>

#include "screen/instant.h"
#include "screen/state.h"

namespace corvella::screen {

Result<> check_mode(const json::value& v) {
  if (!v.is_string()) return {};
  auto mode = read_mode(v.get_string());
  if (!mode) return fail(std::move(mode.error()));
  return {};
}

Result<json::value> screen_get(Context& ctx) { return json::value(pane_screen_json(ctx.text("pane"))); }

Result<json::value> screen_set(Context& ctx) {
  auto mode = read_mode(ctx.text("mode"));  // read once already by the dispatcher, so it reads
  if (!mode) return fail(std::move(mode.error()));
  const bool on = ctx.flag("on");
  // Switched on where it was off: Buzz's model gets ready meanwhile.
  if (on && !screen_on(ctx.text("pane"))) start_warm_up();
  json::object entry = set_pane_screen(ctx.text("pane"), on, *mode);
  follow_screen_switch(ctx.text("pane"));
  return json::value(std::move(entry));
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> screen_spoken(Context& ctx) {
  // Named, not a temporary inside the co_await: GCC destroys such temporaries twice.
  auto working = ctx.app()->runtime.run_blocking(
      [pane = ctx.text("pane"), text = ctx.text("text")] { return screen_command(pane, text); });
  try {
    co_return co_await std::move(working);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace corvella::screen
