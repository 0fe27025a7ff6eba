/*
 * Ties a fixed table of job kinds to the models the user really has. The `routes` command reads
 * the saved list away from the worker threads and hands it to resolved_routes, which goes through
 * the table and asks model_for for each row's model. A row without a match is left out, so the
 * result can be shorter than the table.
 */
#include "engines/routes.h"

#include "engines/model_lists.h"

#include "core/app_state.h"
#include "core/off_workers.h"

namespace corvella::engines {

// The second column is searched for as part of a model id, with case mattering, so a short name
// keeps matching when the id around it changes. The row order is the order of the output.
const std::array<RouteRow, 8> ROUTES{{
    {"claude", "haiku", "low", "low", "Quick questions and small edits", "Anthropic's fastest"},
    {"claude", "opus", "medium", "high", "Writing, planning, business and content",
     "Anthropic's everyday pick for real work"},
    {"claude", "opus", "high", "xhigh", "Code, bugs and file changes", "Anthropic's pick for complex work"},
    {"claude", "fable", "high", "xhigh", "The hardest problems, when the others would struggle",
     "Anthropic's pick for the toughest work"},
    {"codex", "astra", "high", "xhigh", "3D, design, creative visuals, web apps and computer tasks", "Tovar's pick"},
    {"codex", "sol", "medium", "medium", "Making a new picture, or changing one", "ChatGPT has the picture maker"},
    {"gemini", "hydrogen", "medium", "high", "Anything about a video or audio, like picking clips", "Tovar's pick"},
    {"gemini", "neon", "high", "xhigh", "Very long documents and second opinions", "Your own rule"},
}};

namespace {

// The list must be an array, which resolved_routes checks first. The first group of the row's kind
// decides: if it has no match, later groups are not tried. The result points into the list and is
// valid only while that lives unchanged.
const json::value* model_for(const json::value& list, const RouteRow& row) {
  for (const auto& group : list.get_array()) {
    if (text_member(group, "id") != row.kind) continue;
    const json::value* models = member(group, "models");
    if (!models || !models->is_array()) return nullptr;
    for (const auto& model : models->get_array()) {
      auto id = text_member(model, "id");
      // An orchestrator runs other models; it is never the one a job goes to.
      if (id && id->find(row.model) != std::string_view::npos && id->find("orchestrator") == std::string_view::npos)
        return &model;
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace

json::array resolved_routes(const json::value& model_list) {
  json::array out;
  if (!model_list.is_array()) return out;
  for (const auto& row : ROUTES) {
    const json::value* model = model_for(model_list, row);
    if (!model) continue;
    const json::value* id = member(*model, "id");
    const json::value* name = member(*model, "name");
    const json::value* usual = member(*model, "level");
    // A level the model lacks falls back to the model's own usual level, then to null. For a row
    // with "high" and "xhigh", a model holding only "high" gives "high" for both; one holding
    // neither, with usual level "medium", gives "medium" for both.
    json::value level = levels_hold(*model, row.level) ? json::value(row.level) : usual ? *usual : json::value(nullptr);
    // Copies `level`, so it has to come before the push below moves it away.
    json::value hard = levels_hold(*model, row.hard) ? json::value(row.hard) : level;
    out.push_back(json::object{{"kind", row.kind},
                               {"model", id ? *id : json::value(nullptr)},
                               {"name", name ? *name : json::value(nullptr)},
                               {"level", std::move(level)},
                               {"hard", std::move(hard)},
                               {"what", row.what},
                               {"based", row.based}});
  }
  return out;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> routes(Context& ctx) {
  auto app = ctx.state<App>();
  auto reading = off_the_workers(app->runtime, [&] { return read_models_setting(app->models, *app->store); });
  json::value list = co_await std::move(reading);
  co_return json::value(resolved_routes(list));
}

}  // namespace corvella::engines
