#pragma once
// The team settings the user keeps under "team" in the settings section: for each tier ("think", "code",
// "quick") the order in which the companies ("claude", "codex", "gemini") are tried, and how many tasks
// run at once; and the choice of a company's model for a tier from the saved model list.
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.h"
#include "core/records.h"
#include "store/store.h"
#include "util/json.h"
#include "util/result.h"

namespace corvella::team {

inline constexpr std::array<std::string_view, 3> team_tiers{"think", "code", "quick"};
inline constexpr std::array<std::string_view, 3> team_companies{"claude", "codex", "gemini"};

struct TeamConfig {
  // Every tier, each with all three companies exactly once.
  std::map<std::string, std::vector<std::string>, std::less<>> order;
  unsigned parallel = 3;  // 1 to 3
};

// Never fails: what is missing or ill-formed takes its default, and a short list is filled up.
TeamConfig team_config_of(const std::optional<json::value>& team);
TeamConfig read_team_config(Store& store);
json::object team_config_json(const TeamConfig& config);

// Replaces the "team" setting whole and keeps every other key; the store's text when the section cannot
// be read or written, and "That order is not valid" (nothing written) for an unknown tier or company.
Result<> save_team_setting(Store& store, const json::object& order, std::uint64_t parallel);

// The model of the first company in `order`, not used up, whose group in the saved list has a model
// for the tier; nothing when none has.
std::optional<engines::Pick> pick_team_model(const json::value& models, std::string_view tier,
                                             const std::vector<std::string>& order,
                                             const std::set<std::string, std::less<>>& used_up);

// The reader of team_set's `order` argument: an object of lists of texts, refused in the JSON reader's words.
Result<> check_team_order(const json::value& order);

asio::awaitable<Result<json::value>> team_config(Context& ctx);
asio::awaitable<Result<json::value>> team_set(Context& ctx);

}  // namespace corvella::team
