// Every command the pages may call: its mode, the parameters its handler reads in order, and its body.
// A new command's body is declared in its subsystem's header and named on its line here.
// The lines are grouped by subsystem for people; the lookup gets them sorted by length at compile time.
#include <algorithm>

#include "api/backup.h"
#include "api/keys.h"
#include "api/usage_command.h"
#include "browser/browser.h"
#include "browser/dev_server.h"
#include "burn/report.h"
#include "buzz/buzz_models.h"
#include "buzz/buzzbar.h"
#include "buzz/speed_test.h"
#include "buzz/windows.h"
#include "core/app_state.h"
#include "core/commands.h"
#include "engines/agents.h"
#include "engines/buzz_hand.h"
#include "engines/models.h"
#include "engines/plan_usage.h"
#include "engines/question.h"
#include "engines/router.h"
#include "engines/routes.h"
#include "far/changes.h"
#include "far/far.h"
#include "far/far_ask.h"
#include "far/far_commands.h"
#include "far/forward.h"
#include "far/pair_computer.h"
#include "far/remote_open.h"
#include "hive/commands.h"
#include "local/server_test.h"
#include "local/servers.h"
#include "projects/commands.h"
#include "projects/copy_commands.h"
#include "projects/folder_git.h"
#include "projects/folders.h"
#include "projects/hand_off.h"
#include "remote/chat_exchange.h"
#include "remote/devices.h"
#include "remote/remote.h"
#include "remote/server.h"
#include "remote/voice_relay.h"
#include "rules/rule_commands.h"
#include "rules/server_switch.h"
#include "rules/skill_commands.h"
#include "schedule/commands.h"
#include "screen/commands.h"
#include "shelf/chat_stamp.h"
#include "shelf/commands.h"
#include "shelf/open_chat.h"
#include "shelf/resume_link.h"
#include "shell/attachments.h"
#include "shell/chats.h"
#include "shell/own_window.h"
#include "shell/own_windows.h"
#include "shell/profile.h"
#include "shell/walk.h"
#include "shell/windows.h"
#include "sync/folders.h"
#include "sync/state.h"
#include "sync/switches.h"
#include "sync/sync.h"
#include "team/config.h"
#include "team/finish.h"
#include "team/goal.h"
#include "team/hands.h"
#include "team/jobs.h"
#include "team/planning.h"
#include "team/stop.h"
#include "tools/command_page.h"
#include "updates/updates.h"
#include "voice/microphone.h"
#include "voice/read_aloud.h"
#include "voice/talkback.h"
#include "voice/test_hooks.h"
#include "voice/voice.h"
#include "voice/voice_card.h"
#include "voice/voice_mode.h"

