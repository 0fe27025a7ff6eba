#pragma once
// The agent programs' own reports of their models, turned into the entries of the model list: Claude
// Code's start-up answer, the Codex app-server's "model/list", and the models a new session of the
// Google agent offers.
#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "engines/rpc.h"
#include "util/json.h"
#include "util/result.h"

namespace corvella {
struct App;
}

namespace re2 {
class RE2;
}

namespace corvella::engines {

// The effort levels, lowest first; a level is always one of these words.
inline constexpr std::array<std::string_view, 6> LEVELS{"low", "medium", "high", "xhigh", "max", "ultra"};

// The entries of Claude Code's `models` array; "default" is left out.
json::array claude_model_list(const json::value& models);

// One element of "model/list"'s `data`, or nothing for a hidden model. `name_pattern` captures the
// "GPT-<version>" head of a display name.
std::optional<json::object> codex_model_entry(const json::value& element, const re2::RE2& name_pattern);

// The connection's models: Codex through "model/list", the Google agent through a new session, which the
// connection then keeps. Fails with the text of the exchange that failed.
asio::awaitable<Result<json::array>> parse_model_list(ConnectionRef connection, std::shared_ptr<App> app);

// The Google agent's `availableModels` as entries: level suffixes folded into one entry per base id,
// "claude" ids left out.
json::array acp_model_list(const json::value& available);

// Whether a model list entry's "levels" hold that level.
bool levels_hold(const json::value& model, std::string_view level);

}  // namespace corvella::engines
