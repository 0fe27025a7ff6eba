/*
 * Turns the stored "team" value into a complete configuration, writes a new one back, and picks a
 * model from it. Reading is lenient: a missing or malformed part falls back to a default, so
 * callers get a list for each tier and a parallel count from 1 to 3. Saving is strict about names,
 * and refuses an unknown tier or company before the store is touched. The pick walks a tier's
 * order and matches a fixed table of name parts against the model list. The two commands at the
 * end run the store work through run_blocking.
 */
#include "team/config.h"

#include <algorithm>

#include "core/app_state.h"
#include "store/settings.h"

namespace corvella::team {

namespace {

constexpr const char* bad_order_text = "That order is not valid";

bool is_company(std::string_view s) { return std::ranges::find(team_companies, s) != team_companies.end(); }
bool is_tier(std::string_view s) { return std::ranges::find(team_tiers, s) != team_tiers.end(); }

// Takes the known names in stored order, first occurrence only, then appends the missing ones in
// their default order. A stored ["codex", "x", "codex"] gives codex, claude, gemini; a null or
// non-array gives the default order.
std::vector<std::string> read_order(const json::value* stored) {
  std::vector<std::string> out;
  if (stored && stored->is_array())
    for (const auto& item : stored->get_array())
      if (item.is_string()) {
        std::string_view company = item.get_string();
        if (is_company(company) && std::ranges::find(out, company) == out.end()) out.emplace_back(company);
      }
  for (auto company : team_companies)
    if (std::ranges::find(out, company) == out.end()) out.emplace_back(company);
  return out;
}

// A missing, negative or non-integer value gives 3, while a whole number is clamped: 0 becomes 1
// and 7 becomes 3.
unsigned read_parallel(const json::value* stored) {
  // Only a whole JSON number counts; 2.0 is written as a real number and is not one.
  std::uint64_t n = 0;
  if (stored && stored->is_uint64()) n = stored->get_uint64();
  else if (stored && stored->is_int64() && stored->get_int64() >= 0) n = static_cast<std::uint64_t>(stored->get_int64());
  else return 3;
  // The clamp comes before the narrowing, because 4294967296 cast to a 32-bit unsigned first would
  // become 0 and then 1 instead of 3.
  return static_cast<unsigned>(std::clamp<std::uint64_t>(n, 1, 3));
}

struct Wanted {
  std::string_view company, tier;
  std::array<std::string_view, 2> looked_for;  // an empty second: only one
  std::string_view level;
};

// The name parts are tried left to right, so the second is a fallback. Each company needs a row
// for each tier, since a pair without one is passed over in the pick.
constexpr Wanted wanted_models[] = {
    {"claude", "think", {"opus", ""}, "high"},
    {"claude", "code", {"sonnet", ""}, "medium"},
    {"claude", "quick", {"haiku", ""}, "low"},
    {"codex", "think", {"astra", ""}, "high"},
    {"codex", "code", {"sol", ""}, "medium"},
    {"codex", "quick", {"mini", "sol"}, "low"},
    {"gemini", "think", {"neon", ""}, "high"},
    {"gemini", "code", {"neon", ""}, "medium"},
    {"gemini", "quick", {"hydrogen", "flash"}, "low"},
};

const Wanted* wanted_for(std::string_view company, std::string_view tier) {
  for (const auto& w : wanted_models)
    if (w.company == company && w.tier == tier) return &w;
  return nullptr;
}

// The models of the first group of that company; nullptr when there is none or it lists nothing.
const json::array* company_models(const json::array& groups, std::string_view company) {
  // The first group with the id decides: if its list is empty, a later group with the same id is
  // not looked at.
  for (const auto& group : groups) {
    auto id = text_member(group, "id");
    if (!id || *id != company) continue;
    const json::value* models = member(group, "models");
    if (!models || !models->is_array() || models->get_array().empty()) return nullptr;
    return &models->get_array();
  }
  return nullptr;
}

// The match is by substring and the list's own order breaks ties. A model returned from here has a
// text "id", which pick_team_model relies on.
const json::value* first_model_with(const json::array& models, std::string_view part) {
  for (const auto& m : models) {
    auto id = text_member(m, "id");
    // The orchestrators run other models and answer no task themselves.
    if (id && id->find(part) != std::string_view::npos && id->find("orchestrator") == std::string_view::npos)
      return &m;
  }
  return nullptr;
}

// The wanted level is used only if the model lists it; otherwise the model's own "level" stands,
// and without that there is none.
std::optional<std::string> level_of(const json::value& model, std::string_view wanted) {
  if (const json::value* levels = member(model, "levels"); levels && levels->is_array())
    for (const auto& l : levels->get_array())
      if (l.is_string() && l.get_string() == wanted) return std::string(wanted);
  if (auto own = text_member(model, "level")) return std::string(*own);
  return std::nullopt;
}

std::unexpected<std::string> wrong_type(const json::value& v, std::string_view expected) {
  return fail("invalid type: " + engines::describe_found(v) + ", expected " + std::string(expected));
}

}  // namespace

TeamConfig team_config_of(const std::optional<json::value>& team) {
  TeamConfig config;
  const json::value* value = team ? &*team : nullptr;
  const json::value* order = value ? member(*value, "order") : nullptr;
  for (auto tier : team_tiers)
    config.order[std::string(tier)] = read_order(order && order->is_object() ? member(*order, tier) : nullptr);
  config.parallel = read_parallel(value && value->is_object() ? member(*value, "parallel") : nullptr);
  return config;
}

TeamConfig read_team_config(Store& store) { return team_config_of(setting_value(store, "team")); }

json::object team_config_json(const TeamConfig& config) {
  json::object order;
  for (const auto& [tier, companies] : config.order) {
    json::array list;
    for (const auto& c : companies) list.emplace_back(c);
    order[tier] = std::move(list);
  }
  json::object out;
  out["order"] = std::move(order);
  out["parallel"] = config.parallel;
  return out;
}

// Tests types only, so an unknown tier or company name passes here and is refused in
// save_team_setting.
Result<> check_team_order(const json::value& order) {
  if (!order.is_object()) return wrong_type(order, "a map");
  for (const auto& [tier, list] : order.get_object()) {
    if (!list.is_array()) return wrong_type(list, "a sequence");
    for (const auto& item : list.get_array())
      if (!item.is_string()) return wrong_type(item, "a string");
  }
  return {};
}

// Short lists and repeated companies are accepted and stored as given; read_order fills and
// dedupes them on the next read.
Result<> save_team_setting(Store& store, const json::object& order, std::uint64_t parallel) {
  for (const auto& [tier, list] : order) {
    if (!is_tier(tier) || !list.is_array()) return fail(bad_order_text);
    for (const auto& item : list.get_array())
      if (!item.is_string() || !is_company(item.get_string())) return fail(bad_order_text);
  }
  json::object team;
  team["order"] = order;
  team["parallel"] = std::clamp<std::uint64_t>(parallel, 1, 3);
  return change_section(store, "settings", [&](json::object& settings) {
    settings["team"] = std::move(team);
    return true;
  });
}

std::optional<engines::Pick> pick_team_model(const json::value& models, std::string_view tier,
                                             const std::vector<std::string>& order,
                                             const std::set<std::string, std::less<>>& used_up) {
  if (!models.is_array() || models.get_array().empty()) return std::nullopt;
  for (const auto& company : order) {
    if (used_up.contains(company)) continue;
    const Wanted* wanted = wanted_for(company, tier);
    if (!wanted) continue;
    const json::array* list = company_models(models.get_array(), company);
    if (!list) continue;
    // The second part counts only when the first matches nothing: for codex "quick", a "mini"
    // model wins even if a "sol" model is listed before it.
    const json::value* chosen = nullptr;
    for (auto part : wanted->looked_for)
      if (!part.empty() && !chosen) chosen = first_model_with(*list, part);
    // A company without a matching model doesn't end the search; the next in the order is tried.
    if (!chosen) continue;
    return engines::Pick{company, std::string(*text_member(*chosen, "id")), level_of(*chosen, wanted->level), false};
  }
  return std::nullopt;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> team_config(Context& ctx) {
  auto app = ctx.state<App>();
  // The lambda captures by reference, which holds because this coroutine's frame, with app in it,
  // stays alive until the awaited work is done.
  co_return co_await ctx.app()->runtime.run_blocking(
      [&]() -> Result<json::value> { return json::value(team_config_json(read_team_config(*app->store))); });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> team_set(Context& ctx) {
  auto app = ctx.state<App>();
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    // Read as an object by the dispatcher's check of the argument.
    auto saved = save_team_setting(*app->store, ctx.record("order").get_object(), ctx.whole("parallel"));
    if (!saved) return fail(std::move(saved.error()));
    return json::value(nullptr);
  });
}

}  // namespace corvella::team
