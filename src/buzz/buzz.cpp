#include "buzz/buzz.h"

#include <mutex>

#include "core/app_state.h"
#include "store/settings.h"

namespace corvella::buzz {

namespace {

constexpr std::string_view fallback_model = "claude|claude-haiku-5-5";

std::mutex loop_lock;
BuzzLoopFn& stand_in() {
  static BuzzLoopFn loop;
  return loop;
}

std::optional<std::string> text_setting(Store& store, std::string_view key) {
  auto value = setting_value(store, key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// "kind|model" with both parts present.
std::optional<std::pair<std::string, std::string>> split_choice(std::string_view choice) {
  auto bar = choice.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == choice.size()) return std::nullopt;
  return std::pair{std::string(choice.substr(0, bar)), std::string(choice.substr(bar + 1))};
}

std::string shown_name(App& app, std::string_view kind, std::string_view model) {
  if (!app.store) return std::string(model);
  json::value list = read_models_setting(app.models, *app.store);
  if (!list.is_array()) return std::string(model);
  for (const auto& group : list.as_array()) {
    const auto* g = group.if_object();
    if (!g || !g->contains("id") || g->at("id") != json::value(json::string(kind))) continue;
    const auto* models = g->if_contains("models");
    if (!models || !models->is_array()) continue;
    for (const auto& m : models->as_array()) {
      const auto* o = m.if_object();
      if (!o || !o->contains("id") || o->at("id") != json::value(json::string(model))) continue;
      if (const auto* name = o->if_contains("name"); name && name->is_string()) return std::string(name->as_string());
    }
  }
  return std::string(model);
}

}  // namespace

BuzzModel pick_buzz_model(App& app) {
  std::optional<std::string> choice;
  if (app.store) {
    choice = text_setting(*app.store, "buzz_model");
    if (!choice || *choice == "auto") choice = text_setting(*app.store, "buzz_winner");
  }
  auto parts = choice ? split_choice(*choice) : std::nullopt;
  if (!parts) parts = split_choice(fallback_model);
  BuzzModel picked{parts->first, parts->second, {}};
  picked.name = shown_name(app, picked.kind, picked.model);
  return picked;
}

boost::asio::awaitable<BuzzOutcome> buzz_loop(std::string pane, std::string task, std::string history,
                                              std::shared_ptr<App>, BuzzModel model, BuzzNews news) {
  BuzzLoopFn loop;
  {
    std::lock_guard hold(loop_lock);
    loop = stand_in();
  }
  if (loop) co_return co_await loop(std::move(pane), std::move(task), std::move(history), std::move(model),
                                    std::move(news));
  co_return BuzzFailed{"Buzz cannot be used yet on this computer", false};
}

void set_buzz_loop_for_tests(BuzzLoopFn loop) {
  std::lock_guard hold(loop_lock);
  stand_in() = std::move(loop);
}

}  // namespace corvella::buzz
