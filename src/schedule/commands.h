#pragma once
// The scheduled prompts kept in the store section "schedule" ({"tasks": [...]} plus any keys another
// version put there, which are kept). There is no timer here: the schedule page polls schedule_due and
// starts a chat for each task it hands back, so each due run is handed out exactly once. Every change
// is one read-modify-write under the store's lock.
//
// A stored list that does not read (a task from another version, say) is never written over: it is
// copied aside once, schedule_due hands out nothing, and the other changes are refused. Sync would
// otherwise carry the emptied list to every computer within one poll.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/commands.h"
#include "schedule/records.h"
#include "store/store.h"

namespace corvella {
struct App;
}

namespace corvella::schedule {

inline constexpr std::int64_t catch_up_seconds = 604800;  // runs older than 7 days are not made up
inline constexpr std::int64_t shown_ahead_seconds = 691200;  // "next" looks 8 days ahead
inline constexpr std::int64_t once_ahead_seconds = 34560000;  // a one-off may lie up to 400 days ahead
inline constexpr int poll_ms = 30000;

inline constexpr const char* unreadable_text = "The scheduled tasks could not be read, so nothing was changed.";
inline constexpr const char* gone_text = "That task is not there any more";

// Unix seconds. A test run (CORVELLA_TEST present) may fix it with CORVELLA_TEST_NOW.
std::int64_t schedule_now();

// The stored list; one that is missing or does not read counts as empty.
std::vector<Task> read_tasks(Store& store);

// {now, tick, tasks}, each task followed by "next": its next due instant within 8 days, or null.
json::object schedule_answer(const std::vector<Task>& tasks, std::int64_t now);

// The commands' work at a given now, each answering as the command does.
json::object list_tasks(Store& store, std::int64_t now);
Result<json::value> save_task(App& app, Task task, std::int64_t now);
Result<json::value> pause_task(Store& store, std::string_view id, bool on, std::int64_t now);
Result<json::value> delete_task(Store& store, std::string_view id, std::int64_t now);
Result<json::value> run_task_now(Store& store, std::string_view id, std::int64_t now);
Result<json::value> due_tasks(Store& store, std::int64_t now);

// The dispatcher's reading of schedule_save's `task`, so a call that does not read never reaches the body.
Result<> check_task(const json::value& v);

asio::awaitable<Result<json::value>> schedule_list_command(Context& ctx);
asio::awaitable<Result<json::value>> schedule_save_command(Context& ctx);
asio::awaitable<Result<json::value>> schedule_pause_command(Context& ctx);
asio::awaitable<Result<json::value>> schedule_delete_command(Context& ctx);
asio::awaitable<Result<json::value>> schedule_run_command(Context& ctx);
asio::awaitable<Result<json::value>> schedule_due_command(Context& ctx);

}  // namespace corvella::schedule
