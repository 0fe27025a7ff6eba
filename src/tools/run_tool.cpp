/*
 * Runs one tool call of an agent for the answer that is running in its pane. run_tool_call finds
 * that answer, starts run_tool as a detached task and waits for its outcome, for the caller to
 * give up or, at a "gemini" door, for a time limit. At the limit the task goes on under a ticket
 * kept in the turn, and a later wait_for_user call takes it up again. run_tool picks the work by
 * name: reading goes to the blocking pool, the other longer work is awaited as coroutines. The
 * shared outcome and stop handle tie the task to whoever waits for it.
 */
#include "tools/run_tool.h"

#include "tools/command_tool.h"
#include "tools/notes.h"
#include "tools/pane_tools.h"
#include "tools/pool.h"
#include "tools/reading.h"
#include "tools/server_tools.h"
#include "tools/skill_tools.h"
#include "tools/writing.h"
#include "util/oneshot.h"
#include "util/text.h"

namespace corvella::tools {

namespace {

constexpr const char* no_such_tool = "There is no such tool";
constexpr const char* not_built_yet = "This part of Corvella is not built yet.";

// The tools that need the folder's files, and those every chat has.
bool needs_file_tools(std::string_view name) {
  // This list only chooses the sentence for a name that no branch of run_tool took; whether a door
  // without file tools is refused depends on open_to_every_chat.
  for (std::string_view n : {"read_file", "list_files", "search_files", "edit_file", "write_file", "delete_file",
                             "run_command"})
    if (n == name) return true;
  return false;
}
bool open_to_every_chat(std::string_view name) {
  // A door without file tools is refused every name that is not listed here, even one with a later
  // branch in run_tool. Only screen_do is looked at before that check.
  for (std::string_view n : {"use_skill", "skill_file", "mcp_tools", "mcp_call", "suggest_note"})
    if (n == name) return true;
  return false;
}

// The step text of skill_file: the skill and the path, each as far as given as a string, joined by a space.
std::string skill_step_text(const json::value& arguments) {
  std::string text;
  for (std::string_view key : {"name", "path"}) {
    if (auto given = json_str_arg(arguments, key)) text += (text.empty() ? "" : " ") + std::string(*given);
  }
  return text;
}

// A ticket argument: a JSON number written as a whole number not below 0.
std::uint64_t ticket_of(const json::value& arguments) {
  return count_of(arguments.is_object() ? arguments.get_object().if_contains("ticket") : nullptr);
}

using Outcome = OneShot<ToolResult>;

using Reader = ToolResult (*)(const json::value&, const std::filesystem::path&, const hub::RunningTurn&, hub::ToolState&);

// A null pointer means that the name is no reading tool, and run_tool goes on to its next branch.
Reader reader_of(std::string_view name) {
  if (name == "read_file") return read_file;
  if (name == "list_files") return list_files;
  if (name == "search_files") return search_files;
  return nullptr;
}

// The tool as a task of its own, which keeps its outcome in `outcome` for whoever still waits.
asio::awaitable<void> run_into(std::string name, json::value arguments, hub::ToolStateRef tools, hub::DoorRef door,
                               hub::TurnRef turn, StopRef stop, std::shared_ptr<Outcome> outcome) {
  // The task is detached and can outlive the call that started it, so it holds its parameters by
  // value. An exception becomes an error result, because the outcome must be set or whoever waits
  // for it would not learn that the tool has ended.
  ToolResult result;
  try {
    auto running = run_tool(std::move(name), std::move(arguments), tools, door, turn, stop);
    result = co_await std::move(running);
  } catch (const std::exception&) {
    result = tool_error_text("The file tool stopped");
  }
  outcome->set(std::move(result));
}

}  // namespace

Result<std::string> screen_lines(const json::value& arguments) {
  // The trimmed text only decides whether there is anything to run; the lines go on exactly as
  // given.
  std::string_view lines = json_str_arg(arguments, "lines").value_or("");
  if (trim_white_space(lines).empty()) return fail("Give the command lines");
  return std::string(lines);
}

std::string screen_goal(const json::value& arguments) {
  // The goal is optional: a missing one gives an empty text, and a long one is cut to 200
  // characters.
  return first_chars_text(trim_white_space(json_str_arg(arguments, "goal").value_or("")), 200);
}

std::optional<std::string_view> json_str_arg(const json::value& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  const json::value* v = arguments.get_object().if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  // The view points into `arguments` and is good only while that value lives unchanged, so callers
  // copy it into a string before they suspend or move the arguments.
  return std::string_view(v->get_string());
}

asio::awaitable<ToolResult> run_tool(std::string name, json::value arguments, hub::ToolStateRef tools,
                                     hub::DoorRef door, hub::TurnRef turn, StopRef stop) {
  // The hook is copied under the lock and called after the lock is released, so that no lock is
  // held across a co_await. When the screen is not on for this pane the copy stays empty, and the
  // call ends below as "There is no such tool".
  decltype(tools->screen_do) screen_do;
  if (name == "screen_do") {
    std::lock_guard hold(tools->hooks_lock);
    if (tools->screen_on && tools->screen_on(door->pane)) screen_do = tools->screen_do;
  }
  if (screen_do) {
    auto lines = screen_lines(arguments);
    if (!lines) co_return tool_error_text(lines.error());
    auto doing = screen_do(std::move(*lines), screen_goal(arguments), door->pane, turn, stop, tools);
    auto done = co_await std::move(doing);
    if (!done) co_return tool_error_text(done.error());
    co_return ToolResult{false, std::move(*done)};
  }
  if (!door->file_tools && !open_to_every_chat(name)) co_return tool_error_text(no_such_tool);
  if (name == "use_skill") {
    // The lock takes a shared hold, so the skills cannot go away while this call uses them. It
    // gives nothing when they are already gone.
    auto skills = tools->skills.lock();
    if (!skills || !skills->scanned) co_return tool_error_text("Skills are not ready");
    std::string wanted(json_str_arg(arguments, "name").value_or(""));
    report_status(*turn, "Opening the skill " + wanted);
    auto text = skill_file_text(*skills, wanted);
    if (!text) co_return tool_error_text(text.error());
    // The step is a finished one, so it is sent only once the skill was read; a failure leaves
    // just the status.
    report_step(*turn, *tools, "skill", wanted);
    co_return ToolResult{false, std::move(*text)};
  }
  if (name == "skill_file") {
    auto skills = tools->skills.lock();
    if (!skills || !skills->scanned) co_return tool_error_text("Skills are not ready");
    std::string wanted(json_str_arg(arguments, "name").value_or(""));
    std::string path(json_str_arg(arguments, "path").value_or(""));
    report_status(*turn, "Opening the skill " + wanted);
    // The work holds its own copies of the skills pointer and both strings, since it runs on
    // another thread and must not reach into this coroutine's frame.
    auto reading = on_blocking_pool<Result<std::string>>(
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
        *tools, [skills, wanted, path] { return skill_file(*skills, wanted, path); },
        fail(std::string(file_tool_stopped_text)));
    auto text = co_await std::move(reading);
    if (!text) co_return tool_error_text(text.error());
    report_step(*turn, *tools, "skill", skill_step_text(arguments));
    co_return ToolResult{false, std::move(*text)};
  }
  if (name == "suggest_note") {
    auto suggesting = suggest_note(std::move(arguments), tools, door, turn, stop);
    co_return co_await std::move(suggesting);
  }
  if (auto read = reader_of(name)) {
    // One pool call serves the three readers. The lambda keeps its own hold on the tools, door and
    // turn, because the reader gets plain references to them.
    auto reading = on_blocking_pool<ToolResult>(
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
        *tools, [read, arguments = std::move(arguments), tools, door, turn] {
          return read(arguments, door->work_folder, *turn, *tools);
        },
        tool_error_text(std::string(file_tool_stopped_text)));
    co_return co_await std::move(reading);
  }
  // The name is moved away inside this branch; that works because the branch always returns and no
  // later test reads it.
  if (is_writing_tool(name)) {
    auto writing = run_writing_tool(std::move(name), std::move(arguments), ChangeContext{tools, door, turn, stop});
    co_return co_await std::move(writing);
  }
  if (name == "run_command") {
    auto running = run_command(std::string(json_str_arg(arguments, "name").value_or("")), door, turn, tools, stop);
    co_return co_await std::move(running);
  }
  if (name == "mcp_tools" || name == "mcp_call") {
    auto using_server = run_server_tool(std::move(name), std::move(arguments), tools, turn, stop);
    co_return co_await std::move(using_server);
  }
  // Reached only by names that no branch above took.
  if (needs_file_tools(name) || open_to_every_chat(name)) co_return tool_error_text(not_built_yet);
  co_return tool_error_text(no_such_tool);
}

asio::awaitable<ToolResult> run_tool_call(json::value arguments, std::string name, hub::ToolStateRef tools,
                                          hub::DoorRef door, StopRef abandoned, std::chrono::milliseconds gemini_wait) {
  // This comes before the choice of the tool, so even skills and notes, which need no file tools,
  // need an answer running in this pane and folder.
  auto turn = find_running_turn(*tools, door->pane, door->work_folder);
  if (!turn) co_return tool_error_text("The user is not waiting for an answer right now, so file tools are closed.");
  std::shared_ptr<Outcome> outcome;
  StopRef stop;
  // At a door of any other kind wait_for_user is an ordinary name, which run_tool refuses as
  // unknown.
  if (name == "wait_for_user" && door->kind == "gemini") {
    std::lock_guard hold(turn->tickets_lock);
    auto it = turn->tickets.find(ticket_of(arguments));
    if (it == turn->tickets.end()) co_return tool_error_text("There is nothing to wait for with that ticket");
    // The cast relies on the end of this function, which files an Outcome under each ticket; a
    // task of another type filed there would break it.
    outcome = std::static_pointer_cast<Outcome>(it->second.task);
    stop = it->second.stop;
    // A ticket can be claimed once. The lock covers both the search and the erase, so two calls
    // cannot take up the same task.
    turn->tickets.erase(it);
  } else {
    outcome = std::make_shared<Outcome>();
    stop = std::make_shared<StopHandle>();
    auto ex = co_await asio::this_coro::executor;
    // Detached, so the tool goes on when this call returns early with a ticket; its result waits
    // in `outcome`.
    asio::co_spawn(ex, run_into(std::move(name), std::move(arguments), tools, door, turn, stop, outcome), asio::detached);
  }
  // Giving the call up stops the tool, unless it was handed a ticket.
  auto gave_up = std::make_shared<OneShot<bool>>();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto listening = abandoned ? abandoned->on_stop([gave_up] { gave_up->set(true); }) : 0;
  // Stays unset for doors of other kinds, whose calls wait for the outcome or for the caller to
  // give up.
  std::optional<std::chrono::milliseconds> limit;
  if (door->kind == "gemini") limit = gemini_wait;
  // The answer is an index into this list: 0 is the outcome and 1 is giving up. The test for 1
  // below depends on this order.
  auto racing = first_ready({outcome, gave_up}, limit);
  auto first = co_await std::move(racing);
  if (abandoned) abandoned->forget(listening);
  // Looked at before the reason for waking, so a result that arrives together with the limit or
  // the giving up is still delivered.
  if (auto done = outcome->peek()) co_return *done;
  if (first && *first == 1) {
    stop->signal();
    co_return tool_error_text("The file tool stopped");
  }
  // Here the limit has passed and the tool still runs. A call handed ticket 4 is taken up by
  // wait_for_user with 4; if it is unfinished after another wait, it is filed again under a new
  // number, 5 when no other call at this door took one meanwhile.
  std::uint64_t ticket = ++door->tickets;
  {
    std::lock_guard hold(turn->tickets_lock);
    // The stop handle is filed with the outcome, so that giving up a later wait_for_user call can
    // still stop the tool.
    turn->tickets.insert_or_assign(ticket, hub::Unfinished{outcome, stop});
  }
  co_return ToolResult{false, "Not finished: the user is still deciding, or the command is still running. Call "
                              "wait_for_user with ticket " + std::to_string(ticket)};
}

}  // namespace corvella::tools
