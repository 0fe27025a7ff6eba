/*
 * Carries out the schedule page's requests: listing the stored tasks, saving, pausing, deleting or
 * running one, and handing out those that are due. Each command takes the time once and passes the
 * store work to run_blocking. Changes to the list go through change_tasks, which reads, edits and
 * writes it under one hold of the store's lock. A task's `made` and `last` together mark how far
 * its schedule has been served: a new rule or a resume moves `made` forward, a handed-out run
 * moves `last`, and due_runs looks only past the later of the two.
 */
#include "schedule/commands.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/app_state.h"
#include "projects/folders.h"
#include "schedule/due.h"
#include "util/text.h"

namespace corvella::schedule {

namespace {

constexpr std::string_view section = "schedule";

// The instant after which runs still count. With last 1000 and made 5000 (edited or resumed since)
// it gives 5000, so the older run no longer matters; once a run at 6000 is recorded it gives 6000.
std::int64_t base_of(const Task& t) { return t.last && *t.last >= t.made ? *t.last : t.made; }


bool good_pick(const json::value& pick) {
  auto kind = text_member(pick, "kind");
  if (!pick.is_object() || !kind) return false;
  // "auto" needs no model; the other kinds must name one that is not empty.
  if (*kind == "auto") return true;
  if (*kind != "claude" && *kind != "codex" && *kind != "gemini" && *kind != "local") return false;
  auto model = text_member(pick, "model");
  return model && !model->empty();
}

// The first failing check of a task about to be saved, in the order the page's form shows them.
Result<> check_content(const Task& t, std::int64_t now) {
  // The name is measured with char_count, the prompt below by its size in bytes, so accented
  // letters use up the prompt's limit faster.
  if (t.name.empty() || char_count(t.name) > 80) return fail("Give it a name, up to 80 letters");
  if (t.prompt.empty() || t.prompt.size() > 20000) return fail("Write what it should do");
  if (!good_pick(t.pick)) return fail("Pick a model");
  // Must come before the one-off check below: due_runs gives no runs for a time it cannot parse,
  // which would read as a time already passed.
  if (!parse_time_of_day(t.when.time))
    return fail("Write the time as HH:MM on the 24 hour clock, like 09:00 or 17:30");
  const std::string& kind = t.when.kind;
  if (kind == "once") {
    if (!t.when.date || !parse_date(*t.when.date)) return fail("Pick a day");
    // The window excludes `now` itself, so a one-off set for this very second is refused.
    if (due_runs(t.when, now, now + once_ahead_seconds).empty()) return fail("That time has already passed");
  } else if (kind == "hours") {
    if (!t.when.every || *t.when.every < 1 || *t.when.every > 12) return fail("Every 1 to 12 hours");
  } else if (kind == "weekly") {
    // Monday is 0 and Sunday 6, as due_runs counts them.
    if (!t.when.day || *t.when.day > 6) return fail("Pick a day of the week");
  } else if (kind != "daily" && kind != "weekdays") {
    return fail("Pick when it runs");
  }
  return {};
}

std::string new_task_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

std::vector<Task>::iterator find_task(std::vector<Task>& tasks, std::string_view id) {
  return std::ranges::find_if(tasks, [&](const Task& t) { return t.id == id; });
}

// What one read-modify-write came to.
enum class Changed : std::uint8_t { written, left, unreadable };

// One read-modify-write of the list under the store's lock. `change` may refuse, and then nothing is
// written; it answers whether it changed the list, and a list it left as it was is not written either, so
// a poll that hands out nothing never rewrites the file. A stored list that does not read is kept aside
// (once for the same bytes) and left alone.
Result<Changed> change_tasks(Store& store, const std::function<Result<bool>(std::vector<Task>&)>& change) {
  // Held from the read to the write, so no other change can slip in between and be overwritten.
  // `change` runs with the lock held.
  std::lock_guard hold(store.lock);
  auto read = read_json_section(store, section);
  if (!read) return fail("Could not save: " + read.error());
  json::object stored;
  // A section that is there but is no object counts as an empty list for now; it is set aside only
  // further down, once there is something to write over it.
  bool other_shape = *read && !(*read)->is_object();
  // The whole object is kept, not just its tasks, so the write below replaces "tasks" and carries
  // the other keys along.
  if (*read && (*read)->is_object()) stored = std::move((*read)->get_object());
  std::vector<Task> tasks;
  if (const json::value* list = stored.if_contains("tasks")) {
    auto readable = read_task_list(*list);
    if (!readable) {
      (void)keep_aside(store, section);
      // Nothing will be written over the list here, so a failed copy can be ignored. Before the
      // overwrite further down, a failed copy stops the write.
      return Changed::unreadable;
    }
    tasks = std::move(*readable);
  }
  auto changed = change(tasks);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return Changed::left;
  if (other_shape)
    if (auto kept = keep_aside(store, section); !kept) return std::unexpected(std::move(kept.error()));
  stored["tasks"] = task_list_json(tasks);
  if (auto written = write_json_section(store, section, stored); !written)
    return std::unexpected(std::move(written.error()));
  return Changed::written;
}

// The answer of a change that answers with the whole list.
Result<json::value> answer_after(Store& store, Result<Changed> changed, std::int64_t now) {
  // `left` counts as success here. The list is read afresh after change_tasks has released the
  // lock, so the answer shows what the store holds by then.
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == Changed::unreadable) return fail(unreadable_text);
  return json::value(list_tasks(store, now));
}

}  // namespace

