/*
 * Answers the skills page and the "/" list from the app's shared SkillsList. The working commands
 * first go through ready_skills, then do their file and settings work inside run_blocking, while
 * the suspended coroutine keeps alive the locals that the lambdas refer to. A refusal from
 * set_skill_switch goes back as the command's own error.
 */
#include "rules/skill_commands.h"

#include "rules/skills.h"

namespace corvella::rules {

namespace {

// The acquire load pairs with the release store at the end of scan_skills: whoever sees the mark
// also sees the lists filled before it.
std::shared_ptr<SkillsList> ready_skills(Context& ctx) {
  std::shared_ptr<SkillsList> skills = ctx.app()->skills;
  if (!skills || !skills->scanned.load(std::memory_order_acquire)) return nullptr;
  return skills;
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> skill_names(Context& ctx) {
  auto skills = ready_skills(ctx);
  if (!skills) co_return json::value(json::array{});
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    json::array out;
    // skill_switches gives just the skills that are on, so one switched off is absent here but
    // still on the page.
    for (const auto& s : skill_switches(*skills)) out.push_back(json::object{{"name", s.name}, {"about", s.about}});
    return json::value(std::move(out));
  });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> skill_set(Context& ctx) {
  auto skills = ready_skills(ctx);
  if (!skills) co_return fail("Not ready");
  std::string name = ctx.text("name");
  bool on = ctx.flag("on");
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    if (auto set = set_skill_switch(*skills, name, on); !set) return fail(set.error());
    return json::value(nullptr);
  });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> skills_rescan(Context& ctx) {
  auto skills = ready_skills(ctx);
  if (!skills) co_return json::value(nullptr);
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    // The scan must end before the record is built, or the answer would show the old list.
    scan_skills(*skills);
    return json::value(skills_page_record(*skills));
  });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> skills_page(Context& ctx) {
  auto skills = ready_skills(ctx);
  if (!skills) co_return json::value(nullptr);
  co_return co_await ctx.app()->runtime.run_blocking(
      [&]() -> Result<json::value> { return json::value(skills_page_record(*skills)); });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> skills_text(Context&) { co_return fail("Only in a test build"); }

}  // namespace corvella::rules
