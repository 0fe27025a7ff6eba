#include "remote/remote.h"

#include "core/application.h"

namespace corvella {

void keep_remote_server(const std::shared_ptr<RemoteState>&) {}

void note_reply_for_phones(RemoteState& remote, const json::value& payload) {
  if (!payload.is_object()) return;
  const auto& o = payload.get_object();
  auto pane = text_member(payload, "pane");
  std::lock_guard hold(remote.cards_lock);
  if (o.contains("end")) {
    if (!pane) return;
    std::erase_if(remote.waiting_cards, [&](const auto& entry) { return entry.second.pane == *pane; });
    return;
  }
  const json::value* news = member(payload, "news");
  const json::value* change = news ? member(*news, "change") : nullptr;
  if (!change) return;
  auto id = text_member(*change, "id");
  if (!id) return;
  if (text_member(*change, "state") == "waiting") {
    remote.waiting_cards.insert_or_assign(std::string(*id), WaitingCard{std::string(pane.value_or("")), *change});
  } else if (auto it = remote.waiting_cards.find(*id); it != remote.waiting_cards.end()) {
    remote.waiting_cards.erase(it);
  }
}

Result<json::value> waiting_card(Context& ctx) {
  auto remote = ctx.state<RemoteState>();
  std::lock_guard hold(remote->cards_lock);
  auto it = remote->waiting_cards.find(ctx.text("id"));
  if (it == remote->waiting_cards.end()) return json::value(nullptr);
  return it->second.change;
}

engines::NewsFn reply_sink(std::shared_ptr<Application> app) {
  return [app = std::move(app)](const json::value& payload) {
    auto remote = app->state<RemoteState>();
    if (remote) note_reply_for_phones(*remote, payload);
    app->shell.emit("reply", payload);
    // No phone can pair yet, so there is nobody to relay to.
  };
}

}  // namespace corvella
