/*
 * Pins which tools a chat is offered, in which order, and the exact JSON that describes some of
 * them. `chat_tools` and `tool_definitions` build a list from a chat kind, a `full` flag, the
 * allowed commands and switches for skills and servers; the helpers then reduce a list to its
 * names or pick one definition out of it. The first test compares names and the other two compare
 * serialised text, so a change in wording or key order fails them. The tests share nothing but the
 * constant `file_tools`, so they can run in any order.
 */
#include "tools/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace corvella;
using namespace corvella::tools;

namespace {

using Names = std::vector<std::string>;

// An entry without a name becomes "?" and still takes its place in the result, where it fails the
// comparison instead of vanishing.
Names names_of(const json::array& list) {
  Names out;
  for (const auto& def : list) out.emplace_back(text_member(def, "name").value_or("?"));
  return out;
}

// The pointer leads into `list`, which must outlive it. An entry without a name gives an empty
// optional, which equals no name and is passed over; with duplicates the first one wins.
const json::value* find_tool(const json::array& list, std::string_view name) {
  for (const auto& def : list)
    if (text_member(def, "name") == name) return &def;
  return nullptr;
}

// Order counts, as the lists are compared element by element. The gemini row below can't build on
// this list because it lacks `view_picture`.
const Names file_tools = {"list_files", "search_files", "read_file", "view_picture", "edit_file", "write_file",
                          "delete_file"};

// `a` is a copy, so adding to `file_tools` leaves the constant as it was for the next row.
Names operator+(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(Catalogue, ListsOfEachKind) {
  const Names commands = {"build", "test"};
  const Names browser = {"browser_open", "browser_read", "browser_click", "browser_type"};
  struct Case {
    std::string kind;
    // Without it the file, browser and run tools go. A claude chat then has nothing of its own
    // left, gemini keeps `wait_for_user` and draw keeps its two tools; skills and servers still
    // add theirs.
    bool full;
    // An empty list means no `run_command` at all. A draw chat doesn't get that tool even with
    // commands given and `full` set.
    Names commands;
    bool skills, servers;
    Names want;
  } cases[] = {
      {"claude", true, commands, false, false,
       file_tools + Names{"run_command"} + browser + Names{"browser_shot", "make_picture", "checklist"}},
      {"claude", true, {}, false, false, file_tools + browser + Names{"browser_shot", "make_picture", "checklist"}},
      {"gemini", true, commands, false, false,
       Names{"list_files", "search_files", "read_file", "edit_file", "write_file", "delete_file", "run_command"} +
           browser + Names{"wait_for_user"}},
      {"local", true, {}, false, false, file_tools + browser + Names{"browser_shot"}},
      {"draw", false, commands, false, false, {"make_picture", "checklist"}},
      {"draw", true, commands, true, true, {"make_picture", "checklist", "use_skill", "skill_file", "mcp_tools", "mcp_call"}},
      {"gemini", false, commands, true, false, {"wait_for_user", "use_skill", "skill_file"}},
      {"claude", false, commands, false, false, {}},
      {"claude", false, {}, false, true, {"mcp_tools", "mcp_call"}},
      {"local", true, {}, true, true,
       file_tools + browser + Names{"browser_shot", "use_skill", "skill_file", "mcp_tools", "mcp_call"}},
  };
  for (const auto& c : cases) {
    // The values are positional and must follow the order of the struct's members. The last one,
    // empty here, is the list of screen tools that `door` fills further down.
    CatalogueInputs in{c.kind, c.full, c.commands, c.skills, c.servers, {}};
    EXPECT_EQ(names_of(chat_tools(in)), c.want) << c.kind << " full=" << c.full << " skills=" << c.skills
                                                << " servers=" << c.servers;
  }

  // The screen side's tools follow the chat's own in "tools/list".
  CatalogueInputs door{"draw", false, {}, true, false, json::array{json::object{{"name", "screen_do"}}}};
  // With skills on and servers off, the two skill tools come after the drawing tools and
  // `screen_do` closes the list.
  EXPECT_EQ(names_of(tool_definitions(door)), (Names{"make_picture", "checklist", "use_skill", "skill_file", "screen_do"}));
}

TEST(Catalogue, CommandsNameTheRunTool) {
  // Skills, servers and screen tools are left out and take their defaults. The two command names
  // must turn up twice in the definition: joined by a comma in the description, and as the `enum`
  // of the `name` argument.
  auto list = tool_definitions(CatalogueInputs{"claude", true, {"build", "test"}});
  const json::value* run = find_tool(list, "run_command");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(to_json(*run),
            R"({"name":"run_command","description":"Run a command the user allows here, by name: build, test. )"
            R"(The user is asked the first time; it can take many minutes. Gives the exit code (0 is good) and )"
            R"(the end of the output.","inputSchema":{"type":"object","properties":{"name":{"type":"string",)"
            R"("enum":["build","test"],"description":"Which command."}},"required":["name"],)"
            R"("additionalProperties":false},"annotations":{"readOnlyHint":false,"destructiveHint":false}})");
  // A drawing chat has no file tools, and make_picture takes no folder pictures there.
  auto drawing = tool_definitions("draw", {"build"});
  // `make_picture` is first in a draw chat's list, hence index 0.
  EXPECT_EQ(to_json(drawing[0].at("inputSchema").at("properties")),
            R"({"prompt":{"type":"string","description":"The whole picture: subject, style, light, colors, shape )"
            R"((square, wide or tall), any exact words in it."},"from_chat":{"type":"boolean","description":)"
            R"("True to change or build on this chat's pictures."}})");
}

TEST(Catalogue, ExactDefinitions) {
  auto claude = tool_definitions("claude", {});
  // `mcp_call` needs neither `full` nor commands, just the servers switch. Both lists are kept in
  // locals because the cases below point at them.
  auto skills = chat_tools(CatalogueInputs{"local", false, {}, true, true});
  struct Case {
    const json::array* list;
    const char* name;
    const char* want;
  } cases[] = {
      {&claude, "read_file",
       R"({"name":"read_file","description":"Read a text file or some of its lines. In a long file, find the lines )"
       R"(with search_files first, then read only that part.","inputSchema":{"type":"object","properties":{"path":)"
       R"({"type":"string","description":"File, relative to the folder."},"start":{"type":"integer","description":)"
       R"("First line, from 1."},"end":{"type":"integer","description":"Last line. Leave out for the rest."}},)"
       R"("required":["path"],"additionalProperties":false},"annotations":{"readOnlyHint":true}})"},
      {&claude, "list_files",
       R"({"name":"list_files","description":"List the files in the folder, or in one folder inside it.",)"
       R"("inputSchema":{"type":"object","properties":{"path":{"type":"string","description":"Folder inside it. )"
       R"(Leave out for all."}},"required":[],"additionalProperties":false},"annotations":{"readOnlyHint":true}})"},
      {&claude, "checklist",
       R"({"name":"checklist","description":"Show the user your checklist. Send the whole list each time a step )"
       R"(starts or ends.","inputSchema":{"type":"object","properties":{"steps":{"type":"array","items":{"type":)"
       R"("object","properties":{"text":{"type":"string","description":"A few plain words."},"state":{"type":)"
       R"("string","enum":["pending","in_progress","completed"]}},"required":["text","state"],)"
       R"("additionalProperties":false}}},"required":["steps"],"additionalProperties":false},)"
       R"("annotations":{"readOnlyHint":true}})"},
      {&claude, "browser_read",
       R"({"name":"browser_read","description":"Read the open page again: address, title, text, errors the page )"
       R"(logged, and a numbered list of what can be clicked or typed in.","inputSchema":{"type":"object",)"
       R"("properties":{},"required":[],"additionalProperties":false},"annotations":{"readOnlyHint":true,)"
       R"("openWorldHint":true}})"},
      {&claude, "browser_type",
       R"({"name":"browser_type","description":"Type text into one field of the open page (replaces what is )"
       R"(there), by its number from the last list. Never a password.","inputSchema":{"type":"object",)"
       R"("properties":{"ref":{"type":"integer","description":"The number of the element, from the list )"
       R"(browser_read or browser_open gave."},"text":{"type":"string","description":"What to type."},"enter":)"
       R"({"type":"boolean","description":"True to press Enter afterwards, which usually sends the form."}},)"
       R"("required":["ref","text"],"additionalProperties":false},"annotations":{"readOnlyHint":false,)"
       R"("destructiveHint":false,"openWorldHint":true}})"},
      {&skills, "mcp_call",
       R"({"name":"mcp_call","description":"Use one tool of one of the user's apps. The user is asked first when )"
       R"(the tool changes something, so this can take minutes.","inputSchema":{"type":"object","properties":)"
       R"({"server":{"type":"string","description":"The server's name."},"tool":{"type":"string","description":)"
       R"("The tool's name, from mcp_tools."},"arguments":{"type":"object","description":"What the tool needs, as )"
       R"(mcp_tools described it."}},"required":["server","tool"],"additionalProperties":false},)"
       R"("annotations":{"readOnlyHint":false}})"},
  };
  for (const auto& c : cases) {
    const json::value* def = find_tool(*c.list, c.name);
    // Ends the test at a missing tool, since the next line follows the pointer.
    ASSERT_NE(def, nullptr) << c.name;
    EXPECT_EQ(to_json(*def), c.want) << c.name;
  }
}
