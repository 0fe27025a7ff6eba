/*
 * Turns what the agent programs report about their models into entries of one shape, with id,
 * name, note, fast, level and levels. parse_model_list starts the connection and branches on its
 * kind: the Codex kinds answer one request and have each element converted by codex_model_entry,
 * while other kinds open a session whose models go through acp_model_list. Claude's list comes in
 * from outside and needs no connection. Level names are checked against LEVELS, whose order also
 * ranks them, except in Claude's entries, which keep the reported levels as they are.
 */
#include "engines/model_lists.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "engines/agents.h"

namespace corvella::engines {

namespace {

// A missing key and a value of another type both come back as null, so callers test one pointer.
// It points into `v`, which must outlive it.
const json::value* array_member(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  return m && m->is_array() ? m : nullptr;
}

json::value copy_or_null(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  return m ? *m : json::value(nullptr);
}

// The position doubles as a rank: "low" gives 0 and "high" gives 2. A word outside LEVELS gives
// nothing, which callers use to drop it.
std::optional<std::size_t> level_index(std::string_view name) {
  auto it = std::find(LEVELS.begin(), LEVELS.end(), name);
  if (it == LEVELS.end()) return std::nullopt;
  return static_cast<std::size_t>(it - LEVELS.begin());
}

}  // namespace

json::array claude_model_list(const json::value& models) {
  json::array out;
  if (!models.is_array()) return out;
  for (const auto& m : models.as_array()) {
    if (text_member(m, "value") == "default") continue;
    json::object e;
    // The resolved id wins over the alias in "value"; with neither, the id is an explicit null, so
    // the key is still there.
    if (auto id = text_member(m, "resolvedModel")) e["id"] = *id;
    else if (auto value = text_member(m, "value")) e["id"] = *value;
    else e["id"] = nullptr;
    e["name"] = copy_or_null(m, "displayName");
    e["note"] = copy_or_null(m, "description");
    e["fast"] = bool_member(m, "supportsFastMode").value_or(false);
    e["paidFast"] = true;
    e["fastNote"] = "About 2.5x faster. Not in your plan: every message costs extra money.";
    const json::value* levels = array_member(m, "supportedEffortLevels");
    e["levels"] = levels ? *levels : json::value(json::array{});
    if (bool_member(m, "supportsEffort") == true) e["level"] = "high";
    else e["level"] = nullptr;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<json::object> codex_model_entry(const json::value& element, const re2::RE2& name_pattern) {
  if (bool_member(element, "hidden") == true) return std::nullopt;
  // Points into `element` rather than holding a copy, and stays null without a "priority" tier;
  // that null later decides both "fast" and "fastNote".
  const json::value* tier = nullptr;
  if (const json::value* tiers = array_member(element, "serviceTiers")) {
    for (const auto& t : tiers->as_array()) {
      if (text_member(t, "id") == "priority") {
        tier = &t;
        break;
      }
    }
  }
  json::array levels;
  if (const json::value* efforts = array_member(element, "supportedReasoningEfforts")) {
    for (const auto& effort : efforts->as_array()) {
      auto name = text_member(effort, "reasoningEffort");
      // Levels keep the order of the report, and a word that LEVELS lacks is dropped, not passed
      // on.
      if (name && level_index(*name)) levels.emplace_back(*name);
    }
  }
  std::string name(text_member(element, "displayName").value_or(""));
  // Only the hyphen after the version becomes a space: "GPT-5.1-Codex-Mini" turns into "GPT-5.1
  // Codex-Mini". A name that does not match stays as it is.
  RE2::Replace(&name, name_pattern, "\\1 ");
  json::object e;
  e["id"] = copy_or_null(element, "model");
  e["name"] = name;
  e["note"] = copy_or_null(element, "description");
  e["fast"] = tier != nullptr;
  e["fastNote"] = tier ? copy_or_null(*tier, "description") : json::value(nullptr);
  e["level"] = copy_or_null(element, "defaultReasoningEffort");
  e["levels"] = std::move(levels);
  return e;
}

bool levels_hold(const json::value& model, std::string_view level) {
  const json::value* levels = member(model, "levels");
  if (!levels || !levels->is_array()) return false;
  for (const auto& l : levels->get_array())
    if (l.is_string() && l.get_string() == level) return true;
  return false;
}

json::array acp_model_list(const json::value& available) {
  // The lazy first group leaves a known level to the second: "neon-3-high" splits into "neon-3"
  // and "high". An id such as "neon-3-max" has no suffix listed here, so it stays whole with an
  // empty suffix.
  static const RE2 id_pattern("^(.*?)(?:-(low|medium|high|xhigh))?$");
  static const RE2 level_name(" \\((Low|Medium|High|XHigh)\\)$");
  static const RE2 orchestrator("^Orchestrator \\((.*)\\)$");
  struct Working {
    std::string id, name;
    std::vector<std::size_t> levels;
  };
  std::vector<Working> entries;
  if (available.is_array()) {
    for (const auto& m : available.as_array()) {
      auto model_id = text_member(m, "modelId");
      if (!model_id || model_id->empty() || model_id->starts_with("claude")) continue;
      std::string base, suffix;
      if (!RE2::FullMatch(*model_id, id_pattern, &base, &suffix)) continue;
      // A linear search keeps the entries in the order in which their base ids first appear; the
      // first variant seen also supplies the name.
      auto it = std::find_if(entries.begin(), entries.end(), [&](const Working& w) { return w.id == base; });
      if (it == entries.end()) {
        std::string name(text_member(m, "name").value_or(""));
        // The level has to go before the next replacement. On "Orchestrator (Neon) (High)" that
        // greedy pattern would otherwise capture "Neon) (High".
        RE2::Replace(&name, level_name, "");
        RE2::Replace(&name, orchestrator, "Orchestrator \\1");
        entries.push_back(Working{base, std::move(name), {}});
        // push_back may move the elements, so the iterator is taken afresh.
        it = std::prev(entries.end());
      }
      if (!suffix.empty())
        if (auto index = level_index(suffix)) it->levels.push_back(*index);
    }
  }
  json::array out;
  for (auto& w : entries) {
    // std::unique removes only neighbouring duplicates, so sorting comes first. Indexes 2, 0, 2
    // become 0, 2 and are written out as "low", "high".
    std::sort(w.levels.begin(), w.levels.end());
    w.levels.erase(std::unique(w.levels.begin(), w.levels.end()), w.levels.end());
    json::array levels;
    for (auto i : w.levels) levels.emplace_back(LEVELS[i]);
    json::object e;
    e["id"] = w.id;
    e["name"] = w.name;
    e["note"] = "";
    // Asked before the next line moves the array away.
    bool any = !levels.empty();
    e["levels"] = std::move(levels);
    if (any) e["level"] = "high";
    else e["level"] = nullptr;
    out.push_back(std::move(e));
  }
  return out;
}

asio::awaitable<Result<json::array>> parse_model_list(ConnectionRef connection, std::shared_ptr<App> app) {
  auto initializing = agent_initialize(connection);
  auto ready = co_await std::move(initializing);
  if (!ready) co_return fail(ready.error());
  if (connection->kind == "codex" || connection->kind == "codex-key") {
    static const RE2 name_pattern("^(GPT-[\\d.]+)-");
    auto asking = rpc_request(connection, "model/list", json::object{{"limit", 100}});
    auto answer = co_await std::move(asking);
    if (!answer) co_return fail(answer.error());
    json::array out;
    // An answer without a "data" array gives an empty list, not a failure.
    if (const json::value* data = array_member(*answer, "data"))
      for (const auto& element : data->as_array())
        if (auto e = codex_model_entry(element, name_pattern)) out.push_back(std::move(*e));
    co_return out;
  }
  auto opening = agent_new_session(app, connection, "", connection->kind, std::nullopt, false);
  auto session = co_await std::move(opening);
  if (!session) co_return fail(session.error());
  json::array out = acp_model_list((*session)->models);
  // The connection holds the kept session, so the session must not hold the connection.
  (*session)->connection.reset();
  // Declared outside the locked block, so a session that is replaced here is released only after
  // the lock is free.
  std::shared_ptr<AgentSession> old;
  {
    std::lock_guard hold(connection->kept_lock);
    old = std::exchange(connection->kept, std::move(*session));
  }
  co_return out;
}

}  // namespace corvella::engines
