#pragma once
// The skills feature's commands: the names for the "/" list, one skill's switch, the page record with
// or without a new scan, and the test build's text. Each gives its not-ready answer until the start-up
// has scanned the skills.
#include <boost/asio.hpp>

#include "core/commands.h"
#include "util/json.h"

namespace corvella::rules {

asio::awaitable<Result<json::value>> skill_names(Context& ctx);    // {} -> [{name, about}]
asio::awaitable<Result<json::value>> skill_set(Context& ctx);      // {name, on} -> null
asio::awaitable<Result<json::value>> skills_rescan(Context& ctx);  // {} -> the page record
asio::awaitable<Result<json::value>> skills_page(Context& ctx);    // {} -> the page record
asio::awaitable<Result<json::value>> skills_text(Context& ctx);    // {} -> always fails

}  // namespace corvella::rules
