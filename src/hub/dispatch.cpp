#include "hub/dispatch.h"

#include <shared_mutex>

#include "rules/commands.h"
#include "rules/prompts.h"
#include "rules/skills.h"
#include "screen/mod.h"
#include "tools/catalogue.h"
#include "tools/pane_tools.h"
#include "tools/pictures.h"
#include "tools/pool.h"
#include "util/oneshot.h"
#include "tools/run_tool.h"
#include "util/text.h"

namespace corvella::hub {

namespace {

constexpr const char* not_waiting = "The user is not waiting for an answer right now.";

json::array text_block(std::string text) { return json::array{json::object{{"type", "text"}, {"text", std::move(text)}}}; }

// One checklist line from what the agent sent: its text (at most 200 characters) and its state.
json::object checklist_step(const json::value& element) {
  std::string text;
  if (auto t = text_member(element, "text")) text = corvella::first_chars_text(*t, 200);
  auto state = text_member(element, "state");
  std::string shown = state == "completed" ? "completed" : state == "in_progress" ? "in_progress" : "pending";
  return json::object{{"text", std::move(text)}, {"state", std::move(shown)}};
}

Result<json::array> checklist(const ToolDoor& door, ToolState& state, const json::value& arguments) {
  auto turn = tools::find_running_turn(state, door.pane, door.work_folder);
  if (!turn) return fail(not_waiting);
  json::array steps;
  const json::value* given = arguments.is_object() ? arguments.get_object().if_contains("steps") : nullptr;
  if (given && given->is_array()) {
    for (const auto& e : given->get_array()) {
      if (steps.size() == 30) break;
      steps.push_back(checklist_step(e));
    }
  }
  if (turn->news) turn->news(json::object{{"plan", std::move(steps)}});
  return text_block("Shown.");
}

}  // namespace

asio::awaitable<Result<json::array>> dispatch_tool_call(std::string name, json::value arguments, DoorRef door,
                                                        ToolStateRef state, StopRef abandoned) {
  bool drawing = door->kind == "claude" || door->kind == "draw";
  bool screen = screen::screen_on(door->pane);
  bool to_runner = false;
  if (name == "checklist" && drawing) co_return checklist(*door, *state, arguments);
  if (name == "make_picture" && drawing) {
    auto turn = tools::find_running_turn(*state, door->pane, door->work_folder);
    if (!turn) co_return fail(not_waiting);
    auto prompt = tools::json_str_arg(arguments, "prompt");
    if (!prompt || corvella::trim_white_space(*prompt).empty()) co_return fail("Give a prompt");
    // The picture maker comes with the picture turns.
    co_return fail("Pictures cannot be made right now");
  }
  if (name == "look_at_screen" && screen) co_return fail("This part of Corvella is not built yet.");
  if (name == "screen_do" && screen) to_runner = true;
  for (std::string_view open : {"use_skill", "skill_file", "mcp_tools", "mcp_call", "suggest_note"})
    if (name == open) to_runner = true;
  if (name == "wait_for_user" && door->kind == "gemini") to_runner = true;
  if (!to_runner) {
    if (!door->file_tools) co_return fail("There is no such tool");
    if (name.starts_with("browser_")) {
      if (!tools::find_running_turn(*state, door->pane, door->work_folder))
        co_return fail("The user is not waiting for an answer right now, so the browser is closed.");
      co_return fail("The browser is not ready");
    }
    if (name == "view_picture") {
      auto viewing = tools::on_blocking_pool<Result<json::array>>(
          // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda, not a coroutine
          *state, [state, door, arguments = std::move(arguments)] { return tools::view_picture(*state, *door, arguments); },
          fail("The file tool stopped"));
      co_return co_await std::move(viewing);
    }
  }
  auto running = tools::run_tool_call(std::move(arguments), std::move(name), state, door, abandoned);
  auto result = co_await std::move(running);
  if (result.is_error) co_return fail(std::move(result.text));
  co_return text_block(std::move(result.text));
}

json::array door_tool_list(ToolState& state, const ToolDoor& door) {
  tools::CatalogueInputs inputs;
  inputs.kind = door.kind;
  inputs.file_tools = door.file_tools;
  if (state.commands) inputs.commands = rules::allowed_commands(*state.commands, door.work_folder);
  if (auto skills = state.skills.lock(); skills && skills->scanned) {
    inputs.skills_on = !rules::skill_switches(*skills).empty();
    inputs.servers_on = !tool_servers(skills->servers).empty();
  }
  inputs.screen_tools = screen::screen_tool_specs(door.pane, door.kind);
  return tools::tool_definitions(inputs);
}

}  // namespace corvella::hub
