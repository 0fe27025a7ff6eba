/*
 * Switches one tool server on or off: server_set reads the name and state from the request, has
 * switch_tool_server do the change inside run_blocking, and answers with the state asked for.
 */
#include "rules/server_switch.h"

#include "rules/skills.h"

namespace corvella::hub {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> server_set(Context& ctx) {
  std::string name = ctx.text("name");
  bool on = ctx.flag("on");
  std::shared_ptr<rules::SkillsList> skills = ctx.app()->skills;
  if (!skills || !skills->store) co_return fail("Not ready");
  // The lambda refers to locals of this coroutine, which stay alive while it waits here.
  auto switched = co_await ctx.app()->runtime.run_blocking(
      [&] { return switch_tool_server(skills->servers, *skills->store, name, on); });
  if (!switched) co_return fail(switched.error());
  co_return json::value(on);
}

}  // namespace corvella::hub
