#include "screen/look.h"

#include "screen/capture.h"
#include "tools/pane_tools.h"
#include "tools/pictures.h"
#include "util/text.h"

namespace corvella::screen {

Result<json::array> look_at_screen(hub::ToolState& tools, const hub::ToolDoor& door, const json::value& arguments) {
  auto turn = tools::find_running_turn(tools, door.pane, door.work_folder);
  if (!turn) return fail("The user is not waiting for an answer right now, so the screen is closed.");
  std::string id = tools::next_step_id(tools);
  auto again = bool_member(arguments, "again");
  auto look = screen_picture(door.pane, again.value_or(false));
  if (look.kind == LookResult::Kind::failure) return fail(std::move(look.failure));
  if (look.kind == LookResult::Kind::unchanged) {
    if (turn->news)
      turn->news(json::object{
          {"step", json::object{{"id", id}, {"kind", "look"}, {"text", "the screen: no change"}, {"done", true}}}});
    return json::array{json::object{
        {"type", "text"},
        {"text", "The screen has not changed since your last look. Use the picture you already have."}}};
  }
  auto kept = tools::store_picture_bytes(tools.pictures_folder, look.jpeg);
  if (!kept) return fail(std::move(kept.error()));
  if (turn->news)
    turn->news(json::object{
        {"status", "Looking at the screen"},
        {"step", json::object{{"id", id},
                              {"kind", "look"},
                              {"text", "the screen"},
                              {"done", true},
                              {"pics", json::array{json::object{{"name", "The screen"}, {"path", kept->path}}}}}}});
  std::string text = "The screen, " + std::to_string(look.width) + " x " + std::to_string(look.height) +
                     " pixels. Mode: " + std::string(mode_label(screen_mode(door.pane))) +
                     ". Use these pixels in screen_do.";
  return json::array{json::object{{"type", "text"}, {"text", std::move(text)}},
                     json::object{{"type", "image"}, {"data", base64_encode(look.jpeg)}, {"mimeType", "image/jpeg"}}};
}

}  // namespace corvella::screen
