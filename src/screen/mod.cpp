#include "screen/mod.h"

#include "projects/projects.h"
#include "tools/catalogue.h"

namespace corvella::screen {

namespace {

constexpr const char* look_description =
    "See the user's screen now: a picture of the screen the pointer is on, at most 1280 pixels wide. Only sent "
    "again when the screen changed. Coordinates in screen_do are pixels of this picture.";

constexpr const char* do_description =
    "Act on the user's screen with command lines, one per line, run in order. In Dry run the user only sees what "
    "would happen; in Guide only point, say, note, done and wait work; in Drive the mouse and keyboard really "
    "move. Corvella asks the user before risky lines, and the user can stop with Esc twice or by touching the "
    "mouse. Lines: move X Y | click X Y [right|middle] [x2] \"Visible name\" | double X Y \"Visible name\" | "
    "drag X1 Y1 X2 Y2 | scroll X Y DX DY | type \"text\" | press KEY[+KEY] | hold KEY | release KEY | hold mouse "
    "| release mouse | wait MS | open \"App, folder or https link\" | point X Y \"label\" | say \"...\" | note "
    "\"...\" | done \"...\".";

}  // namespace

json::object screen_tool_def(std::string_view name, std::string_view description, json::object properties,
                             const std::vector<std::string>& required, bool read_only) {
  auto def = tools::tool_definition(name, description, std::move(properties), required, read_only);
  if (!read_only) def["annotations"] = json::object{{"readOnlyHint", false}, {"destructiveHint", true}};
  return def;
}

boost::json::array screen_tool_specs(std::string_view pane, std::string_view kind) {
  boost::json::array out;
  if (screen_on(pane)) {
    if (kind != "gemini")
      out.push_back(screen_tool_def(
          "look_at_screen", look_description,
          json::object{{"again", json::object{{"type", "boolean"},
                                              {"description", "True to get the picture even when nothing changed."}}}},
          {}, true));
    out.push_back(screen_tool_def(
        "screen_do", do_description,
        json::object{{"lines", tools::string_property("The command lines, one per line, at most 12.")},
                     {"goal", tools::string_property("What these lines do, in a few plain words. The user sees it.")}},
        {"lines", "goal"}, false));
  }
  if (projects::project_of_pane(pane))
    out.push_back(tools::tool_definition(
        "suggest_note",
        "Suggest one short line for this project's shared notes (a rule, a decision or what is next). The user "
        "sees the exact text and allows or refuses it. Nothing is saved without a yes.",
        boost::json::object{{"text", tools::string_property("The exact line, plain words, under 300 letters.")}},
        {"text"}, false));
  return out;
}

}  // namespace corvella::screen
