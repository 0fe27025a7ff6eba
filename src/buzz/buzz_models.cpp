/*
 * Turns the engines' model catalog into the rows Buzz can choose from and resolves the stored
 * choice to one model. Readers start at models_catalog, pass its result through buzz_model_list
 * and look ids up in what comes back; no list is kept between calls, so a changed catalog shows at
 * the next one. The choice lives in the settings buzz_model and buzz_winner, which pick_from reads
 * in that order. The commands that change it write through save_choice and answer with the state
 * read back after the write.
 */
#include "buzz/buzz_models.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "core/app_state.h"
#include "core/commands.h"
#include "store/settings.h"
#include "util/text.h"

namespace corvella::buzz {

namespace {

// This id is the kind, a bar and haiku_model, so the two constants must change together; from_id
// compares the model part with haiku_model to decide on a level.
constexpr std::string_view haiku_id = "claude|claude-haiku-5-5";
constexpr std::string_view haiku_model = "claude-haiku-5-5";

struct FixedRow {
  const char* model;
  const char* name;
  const char* note;
};
// These rows are offered even when the catalog has no Claude engine; the catalog adds only their
// level.
constexpr FixedRow claude_rows[] = {
    {"claude-haiku-5-5", "Claude Haiku 5.5", "Anthropic's fastest, the usual pick"},
    {"claude-sonnet-5-5", "Claude Sonnet 5.5", "Slower, reads busy screens better"},
};

constexpr const char* chatgpt_note = "Not confirmed as the fastest or as taking pictures: run the speed test";
constexpr const char* flash_note = "Gemini's Flash tier";
constexpr const char* hydrogen_note = "No Flash model in the list. Not confirmed as the fastest";
constexpr const char* local_note = "A local model whose name says it can see pictures. Not confirmed";
constexpr const char* not_listed = "That model is not in Buzz's list";
constexpr const char* no_winner = "Run the speed test first";

std::string text_or_empty(const json::value& model, std::string_view key) {
  return std::string(text_member(model, key).value_or(""));
}

// Its name when that is a text (an empty one too), else its id when that is a text, else "".
std::string display_name(const json::value& model) {
  if (auto name = text_member(model, "name")) return std::string(*name);
  return text_or_empty(model, "id");
}

// "low" when offered, else "minimal" when offered, else the first level when it is a text.
std::optional<std::string> model_level(const json::value& model) {
  const json::value* levels = member(model, "levels");
  const json::array* list = levels ? levels->if_array() : nullptr;
  if (!list || list->empty()) return std::nullopt;
  // The wanted levels form the outer loop, so preference wins over list order: ["high", "minimal",
  // "low"] gives "low", ["high", "minimal"] gives "minimal", and ["medium", "high"] falls through
  // to its first level, "medium".
  for (const char* wanted : {"low", "minimal"}) {
    bool offered = std::any_of(list->begin(), list->end(), [&](const json::value& l) {
      return l.is_string() && l.get_string() == wanted;
    });
    if (offered) return wanted;
  }
  if (list->front().is_string()) return std::string(list->front().get_string());
  return std::nullopt;
}

// The models of the catalog's first engine of that kind; none when it has no list.
const json::array* engine_models(const json::value& catalog, std::string_view kind) {
  const json::array* engines = catalog.if_array();
  if (!engines) return nullptr;
  for (const auto& engine : *engines) {
    // An engine without a text id equals no kind and is passed over. The first match decides: if
    // it has no model list the answer is null, and a later engine of the same kind is not tried.
    if (text_member(engine, "id") != kind) continue;
    const json::value* models = member(engine, "models");
    return models ? models->if_array() : nullptr;
  }
  return nullptr;
}

// The result points into the catalog's own array, so it holds only while the caller's catalog
// lives unchanged. A null list gives null, which lets callers hand over the result of
// engine_models without a check.
const json::value* first_model(const json::array* models, const std::function<bool(const json::value&)>& fits) {
  if (!models) return nullptr;
  for (const auto& m : *models)
    if (fits(m)) return &m;
  return nullptr;
}

BuzzModel row(std::string kind, std::string model, std::optional<std::string> level, std::string name,
              bool confirmed, std::string note) {
  // Joined before the moves in the return, which may leave kind and model empty.
  std::string id = kind + "|" + model;
  return BuzzModel{std::move(id), std::move(kind), std::move(model), std::move(level),
                   std::move(name), confirmed, std::move(note)};
}

// A value of another type counts as absent, so a number stored under the key leads to the same
// default as a missing key.
std::optional<std::string> text_setting(Store& store, std::string_view key) {
  auto value = setting_value(store, key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// The entry made from an id the list does not have: the kind before the first "|", the model after it.
BuzzModel from_id(const std::string& id) {
  // Starts as the Haiku model under the given id, and stays so when the id has no bar. "codex|abc"
  // becomes kind "codex", model and name "abc", no level, not confirmed. Only the first bar
  // splits: "local|a|b" keeps "a|b" as its model.
  BuzzModel made{id, "claude", std::string(haiku_model), std::nullopt, {}, false, {}};
  if (auto bar = id.find('|'); bar != std::string::npos) {
    made.kind = id.substr(0, bar);
    made.model = id.substr(bar + 1);
  }
  made.name = made.model;
  if (made.model == haiku_model) made.level = "low";
  return made;
}

// The list comes from the caller, so that one list can serve both the offered rows and the pick.
// The entry is returned as a copy and does not depend on the list afterwards.
BuzzModel pick_from(App& app, const std::vector<BuzzModel>& list) {
  std::string wanted;
  if (app.store) {
    wanted = text_setting(*app.store, "buzz_model").value_or("");
    if (wanted.empty() || wanted == "auto") wanted = text_setting(*app.store, "buzz_winner").value_or("");
  }
  if (wanted.empty()) wanted = haiku_id;
  for (const auto& entry : list)
    if (entry.id == wanted) return entry;
  return from_id(wanted);
}

std::uint64_t buzz_starts(App& app) {
  if (!app.engines) return 0;
  std::lock_guard hold(app.engines->buzz_lock);
  return app.engines->buzz_starts;
}

// Saves the choice under the store's lock, keeping every other setting, and answers the new state.
Result<json::value> save_choice(App& app, const std::string& id) {
  if (!app.store) return fail("Could not save: no data folder");
  auto saved = change_section(*app.store, "settings", [&](json::object& settings) {
    settings["buzz_model"] = id;
    return true;
  });
  if (!saved) return fail(saved.error());
  // Reached only after a successful write, so the record read here already shows the new choice.
  return buzz_models_json(app);
}

}  // namespace

json::value models_catalog(App& app) {
  if (!app.store) {
    // Without a store only the cached copy is left. With nothing cached the answer is an empty
    // array, from which buzz_model_list still makes the fixed Claude rows.
    std::lock_guard hold(app.models.lock);
    return app.models.models.value_or(json::array());
  }
  return read_models_setting(app.models, *app.store);
}

std::vector<BuzzModel> buzz_model_list(const json::value& catalog) {
  // Both patterns are fixed texts that always compile; they are compiled for each list.
  static const RE2 fast(R"((?i)mini|spark|nano|lite|flash|fast)");
  static const RE2 sees(R"((?i)llava|vision|\bvl\b|-vl|qwen.*vl|minicpm|pixtral|gemma3|moondream|bakllava)");
  std::vector<BuzzModel> list;

  const json::array* claude = engine_models(catalog, "claude");
  for (const auto& fixed : claude_rows) {
    // Looked up by exact id, only for the level; a row the catalog lacks stays in the list without
    // one.
    const json::value* listed = first_model(claude, [&](const json::value& m) { return text_member(m, "id") == fixed.model; });
    list.push_back(row("claude", fixed.model, listed ? model_level(*listed) : std::nullopt, fixed.name, true, fixed.note));
  }

  const json::array* codex = engine_models(catalog, "codex");
  // Either the id or the name may match, and the first model in catalog order wins: of "abc"
  // followed by "abc-mini" the second is taken, and a later "abc-nano" is not looked at.
  const json::value* chatgpt = first_model(codex, [&](const json::value& m) {
    auto id = text_member(m, "id");
    auto name = text_member(m, "name");
    return (id && RE2::PartialMatch(*id, fast)) || (name && RE2::PartialMatch(*name, fast));
  });
  if (!chatgpt) {
    // A second pass over the whole list, made only when no model matched the pattern. It reads the
    // id alone and minds case; if it finds nothing either, there is no codex row.
    chatgpt = first_model(codex, [](const json::value& m) {
      auto id = text_member(m, "id");
      return id && id->find("sol") != std::string_view::npos;
    });
  }
  if (chatgpt)
    list.push_back(row("codex", text_or_empty(*chatgpt, "id"), model_level(*chatgpt), "ChatGPT " + display_name(*chatgpt),
                       false, chatgpt_note));

  const json::array* gemini = engine_models(catalog, "gemini");
  const json::value* flash = first_model(gemini, [](const json::value& m) {
    auto id = text_member(m, "id");
    // Lowered first, so "Flash" in an id matches too. The name is not read here, unlike in the
    // codex search.
    return id && lower_text(*id).find("flash") != std::string::npos;
  });
  if (flash) {
    list.push_back(row("gemini", text_or_empty(*flash, "id"), model_level(*flash), "Gemini " + display_name(*flash), true,
                       flash_note));
  } else if (const json::value* hydrogen = first_model(gemini, [](const json::value& m) {
               auto id = text_member(m, "id");
               return id && id->find("hydrogen") != std::string_view::npos;
             })) {
    list.push_back(row("gemini", text_or_empty(*hydrogen, "id"), model_level(*hydrogen),
                       "Gemini " + display_name(*hydrogen), false, hydrogen_note));
  }

  if (const json::array* local = engine_models(catalog, "local")) {
    for (const auto& m : *local) {
      // The pattern is tried on the shown name, so the id counts only for a model without a name.
      // "llava" on the server "box" is labelled "llava (box)", and without a server "llava
      // (local)".
      std::string shown = display_name(m);
      if (!RE2::PartialMatch(shown, sees)) continue;
      std::string server(text_member(m, "server").value_or("local"));
      std::string label = shown;
      label += " (";
      label += server;
      label += ')';
      list.push_back(row("local", text_or_empty(m, "id"), std::nullopt, label, false, local_note));
    }
  }
  return list;
}

json::value buzz_model_json(const BuzzModel& model) {
  json::object o;
  o["id"] = model.id;
  o["kind"] = model.kind;
  o["model"] = model.model;
  // Written as null instead of being left out, so that each record has the same seven keys.
  o["level"] = model.level ? json::value(*model.level) : json::value(nullptr);
  o["name"] = model.name;
  o["confirmed"] = model.confirmed;
  o["note"] = model.note;
  return o;
}

BuzzModel pick_buzz_model(App& app) { return pick_from(app, buzz_model_list(models_catalog(app))); }

json::value buzz_models_json(App& app) {
  std::vector<BuzzModel> list = buzz_model_list(models_catalog(app));
  json::array offered;
  for (const auto& entry : list) offered.push_back(buzz_model_json(entry));
  std::string pick = app.store ? text_setting(*app.store, "buzz_model").value_or("") : std::string();
  std::string winner = app.store ? text_setting(*app.store, "buzz_winner").value_or("") : std::string();
  std::optional<json::value> last = app.store ? setting_value(*app.store, "buzz_results") : std::nullopt;
  json::object o;
  o["offered"] = std::move(offered);
  // pick is the stored choice and uses is the model it leads to. With "auto" stored and the winner
  // "gemini|abc", pick stays "auto" while uses is the entry for "gemini|abc". A stored id that has
  // left the list is still reported as pick.
  o["pick"] = pick.empty() ? std::string("auto") : pick;
  o["winner"] = winner;
  o["uses"] = buzz_model_json(pick_from(app, list));
  o["last"] = last ? std::move(*last) : json::value(nullptr);
  o["starts"] = buzz_starts(app);
  return o;
}

std::vector<BuzzModel> buzz_test_models(App& app, const std::vector<std::string>& ids) {
  std::vector<BuzzModel> list = buzz_model_list(models_catalog(app));
  std::vector<BuzzModel> chosen;
  for (const auto& id : ids) {
    auto it = std::find_if(list.begin(), list.end(), [&](const BuzzModel& m) { return m.id == id; });
    if (it != list.end()) chosen.push_back(*it);
  }
  return chosen;
}

Result<json::value> buzz_models(Context& ctx) { return buzz_models_json(*ctx.state<App>()); }

Result<json::value> buzz_set_model(Context& ctx) {
  auto app = ctx.state<App>();
  const std::string& id = ctx.text("id");
  // "auto" is no row's id, so it must pass before the check. Other ids are held against a list
  // built now: a model that has left the catalog is refused, even if it is the present choice.
  if (id != "auto") {
    std::vector<BuzzModel> list = buzz_model_list(models_catalog(*app));
    if (std::none_of(list.begin(), list.end(), [&](const BuzzModel& m) { return m.id == id; })) return fail(not_listed);
  }
  return save_choice(*app, id);
}

Result<json::value> buzz_use_best(Context& ctx) {
  auto app = ctx.state<App>();
  // The winner's id is stored as a fixed choice in place of "auto", so a later change of
  // buzz_winner does not move the pick by itself.
  std::string winner = app->store ? text_setting(*app->store, "buzz_winner").value_or("") : std::string();
  if (winner.empty()) return fail(no_winner);
  // A winner that has left the list is saved all the same: the pick then reads the model from the id.
  return save_choice(*app, winner);
}

}  // namespace corvella::buzz
