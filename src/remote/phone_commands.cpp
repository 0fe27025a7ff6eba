/*
 * Answers the commands a phone sends by running the PC page's own commands or a few entries
 * written here. phone_dispatch looks the name up in a table: a listed PC command gets only the
 * arguments its entry names, an entry of this code goes to own_entry, and all other names are
 * refused. Both ways reach PC commands through run_pc_command, which turns their callback into
 * something a coroutine can await. A command is therefore open to phones only if one of the two
 * tables names it.
 */
#include "remote/phone_commands.h"

#include <array>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/app_state.h"
#include "core/application.h"
#include "core/command.h"
#include "core/commands.h"
#include "remote/chat_exchange.h"
#include "remote/voice_relay.h"
#include "store/settings.h"

namespace corvella {

namespace {

// How a phone's argument goes on to the PC command.
enum class Read : std::uint8_t {
  text,    // a string as it is, anything else as the empty text
  folder,  // a string as it is; anything else is left out
  value,   // as it came, left out when missing
};

struct Arg {
  std::string_view key;
  Read read;
};

// What a phone sees of a successful answer: the PC command's own value, or a plain null in its
// place. Failures are passed on in both cases.
enum class Gives : std::uint8_t { as_is, null };

// An entry that runs the PC command of the same name.
struct PcEntry {
  std::string_view name;
  // Unused places keep an empty key, at which pc_args stops, so arguments must be filled from the
  // front without a gap.
  std::array<Arg, 3> args{};
  Gives gives = Gives::as_is;
};

constexpr Arg text(std::string_view key) { return {key, Read::text}; }
constexpr Arg folder{"folder", Read::folder};
constexpr Arg value(std::string_view key) { return {key, Read::value}; }

// Each name must be that of a registered PC command, or the phone gets the unknown-command error
// when it calls it. This table is searched before own_entries, so a name in both would never reach
// own_entry.
constexpr std::array pc_entries{
    PcEntry{"warm", {text("pane"), value("pick"), folder}, Gives::null},
    PcEntry{"diff", {text("id")}},
    PcEntry{"undo", {text("id")}},
    PcEntry{"macs", {}},
    PcEntry{"models", {}},
    PcEntry{"routes", {}},
    PcEntry{"choose", {value("messages"), folder}},
    PcEntry{"decide", {text("id"), text("answer")}, Gives::null},
    PcEntry{"pasted", {text("mime"), text("data")}},
    PcEntry{"picture", {text("path")}},
    PcEntry{"far_list", {}},
    PcEntry{"far_look", {text("id")}},
    PcEntry{"far_picture", {text("id"), text("address"), folder}},
    PcEntry{"drop_pane", {text("pane")}, Gives::null},
    PcEntry{"mac_shelf", {text("host")}},
    PcEntry{"chat_stamp", {text("kind"), text("id")}},
    PcEntry{"resume_link", {text("pane"), text("kind"), text("id")}},
    PcEntry{"chat_folder", {text("kind"), text("id")}},
    PcEntry{"waiting_card", {text("id")}},
    PcEntry{"find_picture", {text("address"), folder}},
    PcEntry{"profile", {}},
};

// The entries answered here, or by a PC command with more around it.
constexpr std::array<std::string_view, 9> own_entries{"load",      "stop",       "newer",     "shelf",    "folder",
                                                      "open_chat", "voice_start", "voice_hear", "voice_end"};

// Joined at compile time from the two tables that phone_dispatch searches, so the published names
// cannot drift from what is answered.
constexpr auto all_names = [] {
  std::array<std::string_view, pc_entries.size() + own_entries.size()> names{};
  std::size_t i = 0;
  for (const auto& e : pc_entries) names[i++] = e.name;
  for (auto name : own_entries) names[i++] = name;
  return names;
}();

// Decides only the wording of the refusal. A PC command missing from this list is still refused,
// just as an unknown one.
constexpr std::array<std::string_view, 11> pc_only{"usage",      "burn",       "save",       "backup",
                                                   "restart",    "key_save",   "add_files",  "plan_usage",
                                                   "key_remove", "claude_key", "save_picture"};

std::string text_arg(const json::object& args, std::string_view key) {
  const auto* v = args.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Copies only the keys the entry lists, so a phone cannot slip further arguments to a PC command.
// For "choose", a request with messages, a folder of 5 and an extra key passes on messages alone:
// the folder is no string and the extra key is not listed.
json::object pc_args(const PcEntry& entry, const json::object& args) {
  json::object out;
  for (const Arg& a : entry.args) {
    if (a.key.empty()) break;
    const auto* v = args.if_contains(a.key);
    switch (a.read) {
      case Read::text:
        out[a.key] = text_arg(args, a.key);
        break;
      case Read::folder:
        if (v && v->is_string()) out[a.key] = *v;
        break;
      case Read::value:
        if (v) out[a.key] = *v;
        break;
    }
  }
  return out;
}

using AnswerSlot = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<json::value>)>;

// The callback shares ownership of the slot, so an answer that comes after the waiting coroutine
// has gone still finds a live channel.
Call call_answering_into(std::string_view name, json::object args, const std::shared_ptr<AnswerSlot>& slot) {
  return Call{std::string(name), json::value(std::move(args)), std::nullopt,
              [slot](Result<json::value> answer) { slot->try_send(boost::system::error_code{}, std::move(answer)); }};
}

// Runs the PC page's command of that name, as the dispatcher would for a page, and awaits its answer.
asio::awaitable<Result<json::value>> run_pc_command(AppHandle app, std::string name, json::object args) {
  const Command* command = find_command(name);
  if (!command) co_return fail(unknown_phone_command_text);
  // Room for one answer lets a command answer before anyone waits; with no room, try_send would
  // fail and that answer would be lost. The channel is the concurrent kind, so the answer may come
  // from another thread.
  auto slot = std::make_shared<AnswerSlot>(co_await asio::this_coro::executor, 1);
  run_command(*command, app, call_answering_into(name, std::move(args), slot));
  // A body that answers inline has answered by now: taken here, its answer skips a trip through the
  // scheduler.
  std::optional<Result<json::value>> ready;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  slot->try_receive([&](boost::system::error_code, Result<json::value> answer) { ready = std::move(answer); });
  if (ready) co_return std::move(*ready);
  // Not a structured binding: GCC 12 may destroy a bound answer twice in a coroutine.
  std::tuple<boost::system::error_code, Result<json::value>> got =
      co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
  // An error here means the wait itself ended without an answer, for instance by cancellation. A
  // command's own failure travels inside the result and is returned below.
  if (std::get<0>(got)) co_return fail(stopped_answering_text);
  co_return std::move(std::get<1>(got));
}

json::array settings_folders(Store& store) {
  auto folders = setting_value(store, "folders");
  if (!folders || !folders->is_array()) return {};
  const auto& list = folders->get_array();
  // All or nothing: a single entry that is not a string makes the phone start with no folders.
  if (!std::ranges::all_of(list, [](const json::value& v) { return v.is_string(); })) return {};
  return list;
}

// The phone's start state: the shared chat list, the cards that wait and what its page draws with.
json::object start_state(RemoteState& remote, App& app) {
  json::array chats;
  json::value live;
  {
    // The order, the chats and the live value are read under one lock, after keep_chat_mirror has
    // run, so they fit together. An id in the order without a chat is skipped. The cards are read
    // later under their own lock, with this one released.
    std::lock_guard hold(remote.mirror_lock);
    keep_chat_mirror(remote);
    for (const auto& id : remote.mirror->order)
      if (auto it = remote.mirror->chats.find(id); it != remote.mirror->chats.end()) chats.push_back(it->second);
    live = remote.mirror->live;
  }
  json::array waiting;
  {
    std::lock_guard hold(remote.cards_lock);
    for (const auto& [id, card] : remote.waiting_cards) waiting.push_back(card.change);
  }
  json::object out;
  out["chats"] = std::move(chats);
  out["live"] = std::move(live);
  out["waiting"] = std::move(waiting);
  // Settings never stored become null here, and an empty object for the shelf, so the keys are
  // present either way.
  out["settings"] = json::object{{"last", setting_value(*app.store, "last").value_or(nullptr)}};
  out["models"] = read_models_setting(app.models, *app.store);
  out["claudeKey"] = claude_key_setting(*app.store);
  out["folders"] = settings_folders(*app.store);
  out["shelf"] = store_read(*app.store, "shelf").value_or(json::object());
  return out;
}

// True only for the connection that last became the listener as a phone, so one phone cannot feed
// or end another's turn.
bool listens_for(RemoteState& remote, std::uint64_t connection) {
  std::lock_guard hold(remote.voice_lock);
  return remote.voice_listener.phone && remote.voice_listener.connection == connection;
}

// Arguments are taken by value because they are used again after the waits. Each name returns from
// its own branch, and what is left at the end are the voice entries.
asio::awaitable<Result<json::value>> own_entry(std::shared_ptr<RemoteState> remote, AppHandle app, std::string name,
                                               json::object args, std::uint64_t connection) {
  if (name == "load") {
    emit_to_main(*app, "remote", json::object{{"what", "joined"}});
    co_return json::value(start_state(*remote, *app->state<App>()));
  }
  if (name == "stop") {
    std::string pane = text_arg(args, "pane");
    auto stopping = run_pc_command(app, "stop", json::object{{"pane", pane}});
    // The result is dropped on purpose of the flow: the phone gets null and the PC page hears of
    // the stop whether or not the command succeeded.
    co_await std::move(stopping);
    emit_to_main(*app, "remote", json::object{{"what", "stop"}, {"pane", pane}});
    co_return json::value(nullptr);
  }
  if (name == "newer") co_return json::value(false);
  if (name == "folder") co_return fail(folder_refused_text);
  if (name == "shelf") {
    std::string kind = text_arg(args, "kind");
    // Runs the PC listing and stores it under its kind in the "shelf" section, which start_state
    // hands to a phone when it loads. A failed listing returns first and leaves the stored one as
    // it was.
    auto listing = run_pc_command(app, "shelf", json::object{{"kind", kind}});
    auto shelf = co_await std::move(listing);
    if (!shelf) co_return shelf;
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
    auto kept = change_section(*app->state<App>()->store, "shelf", [&](json::object& section) {
      section[kind] = *shelf;
      return true;
    });
    if (!kept) co_return fail(kept.error());
    co_return shelf;
  }
  if (name == "open_chat") {
    const auto* want = args.if_contains("want");
    // Used when want is missing, negative or not an integer: 100 stays 100, while -3 or "100"
    // gives 40.
    std::uint64_t count = 40;
    if (want && want->is_uint64()) count = want->get_uint64();
    else if (want && want->is_int64() && want->get_int64() >= 0) count = static_cast<std::uint64_t>(want->get_int64());
    auto opening = run_pc_command(
        app, "open_chat", json::object{{"kind", text_arg(args, "kind")}, {"id", text_arg(args, "id")}, {"want", count}});
    co_return co_await std::move(opening);
  }
  auto voice = app->state<voice::Voice>();
  if (name == "voice_start") {
    if (!voice) co_return fail(voice_not_ready_text);
    // The listener is set before the turn starts, so the turn has this connection as its listener
    // from the beginning.
    set_voice_listener(remote, VoiceListener{.phone = true, .connection = connection});
    auto turn = start_voice_for_remote(*voice, app->runtime.io(), remote);
    if (!turn) co_return fail(turn.error());
    co_return json::value(*turn);
  }
  // Audio or an end from a connection that is not the listener is ignored, and so is either when
  // there is no voice state; the phone gets null all the same. The else branch takes every name
  // not handled above, so a new entry needs its own branch before this point.
  if (voice && listens_for(*remote, connection)) {
    if (name == "voice_hear") {
      if (auto sent = voice::voice_send_audio(*voice, text_arg(args, "audio")); !sent) co_return fail(sent.error());
    } else {
      voice::voice_end_turn(voice, app->runtime.io());
    }
  }
  co_return json::value(nullptr);
}

}  // namespace

std::span<const std::string_view> phone_command_names() { return all_names; }

asio::awaitable<Result<json::value>> phone_dispatch(std::shared_ptr<RemoteState> remote, std::string name,
                                                    json::value args, std::uint64_t connection) {
  // Holding the application here keeps it alive until the command has answered.
  auto app = remote->app.lock();
  if (!app || remote->closing) co_return fail(closing_text);
  static const json::object no_keys;
  // A reference, not a copy: it points into args, which lives as long as this coroutine, or into
  // the static empty object when the phone sent no object.
  const json::object& given = args.is_object() ? args.get_object() : no_keys;
  for (const auto& entry : pc_entries) {
    if (entry.name != name) continue;
    auto running = run_pc_command(app, name, pc_args(entry, given));
    auto answer = co_await std::move(running);
    if (answer && entry.gives == Gives::null) co_return json::value(nullptr);
    co_return answer;
  }
  if (std::ranges::find(own_entries, name) != own_entries.end()) {
    auto running = own_entry(remote, app, name, given, connection);
    co_return co_await std::move(running);
  }
  if (name == "ask") co_return fail(ask_refused_text);
  // Names that begin with "remote" get the PC-only text without being listed one by one.
  if (std::ranges::find(pc_only, name) != pc_only.end() || (name.size() >= 6 && name.starts_with("remote")))
    co_return fail(pc_only_text);
  co_return fail(unknown_phone_command_text);
}

}  // namespace corvella
