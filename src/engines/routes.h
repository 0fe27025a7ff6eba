#pragma once
// The routes table: which engine, model and level suits which kind of job. Auto's router is told to
// pick one of its lines, and the page shows the same resolved lines to the user, so what the user reads
// is what Auto follows.
#include <array>
#include <string_view>

#include "core/commands.h"
#include "util/json.h"

namespace corvella::engines {

struct RouteRow {
  std::string_view kind;   // "claude", "codex" or "gemini"
  std::string_view model;  // looked for inside the model ids of that kind
  std::string_view level;  // for ordinary jobs
  std::string_view hard;   // for a job that is clearly hard
  std::string_view what;
  std::string_view based;
};

extern const std::array<RouteRow, 8> ROUTES;

// The rows that have a model in the list, each tied to its first matching model, in table order: each
// {kind, model, name, level, hard, what, based}. Anything but an array of groups gives none.
json::array resolved_routes(const json::value& model_list);

// The `routes` command: the table resolved against the saved model list.
asio::awaitable<Result<json::value>> routes(Context& ctx);

}  // namespace corvella::engines
