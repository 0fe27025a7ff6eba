#include "shell/chats.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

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

// What load answers around the chat list, in its order.
json::object start_answer(Store& store, json::value chats) {
  json::object out;
  out["chats"] = std::move(chats);
  auto settings = store_read(store, "settings");
  json::value folders = folders_of(settings);
  out["settings"] = settings ? std::move(*settings) : json::object();
  out["models"] = store_read(store, "models").value_or(nullptr);
  out["claudeKey"] = claude_key_setting(store);
  out["folders"] = std::move(folders);
  out["shelf"] = store_read(store, "shelf").value_or(json::object());
  return out;
}

// A chat as its row needs it: every key as it is, each pane without its messages.
json::value row_of(const json::value& chat) {
  const json::value* panes = member(chat, "panes");
  if (!panes || !panes->is_array()) return chat;
  json::object row;
  for (const auto& [key, value] : chat.get_object()) {
    if (key != "panes") {
      row.emplace(key, value);
      continue;
    }
    json::array bare;
    for (const auto& pane : value.get_array()) {
      if (!pane.is_object()) {
        bare.push_back(pane);
        continue;
      }
      json::object kept;
      for (const auto& [k, v] : pane.get_object())
        if (k != "messages") kept.emplace(k, v);
      bare.push_back(std::move(kept));
    }
    row.emplace(key, std::move(bare));
  }
  return row;
}

std::optional<std::size_t> position_of(const json::value& v) {
  if (v.is_uint64() || (v.is_int64() && v.get_int64() >= 0)) return static_cast<std::size_t>(count_of(&v));
  return std::nullopt;
}

// A list that was let go leaves its memory with the allocator, which hands it back to the system only
// from the top of its heaps: the chat list is most of what the program ever holds, so it is given back
// at once.
void give_back(json::array list) {
  if (list.empty()) return;
  list = json::array();
  malloc_trim(0);
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> load(Context& ctx) {
  auto app = ctx.state<App>();
  auto sy = ctx.state<sync::Sync>();
  co_return co_await ctx.app()->runtime.run_blocking(
      [&]() -> Result<json::value> { return json::value(start_answer(*app->store, sync::chats_for_load(*sy))); });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> load_rows(Context& ctx) {
  auto app = ctx.state<App>();
  auto sy = ctx.state<sync::Sync>();
  auto kept = ctx.state<StartingList>();
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    json::value list = sync::chats_for_load(*sy);
    if (!list.is_array()) list = json::array();
    json::array rows;
    rows.reserve(list.get_array().size());
    std::size_t chats = 0;
    for (const auto& chat : list.get_array()) {
      rows.push_back(row_of(chat));
      if (chat.is_object()) ++chats;
    }
    std::uint64_t round = 0;
    json::array before;
    {
      std::lock_guard hold(kept->lock);
      round = ++kept->round;
      before = std::exchange(kept->chats, std::move(list.get_array()));
      kept->left = chats;
    }
    give_back(std::move(before));
    json::object out = start_answer(*app->store, json::value(std::move(rows)));
    out["round"] = round;
    return json::value(std::move(out));
  });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> load_messages(Context& ctx) {
  auto kept = ctx.state<StartingList>();
  const std::uint64_t round = ctx.whole("round");
  const json::array& at = ctx.json_list("at");
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    json::array out;
    out.reserve(at.size());
    json::array done;
    {
      std::lock_guard hold(kept->lock);
      for (const auto& a : at) {
        auto i = position_of(a);
        if (round != kept->round || !i || *i >= kept->chats.size() || !kept->chats[*i].is_object()) {
          out.emplace_back(nullptr);
          continue;
        }
        // Moved out: what the page has is not kept twice, and the place reads null from now on.
        out.push_back(std::move(kept->chats[*i]));
        kept->chats[*i] = nullptr;
        --kept->left;
      }
      if (kept->left == 0) done = std::exchange(kept->chats, json::array());
    }
    give_back(std::move(done));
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
      // Two saves sent close together may run in either order: one sent before the save written last
      // holds an older list, and writing it would undo the newer.
      if (ctx.order() < wins->list_saved_by) return json::value(nullptr);
      wins->list_saved_by = ctx.order();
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
  auto saved = co_await ctx.app()->runtime.run_blocking([&]() -> Result<bool> {
    std::lock_guard saving(wins->saving);
    // As for the main window's list: a save of the chat sent before the one written last writes nothing.
    if (auto last = wins->chat_saved_by.find(id); last != wins->chat_saved_by.end() && ctx.order() < last->second)
      return false;
    auto stored = stored_list(*sy->store);
    if (!stored) return fail(stored.error());
    if (auto allowed = may_save(*wins, label, id, chat, *stored); !allowed) return fail(allowed.error());
    wins->chat_saved_by[id] = ctx.order();
    put_in(*stored, chat, id);
    if (auto built = sync::build_chat_list(*sy, json::value(std::move(*stored))); !built) return fail(built.error());
    return true;
  });
  if (!saved) co_return fail(saved.error());
  if (!*saved) co_return json::value(nullptr);
  ctx.app()->shell.emit("chat-saved", chat, "main");
  own_window::emit_away(*ctx.app());
  co_return json::value(nullptr);
}

}  // namespace corvella