namespace corvella {

namespace {

// The state objects under the parameter names that the failure texts use.
constexpr Param app = state<App>("app");
constexpr Param sy = state<sync::Sync>("sy");
constexpr Param s = state<sync::Sync>("s");
constexpr Param f = state<far::Far>("f");
constexpr Param b = state<browser::Browser>("b");
constexpr Param voice = state<voice::Voice>("voice");
constexpr Param mode = state<listen::Mode>("mode");
constexpr Param r = state<RemoteState>("r");
constexpr Param remote = state<RemoteState>("remote");
constexpr Param me = state<ExeTime>("me");
constexpr Param u = state<UpdatesState>("u");
constexpr Param wins = state<own_window::Windows>("wins");
constexpr Param starting = state<StartingList>("starting");
constexpr Param window = calling_window;
constexpr Param handle = app_handle;

constexpr Param text(std::string_view key) { return arg(key, Kind::text); }
constexpr Param opt_text(std::string_view key) { return arg(key, Kind::optional_text); }
constexpr Param flag(std::string_view key) { return arg(key, Kind::flag); }
constexpr Param opt_flag(std::string_view key) { return arg(key, Kind::optional_flag); }
constexpr Param number(std::string_view key) { return arg(key, Kind::number); }
constexpr Param whole(std::string_view key) { return arg(key, Kind::whole); }
constexpr Param texts(std::string_view key) { return arg(key, Kind::texts); }
constexpr Param json_list(std::string_view key) { return arg(key, Kind::json_list); }
constexpr Param any(std::string_view key) { return arg(key, Kind::json); }
constexpr Param pick(std::string_view key) { return arg(key, Kind::pick); }
constexpr Param messages(std::string_view key) { return arg(key, Kind::messages); }
constexpr Param record(std::string_view key) { return arg(key, Kind::record); }

// A body written to answer at once that waits on a device, another process or an fsync: it runs on the
// blocking pool instead, so that the window's thread never waits for the sound server or the disk.
template <InlineBody body>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task keeps the Context
asio::awaitable<Result<json::value>> off_the_window(Context& ctx) {
  auto running = ctx.app()->runtime.run_blocking([&ctx] { return body(ctx); });
  co_return co_await std::move(running);
}

// State objects first, then the calling window and the handle, then the page's arguments.
// clang-format off
constexpr Command written[] = {
    // App shell
    {"add_files", run_as_task(add_files), {app, window}},
    {"away", answer_inline(own_window::away), {wins}},
    {"chat_window", run_as_task(own_window::chat_window), {handle, text("key"), text("title"), any("open")}},
    {"find_picture", run_as_task(find_picture), {app, text("address"), opt_text("folder")}},
    {"folder", run_as_task(folder), {app, window}},
    {"keep_layout", run_as_task(own_window::keep_layout), {app, window, any("layout")}},
    {"load", run_as_task(load), {app, sy}},
    {"load_messages", run_as_task(load_messages), {starting, whole("round"), json_list("at")}},
    {"load_rows", run_as_task(load_rows), {app, sy, starting}},
    {"mention", run_as_task(mention), {app, text("folder"), text("typed")}},
    {"pasted", run_as_task(pasted), {app, text("mime"), text("data")}},
    {"picture", run_as_task(picture), {app, text("path")}},
    {"profile", answer_inline(profile), {}},
    {"save", run_as_task(save), {app, sy, wins, window, any("chats"), any("last"), any("trio")}},
    {"save_one", run_as_task(save_one), {app, wins, window, any("chat")}},
    {"save_picture", run_as_task(save_picture), {app, text("path"), text("name")}},
    {"window", answer_inline(window_command), {window, text("what")}},
    {"zoom", answer_inline(zoom_command), {handle, number("to")}},
    {"zoom_test", answer_inline(zoom_test_command), {handle}},
    // Chat turns and model routing
    {"ask", run_as_task(engines::ask), {app, window, text("pane"), pick("pick"), messages("messages"), flag("useKey"), opt_text("folder"), opt_text("approve")}},
    {"choose", run_as_task(engines::choose), {app, messages("messages"), opt_text("folder")}},
    {"models", run_as_task(engines::models), {app}},
    {"plan_usage", run_as_task(engines::plan_usage), {app, text("kind")}},
    {"probe", run_as_task(engines::probe), {app, text("pane"), text("kind")}},
    {"routes", run_as_task(engines::routes), {app}},
    {"warm", run_as_task(engines::warm), {app, text("pane"), pick("pick"), opt_text("folder")}},
    {"stop", answer_inline(engines::stop), {app, text("pane")}},
    // Model APIs, keys and usage
    {"backup", run_as_task(api::backup_command), {app, flag("auto"), arg("caps", Kind::record, api::check_caps)}},
    {"burn", run_as_task(burn::burn_command), {app, text("kind")}},
    {"claude_key", run_as_task(api::claude_key_command), {app, flag("on")}},
    {"key_remove", run_as_task(api::key_remove_command), {app, text("kind")}},
    {"key_save", run_as_task(api::key_save_command), {app, text("kind"), text("key")}},
    {"server_add", run_as_task(local::server_add_command), {app, text("name"), text("url"), text("key")}},
    {"server_remove", run_as_task(local::server_remove_command), {app, text("id")}},
    {"server_test", run_as_task(local::server_test_command), {app, opt_text("id"), opt_text("url"), opt_text("key")}},
    {"servers", run_as_task(local::servers_command), {app}},
    {"usage", run_as_task(usage_command), {app}},
    // Tool servers
    {"server_set", run_as_task(hub::server_set), {text("name"), flag("on")}},
    // Chats of the other apps
    {"chat_folder", run_as_task(shelf::chat_folder_command), {app, text("kind"), text("id")}},
    {"chat_stamp", run_as_task(shelf::chat_stamp_command), {app, text("kind"), text("id")}},
    {"chat_text_part", run_as_task(shelf::chat_text_part_command), {text("ref"), whole("at"), whole("upto")}},
    {"mac_shelf", run_as_task(shelf::mac_shelf_command), {app, text("host")}},
    {"macs", run_as_task(shelf::macs_command), {app}},
    {"open_chat", run_as_task(shelf::open_chat_command), {app, text("kind"), text("id"), whole("want")}},
    {"resume_link", run_as_task(shelf::resume_link_command), {app, text("pane"), text("kind"), text("id")}},
    {"shelf", run_as_task(shelf::shelf_command), {app, text("kind")}},
    // Projects, work copies and schedules
    {"copy_can", run_as_task(projects::copy_can_command), {app, text("folder")}},
    {"copy_hand_off", run_as_task(projects::copy_hand_off_command), {app, text("path"), text("title")}},
    {"copy_look", run_as_task(projects::copy_look_command), {app, text("path")}},
    {"copy_make", run_as_task(projects::copy_make_command), {app, text("folder"), text("name")}},
    {"copy_open", run_as_task(projects::copy_open_command), {app, text("path")}},
    {"copy_remove", run_as_task(projects::copy_remove_command), {app, text("path"), flag("sure")}},
    {"project_delete", run_as_task(projects::project_delete), {text("id")}},
    {"project_job", run_as_task(projects::project_job), {text("job"), opt_text("project")}},
    {"project_pane", run_as_task(projects::project_pane), {text("pane"), opt_text("project")}},
    {"project_save", run_as_task(projects::project_save), {record("project")}},
    {"projects_list", run_as_task(projects::projects_list), {}},
    {"schedule_delete", run_as_task(schedule::schedule_delete_command), {app, text("id")}},
    {"schedule_due", run_as_task(schedule::schedule_due_command), {app}},
    {"schedule_list", run_as_task(schedule::schedule_list_command), {app}},
    {"schedule_pause", run_as_task(schedule::schedule_pause_command), {app, text("id"), flag("on")}},
    {"schedule_run", run_as_task(schedule::schedule_run_command), {app, text("id")}},
    {"schedule_save", run_as_task(schedule::schedule_save_command), {app, arg("task", Kind::record, schedule::check_task)}},
    // Team mode and goals
    {"goal_check", run_as_task(team::goal_check), {app, window, text("pane"), opt_text("folder"), text("name")}},
    {"goal_commands", run_as_task(team::goal_commands), {app, opt_text("folder")}},
    {"team_approve", run_as_task(team::team_approve), {app, window, text("job")}},
    {"team_cancel", run_as_task(team::team_cancel), {app, window, text("job")}},
    {"team_config", run_as_task(team::team_config), {app}},
    {"team_edit", run_as_task(team::team_edit), {app, window, text("job"), json_list("edits")}},
    {"team_finish", run_as_task(team::team_finish), {app, window, text("job"), text("how")}},
    {"team_plan", run_as_task(team::team_plan), {app, window, text("job"), text("folder")}},
    {"team_set", run_as_task(team::team_set), {app, arg("order", Kind::record, team::check_team_order), whole("parallel")}},
    {"team_state", run_as_task(team::team_state), {}},
    {"team_stop", run_as_task(team::team_stop), {app, text("job"), opt_text("task")}},
    // Rules, skills, commands and the hive
    {"commands_get", run_as_task(rules::commands_get), {app, opt_text("folder")}},
    {"commands_set", run_as_task(rules::commands_set), {app, opt_text("folder"), json_list("list")}},
    {"hive_map", run_as_task(hive::hive_map), {texts("folders")}},
    {"hive_reveal", run_as_task(hive::hive_reveal), {text("path")}},
    {"rules_add", run_as_task(rules::rules_add), {app, text("rule"), opt_text("folder")}},
    {"rules_change", run_as_task(rules::rules_change), {app, text("old"), opt_text("new"), opt_text("folder")}},
    {"rules_list", run_as_task(rules::rules_list), {app}},
    {"rules_where", run_as_task(rules::rules_where), {app, text("folder")}},
    {"skill_names", run_as_task(rules::skill_names), {}},
    {"skill_set", run_as_task(rules::skill_set), {text("name"), flag("on")}},
    {"skills_page", run_as_task(rules::skills_page), {}},
    {"skills_rescan", run_as_task(rules::skills_rescan), {}},
    {"skills_text", run_as_task(rules::skills_text), {}},
    // Voice
    {"buzz_talk_set", run_as_task(voice::buzz_talk_set), {opt_flag("talk"), opt_flag("captions"), opt_text("voice")}},
    {"voice_end", run_as_task(voice::voice_end), {voice}},
    {"voice_hear", run_as_task(voice::voice_hear), {voice, text("audio")}},
    {"voice_mode", run_as_task(voice::voice_mode), {mode, voice, window, text("pane"), flag("on"), opt_text("mic")}},
    {"voice_start", run_as_task(voice_start), {voice, remote, window}},
    {"buzz_quiet", answer_inline(voice::buzz_quiet), {}},
    {"buzz_talk_get", answer_inline(voice::buzz_talk_get), {}},
    {"voice_card", answer_inline(voice::voice_card), {any("card")}},
    {"voice_hush", answer_inline(voice::voice_hush), {mode}},
    {"voice_mics", run_as_task(off_the_window<voice::voice_mics>), {}},
    {"voice_read", answer_inline(voice::voice_read), {mode, text("pane"), text("text"), flag("done"), flag("fresh")}},
    {"voice_say", answer_inline(voice::voice_say), {mode, text("text")}},
    {"voice_speaking", answer_inline(voice::voice_speaking), {mode}},
    {"voice_test_feed", answer_inline(voice::voice_test_feed), {mode, text("path"), arg("gain", Kind::json, voice::check_gain)}},
    {"voice_test_log", answer_inline(voice::voice_test_log), {mode}},
    // Screen access
    {"screen_spoken", run_as_task(screen::screen_spoken), {text("pane"), text("text")}},
    {"screen_get", answer_inline(screen::screen_get), {text("pane")}},
    {"screen_set", answer_inline(screen::screen_set), {app, text("pane"), flag("on"), arg("mode", Kind::text, screen::check_mode)}},
    // Buzz assistant
    {"buzz_run", run_as_task(engines::buzz_run), {app, window, text("pane"), text("task")}},
    {"buzz_test_run", run_as_task(buzz::buzz_test_run), {app, texts("ids")}},
    {"buzzbar_drag", run_as_task(buzz::buzzbar_drag), {window, number("dx"), flag("end")}},
    {"buzzbar_mic", run_as_task(buzz::buzzbar_mic), {mode, voice, window, flag("on"), opt_text("mic")}},
    {"buzzbar_send", run_as_task(buzz::buzzbar_send), {text("text")}},
    {"buzz_models", answer_inline(buzz::buzz_models), {app}},
    {"buzz_set_model", run_as_task(off_the_window<buzz::buzz_set_model>), {app, text("id")}},
    {"buzz_test_plan", answer_inline(buzz::buzz_test_plan), {app, texts("ids")}},
    {"buzz_use_best", run_as_task(off_the_window<buzz::buzz_use_best>), {app}},
    {"buzzbar_refocus", answer_inline(buzz::buzzbar_refocus), {window}},
    {"buzzbar_state", answer_inline(buzz::buzzbar_state), {}},
    {"buzzbar_stop", answer_inline(buzz::buzzbar_stop), {}},
    {"buzzbar_test", answer_inline(buzz::buzzbar_test), {text("what"), text("pane")}},
    {"bubble_boxes", answer_inline(buzz::bubble_boxes), {window, json_list("boxes")}},
    // Browser pane and pictures
    {"browser_close", run_as_task(browser::browser_close), {b, text("pane")}},
    {"browser_dev", run_as_task(browser::browser_dev), {app, opt_text("folder")}},
    {"browser_dev_start", run_as_task(browser::browser_dev_start), {app, b, text("pane"), text("folder"), text("show")}},
    {"browser_dev_stop", run_as_task(browser::browser_dev_stop), {b, text("pane")}},
    {"browser_go", run_as_task(browser::browser_go), {b, text("pane"), text("url")}},
    {"browser_nav", run_as_task(browser::browser_nav), {b, text("pane"), text("what")}},
    {"browser_place", run_as_task(browser::browser_place), {b, opt_text("pane"), arg("rect", Kind::optional_record, browser::check_rect)}},
    {"browser_state", run_as_task(browser::browser_state), {b, text("pane")}},
    // Sync
    {"sync_add", run_as_task(projects::sync_add), {s, text("path"), flag("full"), flag("force")}},
    {"sync_folder", run_as_task(sync::sync_folder), {s, text("fid"), flag("on"), flag("full"), flag("force")}},
    {"sync_git", run_as_task(projects::sync_git), {s, text("fid")}},
    {"sync_place", run_as_task(projects::sync_place), {s, window, text("fid")}},
    {"sync_size", run_as_task(sync::sync_size), {s, text("path")}},
    {"sync_state", run_as_task(sync::sync_state), {s}},
    {"sync_brain", run_as_task(off_the_window<sync::sync_brain>), {s, flag("on")}},
    {"sync_busy", answer_inline(sync::sync_busy), {s, text("chat"), flag("on")}},
    {"sync_now", answer_inline(sync::sync_now), {s}},
    {"sync_rename", run_as_task(off_the_window<sync::sync_rename>), {s, text("name")}},
    // Phone remote
    {"remote_code", run_as_task(remote_code), {r}},
    {"remote_open", run_as_task(far::remote_open), {r, text("id")}},
    {"remote_set", run_as_task(remote_set), {r, flag("on")}},
    {"remote_forget", run_as_task(off_the_window<remote_forget>), {r, text("id")}},
    {"remote_may", run_as_task(off_the_window<remote_may>), {r, text("id"), text("what"), flag("on")}},
    {"remote_state", answer_inline(remote_state), {r}},
    {"remote_sync", answer_inline(remote_sync), {r, any("delta")}},
    {"waiting_card", answer_inline(waiting_card), {r, text("id")}},
    // Other computers
    {"diff", run_as_task(far::diff), {app, f, text("id")}},
    {"far_ask", run_as_task(far::far_ask), {f, window, any("on"), text("pane"), any("pick"), any("messages"), flag("useKey"), opt_text("approve")}},
    {"far_look", run_as_task(far::far_look), {f, text("id")}},
    {"far_picture", run_as_task(far::far_picture), {f, text("id"), text("address"), opt_text("folder")}},
    {"sync_pair", run_as_task(far::sync_pair), {r, text("addr"), text("code")}},
    {"undo", run_as_task(far::undo), {app, f, text("id")}},
    {"voice_steer", run_as_task(far::voice_steer), {f, text("pane"), text("text")}},
    {"decide", answer_inline(far::decide), {app, f, text("id"), text("answer"), opt_text("by")}},
    {"drop_pane", answer_inline(far::drop_pane), {app, f, text("pane")}},
    {"far_list", answer_inline(far::far_list), {f}},
    // Updates
    {"updates_auto", run_as_task(updates_auto), {u, flag("on")}},
    {"updates_look", run_as_task(updates_look), {u}},
    {"updates_state", run_as_task(updates_state), {u}},
    {"newer", answer_inline(newer), {me}},
    {"restart", answer_inline(restart), {handle}},
};
// clang-format on

constexpr auto sorted = [] {
  std::array<Command, std::size(written)> t{};
  std::ranges::copy(written, t.begin());
  std::ranges::sort(t, name_before, &Command::name);
  return t;
}();

// Whether a body is left out. A sanitized build checks null pointers at run time and so does not fold a
// function's address compared with null; an address that does not fold is a function, which is set.
template <class F>
constexpr bool left_out(F f) {
  return __builtin_constant_p(f == nullptr) && f == nullptr;
}

constexpr bool well_formed(const Command& c) {
  return c.name.size() >= 3 && c.name.size() <= 17 && left_out(c.body.now) != left_out(c.body.task);
}

// The lookup relies on these; a slip in the lines above fails the build instead of a call.
static_assert(std::ranges::adjacent_find(sorted, std::ranges::equal_to{}, &Command::name) == sorted.end(),
              "a command name appears twice");
static_assert(std::ranges::all_of(sorted, well_formed),
              "a name outside 3 to 17 bytes, or not exactly one body");

}  // namespace

std::span<const Command> command_table() { return sorted; }

}  // namespace corvella
