/*
 * Routes a tool call by its name and by what the door permits, and builds the tool list for a
 * door. Work on files and the screen goes to the blocking pool, and calls not handled here go to
 * the tool runner, whose text is wrapped as a content block. Picture and browser calls share one
 * pattern: a hook is copied under hooks_lock, started as a detached task that fills a one-shot
 * box, and raced with a second box that a stop fills. The result box is looked at first
 * afterwards, so a finished result wins over a stop.
 */
#include "hub/dispatch.h"

#include <shared_mutex>

#include "rules/commands.h"
#include "rules/prompts.h"
#include "rules/skills.h"
#include "screen/look.h"
#include "screen/mod.h"
#include "tools/catalogue.h"
#include "tools/pane_tools.h"
#include "tools/pictures.h"
#include "tools/pool.h"
#include "tools/readers.h"
#include "tools/run_tool.h"
#include "util/asio_frames.h"
#include "util/folder.h"
#include "util/oneshot.h"
#include "util/text.h"

namespace corvella::hub {

namespace {

constexpr const char* not_waiting = "The user is not waiting for an answer right now.";

// An array rather than a lone object, so that a caller can append further blocks, as picture_tool
// does with the image.
json::array text_block(std::string text) { return json::array{json::object{{"type", "text"}, {"text", std::move(text)}}}; }

// One checklist line from what the agent sent: its text (at most 200 characters) and its state.
json::object checklist_step(const json::value& element) {
  std::string text;
  if (auto t = text_member(element, "text")) text = corvella::first_chars_text(*t, 200);
  auto state = text_member(element, "state");
  // A missing or unknown state counts as pending, so a misspelt one never fails the call.
  std::string shown = state == "completed" ? "completed" : state == "in_progress" ? "in_progress" : "pending";
  return json::object{{"text", std::move(text)}, {"state", std::move(shown)}};
}

// Sends the whole list as one "plan" item to the running turn. Missing steps, or steps that are
// not an array, still send an empty plan and answer "Shown."
Result<json::array> checklist(const ToolDoor& door, ToolState& state, const json::value& arguments) {
  auto turn = tools::find_running_turn(state, door.pane, door.work_folder);
  if (!turn) return fail(not_waiting);
  json::array steps;
  const json::value* given = arguments.is_object() ? arguments.get_object().if_contains("steps") : nullptr;
  if (given && given->is_array()) {
    for (const auto& e : given->get_array()) {
      // Steps from the 31st on are dropped without an error.
      if (steps.size() == 30) break;
      steps.push_back(checklist_step(e));
    }
  }
  if (turn->news) turn->news(json::object{{"plan", std::move(steps)}});
  return text_block("Shown.");
}

// The pictures the agent named in its folder, each kept as a copy in the pictures folder (at most
// four); the first that cannot be read or kept ends the call.
Result<std::vector<std::string>> kept_folder_pictures(const ToolDoor& door, const ToolState& state,
                                                      const json::value& arguments) {
  std::vector<std::string> list;
  const json::value* files = arguments.is_object() ? arguments.get_object().if_contains("files") : nullptr;
  if (!files || !files->is_array()) return list;
  for (const auto& f : files->get_array()) {
    // Entries that are not strings are skipped before the count is checked, so they take none of
    // the four places: [1, "a", "b", "c", "d", "e"] keeps a to d and never looks at "e".
    if (!f.is_string()) continue;
    if (list.size() == 4) break;
    auto picture = tools::resolve_folder_file(door.work_folder, f.get_string());
    if (!picture) return fail(picture.error());
    auto kept = tools::store_picture_bytes(state.pictures_folder, picture->bytes);
    if (!kept) return fail(kept.error());
    list.push_back(kept->path);
  }
  return list;
}

// Runs detached, so nobody would see an exception that left it. Turning one into a failure in the
// box is what wakes picture_tool; otherwise its race could end only through a stop.
asio::awaitable<void> make_into(PictureMaker maker, PictureAsk ask, OneShotRef<Result<std::string>> box) {
  try {
    auto making = maker(std::move(ask));
    box->set(co_await std::move(making));
  } catch (const std::exception& e) {
    box->set(fail(std::string("The picture was not made: ") + e.what()));
  }
}

// make_picture: the picture maker's picture, raced with the user's stop of the answer.
asio::awaitable<Result<json::array>> picture_tool(json::value arguments, DoorRef door, ToolStateRef state, StopRef abandoned) {
  auto turn = tools::find_running_turn(*state, door->pane, door->work_folder);
  if (!turn) co_return fail(not_waiting);
  auto prompt = tools::json_str_arg(arguments, "prompt");
  std::string_view description = prompt ? corvella::trim_white_space(*prompt) : std::string_view();
  if (description.empty()) co_return fail("Give a prompt");
  std::vector<std::string> list;
  // A "draw" door skips this step, so any "files" it sends are ignored.
  if (door->kind != "draw") {
    // Reading and copying pictures can be slow, so it runs on the pool rather than on the
    // connection's executor. The lambda holds its own copies of the door, the state and the
    // arguments.
    auto copying = tools::on_blocking_pool<Result<std::vector<std::string>>>(
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
        *state, [door, state, arguments] { return kept_folder_pictures(*door, *state, arguments); },
        fail("The file tool stopped"));
    auto kept = co_await std::move(copying);
    if (!kept) co_return fail(kept.error());
    list = std::move(*kept);
  }
  const json::value* from_chat = arguments.is_object() ? arguments.get_object().if_contains("from_chat") : nullptr;
  // Only a literal true counts, not a text or a number. The entry comes after the named files, so
  // the list holds at most five.
  if (from_chat && from_chat->is_bool() && from_chat->get_bool()) list.emplace_back();
  PictureMaker maker;
  {
    // The lock covers just the copy of the hook. It must be gone before the first co_await below,
    // since a coroutine may resume much later and on another thread.
    std::lock_guard hold(state->hooks_lock);
    maker = state->picture_maker;
  }
  if (!maker) co_return fail("Pictures cannot be made right now");

  PictureAsk ask{door->pane, std::string(description), std::move(list), door->work_folder, turn->news};
  // Taken before `ask` is moved into the task, because this handle is the only way left to tell
  // the maker to give up.
  StopRef gone = ask.gone;
  auto made = make_one_shot<Result<std::string>>();
  // The user's stop and the agent giving up the call both set this one box, so either ends the
  // race.
  auto stopped = make_one_shot<bool>();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto on_stop = [stopped] { stopped->set(true); };
  auto by_user = turn->stop->on_stop(on_stop);
  std::uint64_t by_caller = abandoned ? abandoned->on_stop(on_stop) : 0;
  asio::co_spawn(co_await asio::this_coro::executor, make_into(std::move(maker), std::move(ask), made), asio::detached);
  auto racing = first_ready({made, stopped});
  co_await std::move(racing);
  // The turn can outlast this call, so the callback is taken off it whichever side won; the same
  // goes for the caller's handle.
  turn->stop->forget(by_user);
  if (abandoned) abandoned->forget(by_caller);
  // An empty `made` means that a stop won. If both boxes are set, the picture is still delivered.
  auto outcome = made->peek();
  if (!outcome) {
    gone->signal();  // the maker ends its agent session on its own
    co_return fail("The user stopped this answer.");
  }
  // Two layers are unwrapped here: `outcome` says whether the maker finished, and the Result
  // inside says whether it succeeded with a path.
  if (!*outcome) co_return fail(outcome->error());
  auto reading = tools::on_blocking_pool<Result<json::array>>(
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
      *state, [path = **outcome]() -> Result<json::array> {
        auto bytes = tools::read_plain_file(path, 64'000'000);
        if (!bytes) return fail(bytes.error().text);
        json::array blocks = text_block("Here is the picture. The user sees it already.");
        // A picture of 3,500,000 bytes or more is announced in words only. Base64 adds a third, so
        // the largest one sent inline, 3,499,999 bytes, becomes about 4.67 million characters.
        if (bytes->size() < 3'500'000) {
          auto mime = tools::picture_mime_from_bytes(*bytes);
          blocks.push_back(json::object{{"type", "image"}, {"data", corvella::base64_encode(*bytes)},
                                        {"mimeType", mime ? json::value(*mime) : json::value(nullptr)}});
        }
        return blocks;
      },
      fail("The file tool stopped"));
  co_return co_await std::move(reading);
}

// The counterpart of make_into for the browser: an exception becomes a failure in the box, so
// browser_call is woken in that case too.
asio::awaitable<void> browse_into(BrowserEntry entry, std::string pane, std::string name, json::value arguments,
                                  engines::NewsFn news, StopRef dropped, OneShotRef<Result<json::array>> box) {
  try {
    auto calling = entry(std::move(pane), std::move(name), std::move(arguments), std::move(news), std::move(dropped));
    box->set(co_await std::move(calling));
  } catch (const std::exception& e) {
    box->set(fail(std::string("The browser stopped: ") + e.what()));
  }
}

// A browser tool: the browser's own entry, raced with the user's stop of the answer. A dropped call is
// told so through its stop, so that nothing of it waits for the user any more.
asio::awaitable<Result<json::array>> browser_call(std::string name, json::value arguments, DoorRef door,
                                                  ToolStateRef state, StopRef abandoned) {
  auto turn = tools::find_running_turn(*state, door->pane, door->work_folder);
  // Stricter than picture_tool: a turn that is still found but already stopped is refused before
  // the browser is touched.
  if (!turn || turn->stop->signalled())
    co_return fail("The user is not waiting for an answer right now, so the browser is closed.");
  BrowserEntry entry;
  {
    std::lock_guard hold(state->hooks_lock);
    entry = state->browser_hook;
  }
  if (!entry) co_return fail("The browser is not ready");
  // A handle of this call's own, separate from the turn's and the caller's. It is signalled only
  // when a stop wins the race, so a call that finished is never told that it was dropped.
  auto dropped = std::make_shared<StopHandle>();
  auto done = make_one_shot<Result<json::array>>();
  auto stopped = make_one_shot<bool>();
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
  auto on_stop = [stopped] { stopped->set(true); };
  auto by_user = turn->stop->on_stop(on_stop);
  std::uint64_t by_caller = abandoned ? abandoned->on_stop(on_stop) : 0;
  asio::co_spawn(co_await asio::this_coro::executor,
                 browse_into(std::move(entry), door->pane, std::move(name), std::move(arguments), turn->news, dropped,
                             done),
                 asio::detached);
  auto racing = first_ready({done, stopped});
  co_await std::move(racing);
  turn->stop->forget(by_user);
  if (abandoned) abandoned->forget(by_caller);
  // As with pictures, the result is looked at before the stop, so a browser call that ended in
  // time is reported as it ended.
  auto outcome = done->peek();
  if (!outcome) {
    dropped->signal();
    co_return fail("The user stopped this answer. Nothing was written.");
  }
  co_return std::move(*outcome);
}

}  // namespace

// Names handled here are tried first, and each test also asks whether the door may use the tool. A
// name that fails its test falls through: "checklist" on a "gemini" door is refused if the door
// has no file tools, and otherwise reaches the runner like any other name.
asio::awaitable<Result<json::array>> dispatch_tool_call(std::string name, json::value arguments, DoorRef door,
                                                        ToolStateRef state, StopRef abandoned) {
  bool drawing = door->kind == "claude" || door->kind == "draw";
  bool screen = screen::screen_on(door->pane);
  bool to_runner = false;
  if (name == "checklist" && drawing) co_return checklist(*door, *state, arguments);
  if (name == "make_picture" && drawing) {
    auto making = picture_tool(std::move(arguments), door, state, abandoned);
    co_return co_await std::move(making);
  }
  if (name == "look_at_screen" && screen) {
    auto looking = tools::on_blocking_pool<Result<json::array>>(
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
        *state, [state, door, arguments = std::move(arguments)] { return screen::look_at_screen(*state, *door, arguments); },
        fail("The file tool stopped"));
    co_return co_await std::move(looking);
  }
  if (name == "screen_do" && screen) to_runner = true;
  // These five go to the runner from every kind of door, even one without file tools, because they
  // skip the check below.
  for (std::string_view open : {"use_skill", "skill_file", "mcp_tools", "mcp_call", "suggest_note"})
    if (name == open) to_runner = true;
  if (name == "wait_for_user" && door->kind == "gemini") to_runner = true;
  if (!to_runner) {
    // The gate for all remaining names. A new tool meant for doors without file tools has to set
    // to_runner above, or it ends here.
    if (!door->file_tools) co_return fail("There is no such tool");
    if (name.starts_with("browser_")) {
      auto browsing = browser_call(std::move(name), std::move(arguments), door, state, abandoned);
      co_return co_await std::move(browsing);
    }
    if (name == "view_picture") {
      auto viewing = tools::on_blocking_pool<Result<json::array>>(
          // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
          *state, [state, door, arguments = std::move(arguments)] { return tools::view_picture(*state, *door, arguments); },
          fail("The file tool stopped"));
      co_return co_await std::move(viewing);
    }
  }
  // The runner takes the arguments before the name, the reverse of this function's own order.
  auto running = tools::run_tool_call(std::move(arguments), std::move(name), state, door, abandoned);
  auto result = co_await std::move(running);
  // The runner reports failure through a flag beside its text; here it becomes a failed Result,
  // which the server sends with isError set.
  if (result.is_error) co_return fail(std::move(result.text));
  co_return text_block(std::move(result.text));
}

// Collects what the catalogue needs to know about this door at the moment of asking, so two
// requests can get different lists.
json::array door_tool_list(ToolState& state, const ToolDoor& door) {
  tools::CatalogueInputs inputs;
  inputs.kind = door.kind;
  inputs.file_tools = door.file_tools;
  if (state.commands) inputs.commands = rules::allowed_commands(*state.commands, door.work_folder);
  // The skills are held weakly and may be gone, so they are locked for the length of this block.
  // Until they have been scanned, skills_on and servers_on keep their defaults.
  if (auto skills = state.skills.lock(); skills && skills->scanned) {
    inputs.skills_on = !rules::skill_switches(*skills).empty();
    inputs.servers_on = !tool_servers(skills->servers).empty();
  }
  inputs.screen_tools = screen::screen_tool_specs(door.pane, door.kind);
  return tools::tool_definitions(inputs);
}

}  // namespace corvella::hub
