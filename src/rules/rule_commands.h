#pragma once
// The rule commands of the learn card and the Rules page: list, where, add and change. A rule goes
// either everywhere (the data folder's rules.md) or to one folder (its .corvella/rules.md, mirrored into
// the folder's existing agent files).
#include <boost/asio.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.h"
#include "util/json.h"
#include "util/result.h"

namespace corvella::rules {

// One line, single spaces, without leading bullets; fails when empty or over 300 characters.
Result<std::string> clean_rule(std::string_view text);

// The agent files that lie in the folder as plain files, in their fixed order.
std::vector<std::string> agent_files_in(const std::filesystem::path& folder);

// The bodies, on a folder already checked (none: everywhere).
json::object list_rules(const std::filesystem::path& data, const json::value* folders_setting);
Result<std::vector<std::string>> add_rule(const std::filesystem::path& data,
                                          const std::optional<std::filesystem::path>& folder, std::string_view rule);
Result<> change_rule(const std::filesystem::path& data, const std::optional<std::filesystem::path>& folder,
                     std::string_view old, const std::optional<std::string>& now);

asio::awaitable<Result<json::value>> rules_list(Context& ctx);    // {app}
asio::awaitable<Result<json::value>> rules_where(Context& ctx);   // {app, folder}
asio::awaitable<Result<json::value>> rules_add(Context& ctx);     // {app, rule, folder?}
asio::awaitable<Result<json::value>> rules_change(Context& ctx);  // {app, old, new?, folder?}

}  // namespace corvella::rules
