#include "shell/chats.h"

#include <algorithm>

#include "core/app_state.h"
#include "shell/own_window.h"
#include "store/settings.h"
#include "sync/chat_list.h"

namespace corvella {

namespace {

using own_window::held_keys;
using KeySet = std::set<std::string>;

bool has_id(const json::value& chat, std::string_view id) {
  auto own = text_member(chat, "id");
  return own && *own == id;
}

// The stored list for a change of it. A section that is there but cannot be read fails: taking it for
// empty would write the user's chats over with the few that the caller holds. A list that did not parse
// or is not a list counts as empty only once a copy of it is kept; the write refuses it otherwise.
Result<json::array> stored_list(Store& store) {
  std::lock_guard hold(store.lock);
  auto read = read_json_section(store, "chats");
  if (!read) return fail("Could not save: " + read.error());
  if (!*read) return json::array();
  if (!(*read)->is_array()) {
    if (auto kept = keep_aside(store, "chats"); !kept) return fail(kept.error());
    return json::array();
  }
  return std::move((*read)->get_array());
}

// The page's list with each chat that an own window holds taken from the stored list, where its own
// window's saves keep it current; nothing when no stored chat is held.
std::optional<json::value> with_held_copies(const json::value& chats, const json::array& stored, const KeySet& held) {
  std::optional<json::value> merged;
  for (const auto& kept : stored) {
    auto id = text_member(kept, "id");
    if (!id || !held.contains(std::string(*id))) continue;
    if (!merged) merged = chats;
    auto& list = merged->get_array();
    auto same = std::ranges::find_if(list, [&](const json::value& c) { return has_id(c, *id); });
    if (same == list.end()) list.push_back(kept);
    else *same = kept;
  }
  return merged;
}

// Whether the calling own window may save the chat; takes over its id when the window began it or made
// it from another app's chat. Checked against every window so that a chat never saves from two places.
Result<> may_save(own_window::Windows& wins, const std::string& label, std::string_view id, const json::value& chat,
                  const json::array& stored) {
  std::lock_guard hold(wins.held_lock);
  auto holds = [](const std::vector<std::string>& keys, std::string_view key) {
    return std::ranges::find(keys, key) != keys.end();
  };
  bool elsewhere = false;
  for (const auto& [window, keys] : wins.held)
    if (window != label && holds(keys, id)) elsewhere = true;
  auto mine = wins.held.find(label);
  if (mine == wins.held.end()) return fail("This window holds no chat");
  if (holds(mine->second, id)) return {};
  if (!elsewhere) {
    const json::value* from = member(chat, "from");
    std::string from_key = std::string(from ? text_member(*from, "app").value_or("") : "") + ":" +
                           std::string(from ? text_member(*from, "id").value_or("") : "");
    bool listed = std::ranges::any_of(stored, [&](const json::value& c) { return has_id(c, id); });
    if (holds(mine->second, from_key) || !listed) {
      mine->second.emplace_back(id);
      return {};
    }
  }
  return fail("This window does not hold that chat");
}

std::size_t first_pane_messages(const json::value& chat) {
  const json::value* panes = member(chat, "panes");
  if (!panes || !panes->is_array() || panes->get_array().empty()) return 0;
  const json::value* messages = member(panes->get_array().front(), "messages");
  return messages && messages->is_array() ? messages->get_array().size() : 0;
}

// A chat that grew goes to the top of the list, as the main window shows it; an edit keeps its place.
void put_in(json::array& list, const json::value& chat, std::string_view id) {
  auto same = std::ranges::find_if(list, [&](const json::value& c) { return has_id(c, id); });
  if (same == list.end()) {
    list.insert(list.begin(), chat);
  } else if (first_pane_messages(chat) > first_pane_messages(*same)) {
    list.erase(same);
    list.insert(list.begin(), chat);
  } else {
    *same = chat;
  }
}

// The settings "folders" when it is a list of texts only.
json::value folders_of(const std::optional<json::value>& settings) {
  const json::value* folders = settings ? member(*settings, "folders") : nullptr;
  if (!folders || !folders->is_array()) return json::array();
  for (const auto& f : folders->get_array())
    if (!f.is_string()) return json::array();
  return *folders;
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> load(Context& ctx) {
  auto app = ctx.state<App>();
  auto sy = ctx.state<sync::Sync>();
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    Store& store = *app->store;
    json::object out;
    out["chats"] = sync::chats_for_load(*sy);
    auto settings = store_read(store, "settings");
    json::value folders = folders_of(settings);
    out["settings"] = settings ? std::move(*settings) : json::object();
    out["models"] = store_read(store, "models").value_or(nullptr);
    out["claudeKey"] = claude_key_setting(store);
    out["folders"] = std::move(folders);
    out["shelf"] = store_read(store, "shelf").value_or(json::object());
    return json::value(std::move(out));
  });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> save(Context& ctx) {
  const json::value& chats = ctx.json("chats");
  if (!chats.is_array()) co_return fail("Nothing to save");
  if (ctx.window() != "main") co_return fail("Only the main window saves the chat list");
  auto app = ctx.state<App>();
  auto sy = ctx.state<sync::Sync>();
  auto wins = ctx.state<own_window::Windows>();
  const json::value& last = ctx.json("last");
  const json::value& trio = ctx.json("trio");
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    {
      std::lock_guard saving(wins->saving);
      KeySet held = held_keys(*wins);
      std::optional<json::value> merged;
      if (!held.empty()) {
        auto stored = stored_list(*sy->store);
        if (!stored) return fail(stored.error());
        merged = with_held_copies(chats, *stored, held);
      }
      if (auto built = sync::build_chat_list(*sy, merged ? *merged : chats); !built) return fail(built.error());
    }
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    auto kept = change_section(*app->store, "settings", [&](json::object& settings) {
      settings["last"] = last;
      settings["trio"] = trio;
      return true;
    });
    if (!kept) return fail(kept.error());
    return json::value(nullptr);
  });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> save_one(Context& ctx) {
  const json::value& chat = ctx.json("chat");
  auto given = text_member(chat, "id");
  if (!given || given->empty() || given->size() > 99) co_return fail("A chat without an id");
  std::string id(*given);
  auto app = ctx.state<App>();
  auto wins = ctx.state<own_window::Windows>();
  auto sy = ctx.app()->state<sync::Sync>();
  if (!sy) co_return fail("The sync state of command save_one is not set up");
  const std::string& label = ctx.window();
  auto saved = co_await ctx.app()->runtime.run_blocking([&]() -> Result<> {
    std::lock_guard saving(wins->saving);
    auto stored = stored_list(*sy->store);
    if (!stored) return fail(stored.error());
    if (auto allowed = may_save(*wins, label, id, chat, *stored); !allowed) return allowed;
    put_in(*stored, chat, id);
    return sync::build_chat_list(*sy, json::value(std::move(*stored)));
  });
  if (!saved) co_return fail(saved.error());
  ctx.app()->shell.emit("chat-saved", chat, "main");
  own_window::emit_away(*ctx.app());
  co_return json::value(nullptr);
}

}  // namespace corvella
