#pragma once
// Buzz's model list, made from the engines' model lists, the choice among it that the settings hold, the
// state record the Buzz menu draws, and the commands that read and change the choice.
#include <string>
#include <vector>

#include "buzz/buzz.h"
#include "util/json.h"
#include "util/result.h"

namespace corvella {
class Context;
}

namespace corvella::buzz {

// The engines' model lists as the `models` command left them: the cached copy, else the store section.
json::value models_catalog(App& app);

// Built anew from the catalog on every call: the two Claude rows, at most one ChatGPT row, at most one
// Gemini row, then every local model whose name says it reads pictures. A catalog that is not a list,
// or lacks an engine, gives only the rows that need nothing of it.
std::vector<BuzzModel> buzz_model_list(const json::value& catalog);

json::value buzz_model_json(const BuzzModel& model);

// {offered, pick, winner, uses, last, starts}, each setting read on its own.
json::value buzz_models_json(App& app);

// The list's entries with those ids, in the order of the ids: an unknown id is left out, a repeated one
// gives its entry again.
std::vector<BuzzModel> buzz_test_models(App& app, const std::vector<std::string>& ids);

// The commands `buzz_models`, `buzz_set_model` {id} and `buzz_use_best`, each answering the state record.
Result<json::value> buzz_models(Context& ctx);
Result<json::value> buzz_set_model(Context& ctx);
Result<json::value> buzz_use_best(Context& ctx);

}  // namespace corvella::buzz
