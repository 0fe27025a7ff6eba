/*
 * Merges chat deltas into the phone remote's copy of the chat list and passes them on. A delta
 * enters through remote_sync or spread_phone_delta; both first merge it with apply_chat_delta and
 * then push it out as "sync". The copy and the queue of waiting deltas are both guarded by
 * mirror_lock. A start calls begin_chat_mirror, reads the store, then calls place_chat_mirror,
 * which replays the queue onto the new copy.
 */
#include "remote/chat_exchange.h"

#include <algorithm>
#include <set>

#include "core/application.h"

namespace corvella {

ChatMirror build_chat_mirror(const std::optional<json::value>& stored) {
  ChatMirror mirror{{}, json::array(), {}};
  if (!stored || !stored->is_array()) return mirror;
  for (const auto& chat : stored->get_array()) {
    auto id = chat.is_object() ? text_member(chat, "id") : std::nullopt;
    if (!id) continue;
    mirror.order.emplace_back(*id);
    mirror.chats.insert_or_assign(std::string(*id), chat);
  }
  return mirror;
}

namespace {

// The three steps run in this order so that "order" can name a chat that the same delta adds, and
// an id in both "chats" and "gone" ends up removed. A known chat only has its value replaced and
// keeps its place.
void merge_into(ChatMirror& mirror, const json::object& delta, bool from_main_window) {
  if (const auto* chats = delta.if_contains("chats"); chats && chats->is_array()) {
    for (const auto& chat : chats->get_array()) {
      auto id = chat.is_object() ? text_member(chat, "id") : std::nullopt;
      if (!id) continue;
      // A new chat goes in front, so that several new ones end up last one first.
      if (!mirror.chats.contains(*id)) mirror.order.insert(mirror.order.begin(), std::string(*id));
      mirror.chats.insert_or_assign(std::string(*id), chat);
    }
  }
  if (const auto* gone = delta.if_contains("gone"); gone && gone->is_array()) {
    for (const auto& id : gone->get_array()) {
      if (!id.is_string()) continue;
      std::string_view name = id.get_string();
      if (auto it = mirror.chats.find(name); it != mirror.chats.end()) mirror.chats.erase(it);
      std::erase(mirror.order, name);
    }
  }
  if (const auto* order = delta.if_contains("order"); order && order->is_array()) {
    // The named ids go to the end in the given order and the others keep their order before them:
    // [a, b, c, d] with "order" [c, a] becomes [b, d, c, a]. Ids without a chat are skipped.
    std::vector<std::string> taken;
    for (const auto& id : order->get_array())
      if (id.is_string() && mirror.chats.contains(std::string_view(id.get_string()))) taken.emplace_back(id.get_string());
    // These are views into taken, so taken must stay unchanged until the loop below is done.
    const std::set<std::string_view> moved(taken.begin(), taken.end());
    std::vector<std::string> order_now;
    for (auto& id : mirror.order)
      if (!moved.contains(id)) order_now.push_back(std::move(id));
    std::ranges::move(taken, std::back_inserter(order_now));
    mirror.order = std::move(order_now);
  }
  if (from_main_window) {
    if (const auto* live = delta.if_contains("live")) mirror.live = *live;
  }
}

}  // namespace

void keep_chat_mirror(RemoteState& remote) {
  if (!remote.mirror)
    remote.mirror = build_chat_mirror(remote.store ? store_read(*remote.store, "chats") : std::nullopt);
}

void begin_chat_mirror(RemoteState& remote) {
  std::lock_guard hold(remote.mirror_lock);
  remote.mirror_waiting.emplace();
}

void place_chat_mirror(RemoteState& remote, std::optional<ChatMirror> made) {
  std::lock_guard hold(remote.mirror_lock);
  // An empty `made` drops both the old copy and the queue; the next delta then builds a copy from
  // the store.
  if (made && remote.mirror_waiting)
    for (const auto& [delta, from_main_window] : *remote.mirror_waiting)
      if (delta.is_object()) merge_into(*made, delta.get_object(), from_main_window);
  remote.mirror = std::move(made);
  remote.mirror_waiting.reset();
}

void apply_chat_delta(RemoteState& remote, const json::value& delta, bool from_main_window) {
  std::lock_guard hold(remote.mirror_lock);
  if (remote.mirror_waiting) {
    // The copy being read replaces the one there now: the delta waits for it, and the store is not read
    // a second time meanwhile.
    remote.mirror_waiting->emplace_back(delta, from_main_window);
    // An old copy takes the delta too, so it stays current until the new one replaces it.
    if (!remote.mirror) return;
  } else {
    keep_chat_mirror(remote);
  }
  if (delta.is_object()) merge_into(*remote.mirror, delta.get_object(), from_main_window);
}

void spread_phone_delta(RemoteState& remote, const json::value& delta, std::uint64_t sender) {
  apply_chat_delta(remote, delta, false);
  if (auto app = remote.app.lock()) emit_to_main(*app, "remote-chats", delta);
  push_to_phones(remote, "sync", delta, sender);
}

Result<json::value> remote_sync(Context& ctx) {
  auto remote = ctx.state<RemoteState>();
  const json::value& delta = ctx.json("delta");
  apply_chat_delta(*remote, delta, true);
  push_to_phones(*remote, "sync", delta);
  return json::value(nullptr);
}

}  // namespace corvella
