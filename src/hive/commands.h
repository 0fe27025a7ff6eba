#pragma once
// The Hive page's commands: the map of what is on disk, and showing one of its files in its folder.
#include <boost/asio.hpp>

#include "core/commands.h"
#include "util/json.h"

namespace corvella::hive {

asio::awaitable<Result<json::value>> hive_map(Context& ctx);     // {folders} -> {nodes, links}
asio::awaitable<Result<json::value>> hive_reveal(Context& ctx);  // {path} -> null

}  // namespace corvella::hive
