/*
 * Reads the "backup" setting into a full set of monthly caps and saves changes to it. Stored
 * values and new ones pass the same test, cap_of, but with different results: a bad stored cap is
 * replaced by a fallback, while a bad new one refuses the command. Both the readers and the
 * command build on caps_of, so the command merges its changes into the same caps that a reader
 * would see.
 */
#include "api/backup.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "core/app_state.h"
#include "core/records.h"
#include "store/settings.h"

namespace corvella::api {

namespace {

constexpr std::array<std::string_view, 3> companies = {"claude", "codex", "gemini"};
constexpr const char* bad_cap_text = "A limit has to be a number of dollars, 0 or more";

// Zero is a cap of its own, distinct from nothing: 0 passes, while -1 and infinity give nothing
// and leave the choice of a fallback to the caller.
std::optional<double> cap_of(const json::value* v) {
  if (!v) return std::nullopt;
  auto n = number_of(*v);
  if (!n || !std::isfinite(*n) || *n < 0) return std::nullopt;
  return n;
}

// The caps that a stored "backup" value (or none) gives, as backup_caps_settings tells.
json::object caps_of(const json::value* backup) {
  const json::value* caps = backup ? member(*backup, "caps") : nullptr;
  // The older single cap stands in for each company without a usable one of its own: {"cap": 50,
  // "caps": {"claude": 5}} gives claude 5, codex 50 and gemini 50.
  double older = cap_of(backup ? member(*backup, "cap") : nullptr).value_or(default_monthly_cap);
  json::object out;
  for (std::string_view company : companies) out[company] = cap_of(caps ? member(*caps, company) : nullptr).value_or(older);
  return out;
}

bool is_company(std::string_view name) {
  return std::find(companies.begin(), companies.end(), name) != companies.end();
}

}  // namespace

json::object backup_caps_settings(Store& store) {
  auto backup = setting_value(store, "backup");
  return caps_of(backup ? &*backup : nullptr);
}

std::string cap_reached_text(std::string_view company, double cap) {
  // Wide enough for the longest fixed form of a double (about 330 characters for the smallest ones).
  char dollars[400];
  // With no precision given, to_chars writes the fewest digits that read back as the same double,
  // and the fixed format keeps large caps out of exponent form.
  auto written = std::to_chars(dollars, dollars + sizeof dollars, cap, std::chars_format::fixed);
  std::string_view shown(dollars, written.ec == std::errc() ? written.ptr - dollars : 0);
  return "Your " + std::string(company) + " API limit for this month ($" + std::string(shown) +
         ") is reached. You can change it on the Usage and keys page.";
}

// Looks at types alone, so {"claude": -1} passes here and is refused later by backup_command with
// its own text.
Result<> check_caps(const json::value& caps) {
  auto wrong = [](const json::value& v, std::string_view expected) {
    return fail("invalid type: " + engines::describe_found(v) + ", expected " + std::string(expected));
  };
  if (!caps.is_object()) return wrong(caps, "a map");
  for (const auto& [name, value] : caps.get_object())
    if (!value.is_number()) return wrong(value, "f64");
  return {};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> backup_command(Context& ctx) {
  bool auto_switch = ctx.flag("auto");
  const json::value& given = ctx.record("caps");
  const json::object* changes = given.if_object();
  if (!changes) co_return fail(bad_cap_text);
  // Every entry is checked before the store is touched, so a bad second entry cannot leave the
  // first one saved.
  for (const auto& [name, value] : *changes) {
    if (!is_company(name) || !cap_of(&value)) co_return fail(bad_cap_text);
  }
  auto app = ctx.state<App>();
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    auto saved = change_section(*app->store, "settings", [&](json::object& settings) {
      // Starting from the stored caps keeps the companies not named: with 20 for each, {"codex":
      // 5} changes codex and leaves the others at 20. An older single cap has been spread over the
      // three by now, so replacing the whole value below does not lose it.
      json::object caps = caps_of(settings.if_contains("backup"));
      for (const auto& [name, value] : *changes) caps[name] = value.to_number<double>();
      settings["backup"] = json::object{{"auto", auto_switch}, {"caps", std::move(caps)}};
      return true;
    });
    if (!saved) return fail(saved.error());
    return json::value(nullptr);
  });
}

}  // namespace corvella::api

namespace corvella {

BackupSetting backup_setting(Store& store) {
  BackupSetting out;
  if (auto backup = setting_value(store, "backup")) out.auto_switch = bool_member(*backup, "auto").value_or(false);
  out.caps = api::backup_caps_settings(store);
  return out;
}

}  // namespace corvella