std::int64_t schedule_now() {
  if (std::getenv("CORVELLA_TEST"))
    if (const char* fixed = std::getenv("CORVELLA_TEST_NOW"); fixed && *fixed) {
      std::int64_t now = 0;
      std::string_view text(fixed);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), now);
      // The whole text must be a number in range: "1700x" is not taken as 1700 but falls through
      // to the real clock.
      if (ec == std::errc() && end == text.data() + text.size()) return now;
    }
  return static_cast<std::int64_t>(std::time(nullptr));
}

// For showing only. Since a list that does not read looks empty here, writing this result back
// would wipe it; change_tasks does its own read for that reason.
std::vector<Task> read_tasks(Store& store) {
  auto stored = store_read(store, section);
  const json::value* list = stored ? member(*stored, "tasks") : nullptr;
  if (!list) return {};
  auto tasks = read_task_list(*list);
  return tasks ? std::move(*tasks) : std::vector<Task>();
}

json::object schedule_answer(const std::vector<Task>& tasks, std::int64_t now) {
  json::array shown;
  shown.reserve(tasks.size());
  for (const auto& t : tasks) {
    json::object o = task_json(t);
    json::value next = nullptr;
    if (t.on && !t.done) {
      // Starting no earlier than `now` leaves out runs that are owed but not yet handed out. At
      // Monday 09:00 exactly, a weekly Monday 09:00 task shows the Monday after, 7 days on and
      // inside the 8-day window; a one-off 20 days ahead shows null.
      auto runs = due_runs(t.when, std::max(base_of(t), now), now + shown_ahead_seconds);
      if (!runs.empty()) next = runs.front();
    }
    o["next"] = std::move(next);
    shown.emplace_back(std::move(o));
  }
  return json::object{{"now", now}, {"tick", poll_ms}, {"tasks", std::move(shown)}};
}

json::object list_tasks(Store& store, std::int64_t now) { return schedule_answer(read_tasks(store), now); }

Result<json::value> save_task(App& app, Task task, std::int64_t now) {
  // Tidied before the checks, so a prompt of nothing but white space is refused as empty.
  task.name = fold_white_space(task.name);
  task.prompt = std::string(trim_white_space(task.prompt));
  if (auto checked = check_content(task, now); !checked) return std::unexpected(std::move(checked.error()));
  // An empty folder or project means none, and is cleared before the folder check sees it.
  if (task.folder && task.folder->empty()) task.folder.reset();
  if (task.project && task.project->empty()) task.project.reset();
  if (auto folder = check_picked_folder(app, task.folder); !folder) return std::unexpected(std::move(folder.error()));

  auto changed = change_tasks(*app.store, [&](std::vector<Task>& tasks) -> Result<bool> {
    auto stored = task.id.empty() ? tasks.end() : find_task(tasks, task.id);
    // An id that is no longer in the list is treated like no id: the task is added as new under a
    // fresh id. Its state fields are reset, so what the caller sent in them has no effect.
    if (stored == tasks.end()) {
      task.id = new_task_id();
      task.made = now;
      task.on = true;
      task.done = false;
      task.last.reset();
      task.ran.reset();
      tasks.push_back(std::move(task));
      return true;
    }
    // Only what the user can edit is copied. With the rule unchanged, `made`, `last`, `on` and
    // `done` stay, so renaming a paused task does not resume it and a run already owed remains
    // owed.
    stored->name = std::move(task.name);
    stored->prompt = std::move(task.prompt);
    stored->pick = std::move(task.pick);
    stored->folder = std::move(task.folder);
    stored->project = std::move(task.project);
    // A new rule starts afresh: times before the edit are not owed, and a paused or done task runs again.
    if (write_when(stored->when) != write_when(task.when)) {
      stored->when = std::move(task.when);
      stored->made = now;
      stored->on = true;
      stored->done = false;
    }
    return true;
  });
  return answer_after(*app.store, std::move(changed), now);
}

Result<json::value> pause_task(Store& store, std::string_view id, bool on, std::int64_t now) {
  auto changed = change_tasks(store, [&](std::vector<Task>& tasks) -> Result<bool> {
    auto t = find_task(tasks, id);
    if (t == tasks.end()) return fail(gone_text);
    // The times that passed while it was paused are not owed.
    if (on && !t->on) t->made = now;
    // Switching on a task that is already on leaves `made` alone, so a run still owed is not lost.
    // `done` is untouched: a one-off that has run stays done until its rule is changed.
    t->on = on;
    return true;
  });
  return answer_after(store, std::move(changed), now);
}

