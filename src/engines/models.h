#pragma once
// The `models` command: what the user can pick, grouped by engine (Claude, ChatGPT, Gemini, the model
// servers), each with the plan it runs on. All four sources are asked at once and each within a bound,
// so one that hangs shows as its group's problem instead of keeping the menu empty. The answer is kept
// in the "models" section and in the application's model cache.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/runtime.h"
#include "util/json.h"
#include "util/result.h"

namespace corvella {
struct App;
class Context;
}  // namespace corvella

namespace corvella::engines {

inline constexpr std::chrono::milliseconds model_source_bound{30'000};

// A source's list of entries and its plan line.
using ModelSource = Result<std::pair<json::array, std::string>>;

// {id, name, models, plan} for a source that answered, {id, name, models: [], problem} for one that failed.
json::object model_group(std::string_view id, std::string_view name, ModelSource outcome);

// Fills each group but "local" whose `models` is empty with the models of the stored group of the same
// id (null when that group has none); `problem` stays and no `plan` is added.
void fill_from_stored(json::array& groups, const json::value& stored);

// The ChatGPT plan line for an "account/read" result.
std::string codex_plan(const Result<json::value>& account);

// Claude's models and plan from a one-off Claude Code process that is ended as soon as it answered.
asio::awaitable<ModelSource> claude_models(std::shared_ptr<App> app);

// The models and plan of "codex" or "gemini" on the kind's shared connection.
asio::awaitable<ModelSource> agent_model_group(std::string kind, std::shared_ptr<App> app);

// The four groups, stored; fails only when the "models" section cannot be written. `bound`: how long
// each source may take.
asio::awaitable<Result<json::value>> models_body(std::shared_ptr<App> app,
                                                 std::chrono::milliseconds bound = model_source_bound);

// The `models` command.
asio::awaitable<Result<json::value>> models(Context& ctx);

}  // namespace corvella::engines
