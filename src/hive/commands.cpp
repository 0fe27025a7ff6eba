#include "hive/commands.h"

#include <cstdlib>
#include <optional>

#include "hive/map.h"
#include "hive/reveal.h"
#include "rules/skills.h"
#include "store/store.h"

namespace corvella::hive {

namespace {

// $HOME when it names a folder by its full path; an unset or relative one never means the working folder.
std::filesystem::path home_folder() {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return {};
  return home;
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> hive_map(Context& ctx) {
  std::shared_ptr<rules::SkillsList> skills = ctx.app()->skills;
  if (skills && !skills->scanned.load(std::memory_order_acquire)) skills = nullptr;
  const auto& folders = ctx.texts("folders");
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    std::optional<json::array> list;
    if (skills) {
      json::object record = rules::skills_page_record(*skills);
      if (auto* found = record.if_contains("skills"); found && found->is_array())
        list = std::move(found->as_array());
    }
    return json::value(build_hive_map(home_folder(), data_folder(), folders, list ? &*list : nullptr));
  });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> hive_reveal(Context& ctx) {
  const std::string& path = ctx.text("path");
  auto& io = ctx.app()->runtime.io();
  co_return co_await ctx.app()->runtime.run_blocking(
      [&]() -> Result<json::value> { return hive_reveal(io, path); });
}

}  // namespace corvella::hive