Result<json::value> delete_task(Store& store, std::string_view id, std::int64_t now) {
  auto changed = change_tasks(store, [&](std::vector<Task>& tasks) -> Result<bool> {
    // An id that is not there is no error: nothing is erased, nothing is written, and the current
    // list is the answer.
    return std::erase_if(tasks, [&](const Task& t) { return t.id == id; }) > 0;
  });
  return answer_after(store, std::move(changed), now);
}

Result<json::value> run_task_now(Store& store, std::string_view id, std::int64_t now) {
  json::value answer;
  auto changed = change_tasks(store, [&](std::vector<Task>& tasks) -> Result<bool> {
    auto t = find_task(tasks, id);
    if (t == tasks.end()) return fail(gone_text);
    // Only `ran` is set. `last` stays, so a run by hand neither uses up nor delays a scheduled
    // one, and a paused or done task can be run too.
    t->ran = now;
    answer = task_json(*t);
    return true;
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == Changed::unreadable) return fail(unreadable_text);
  return answer;
}

Result<json::value> due_tasks(Store& store, std::int64_t now) {
  json::array handed;
  auto changed = change_tasks(store, [&](std::vector<Task>& tasks) -> Result<bool> {
    for (auto& t : tasks) {
      if (!t.on || t.done) continue;
      // The start is excluded and `now` included. A daily 09:00 task last run on Monday and polled
      // on Thursday at 10:00 yields Tuesday, Wednesday and Thursday; `last` becomes Thursday
      // 09:00, the due time rather than the poll time, so the next poll starts after it.
      auto runs = due_runs(t.when, std::max(base_of(t), now - catch_up_seconds), now);
      if (runs.empty()) continue;
      // Only the latest time owed runs: a closed week gives one chat, not seven.
      t.last = runs.back();
      t.ran = now;
      if (t.when.kind == "once") t.done = true;
      handed.emplace_back(task_json(t));
    }
    return !handed.empty();
  });
  // The marks are saved before any task is handed back. If the write fails, the caller gets the
  // error and no tasks, and a later poll finds them still due.
  if (!changed) return std::unexpected(std::move(changed.error()));
  // An unreadable list answers as nothing due, not as a failure, unlike the commands the user
  // starts.
  if (*changed == Changed::unreadable) return json::value(json::array());
  return json::value(std::move(handed));
}

Result<> check_task(const json::value& v) {
  // Checks only that the record reads; the rules on its content wait for save_task, which knows
  // the time.
  auto t = read_task(v);
  if (!t) return std::unexpected(std::move(t.error()));
  return {};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> schedule_list_command(Context& ctx) {
  auto app = ctx.state<App>();
  std::int64_t now = schedule_now();
  // The lambda borrows `app` and `now` by reference from this coroutine's frame, so the work has
  // to finish before the frame goes. The other commands below do the same.
  co_return co_await ctx.app()->runtime.run_blocking(
      [&]() -> Result<json::value> { return json::value(list_tasks(*app->store, now)); });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> schedule_save_command(Context& ctx) {
  auto app = ctx.state<App>();
  std::int64_t now = schedule_now();
  co_return co_await ctx.app()->runtime.run_blocking([&]() -> Result<json::value> {
    auto task = read_task(ctx.record("task"));  // read once already by the dispatcher, so it reads
    if (!task) return std::unexpected(std::move(task.error()));
    return save_task(*app, std::move(*task), now);
  });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> schedule_pause_command(Context& ctx) {
  auto app = ctx.state<App>();
  std::int64_t now = schedule_now();
  co_return co_await ctx.app()->runtime.run_blocking(
      [&]() { return pause_task(*app->store, ctx.text("id"), ctx.flag("on"), now); });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> schedule_delete_command(Context& ctx) {
  auto app = ctx.state<App>();
  std::int64_t now = schedule_now();
  co_return co_await ctx.app()->runtime.run_blocking([&]() { return delete_task(*app->store, ctx.text("id"), now); });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> schedule_run_command(Context& ctx) {
  auto app = ctx.state<App>();
  std::int64_t now = schedule_now();
  co_return co_await ctx.app()->runtime.run_blocking([&]() { return run_task_now(*app->store, ctx.text("id"), now); });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): run_task owns the Context
asio::awaitable<Result<json::value>> schedule_due_command(Context& ctx) {
  auto app = ctx.state<App>();
  // Taken before the work is queued: a task that falls due while it waits is left for the next
  // poll.
  std::int64_t now = schedule_now();
  co_return co_await ctx.app()->runtime.run_blocking([&]() { return due_tasks(*app->store, now); });
}

}  // namespace corvella::schedule
