// The skills of the three agent apps: the scan over a home folder made the way those apps write it, the
// SKILL.md header, the user's switches in the settings, the prompt paragraph and the skill commands.
#include <gtest/gtest.h>

#include <future>

#include "core/app_state.h"
#include "core/application.h"
#include "core/command.h"
#include "core/commands.h"
#include "core/shell.h"
#include "page_calls.h"
#include "rules/prompts.h"
#include "rules/skills.h"
#include "store/store.h"
#include "test_support.h"

using namespace corvella;
using namespace corvella::rules;
using corvella::test::read_file;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
using corvella::test::write_file;
namespace fs = std::filesystem;

namespace {

using corvella::test::put;

// A home folder with every source in it.
struct Home {
  // Members are built in the order they are declared, so tmp must stay first and home before
  // claude. The path is made canonical because a temporary folder may lie behind a symlink, and
  // the scan's folders are later compared with paths built from root.
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path), home = root / "home", data = root / "data";
  fs::path claude = home / ".claude";

  // The folder name matters as much as the text: it is the skill's name when the header gives
  // none.
  static void skill(const fs::path& source, const std::string& folder, std::string_view text) {
    put(source / folder / "SKILL.md", text);
  }

  Home() {
    // The data folder is made here because tests write settings.json straight into it; the home
    // folder comes into being with the first skill put below it.
    fs::create_directories(data);
    const fs::path own = claude / "skills";
    skill(own, "alpha", "---\nname: alpha\ndescription: Formats code. Run it before every commit.\n---\nBody.\n");
    // Without a header the skill is still listed, as "Beta" after its folder and with an empty
    // description.
    skill(own, "Beta", "No header at all.\n");
    // The header has no name, so the folder name would stand in, and its space rules the skill
    // out.
    skill(own, "my skill", "---\ndescription: left out, a space is not allowed\n---\n");
    // The header's name wins over the folder's: this one is listed as my-skill, and "spaced"
    // appears nowhere.
    skill(own, "spaced", "---\nname: my-skill\n---\n");
    // A byte order mark, CRLF line ends and both kinds of quotes at once. What stands before the
    // colon in the name is dropped, which leaves "format", and \" inside the description becomes a
    // plain quote.
    skill(own, "quoted", "\xEF\xBB\xBF---\r\nname: 'tools:format'\r\ndescription: \"Say \\\"hi\\\" twice\"\r\n---\r\n");
    // One character over the longest name allowed; the skill of 80 characters on the next line is
    // still listed.
    skill(own, "long81", "---\nname: " + std::string(81, 'y') + "\n---\n");
    skill(own, "long80", "---\nname: " + std::string(80, 'x') + "\n---\n");
    // The header is never closed, yet its fields count. The two indented lines are joined with a
    // space, and "next:" at the left margin ends the description.
    skill(own, "open", "---\nname: open-header\ndescription: >\n  folded line one\n  line two\nnext: ends it\n");
    // A lone 0xE9 byte is not valid UTF-8. The skill is left out altogether rather than listed
    // under its folder's name.
    skill(own, "latin1", "---\nname: caf\xe9\n---\n");
    // Here SKILL.md is itself a folder, so there is nothing to read and no entry "dirmd" may
    // appear.
    fs::create_directories(own / "dirmd" / "SKILL.md");
    // Of the skills expected below, this is the single one marked Claude only, which also makes it
    // start switched off.
    skill(own, "chrome", "---\nname: chrome\n---\nUse mcp__computer-use to click.\n");

    // Two install records of one plugin, each with a skill "fmt"; a record of another shape is skipped.
    fs::path p1 = root / "plugins" / "one", p2 = root / "plugins" / "two";
    // Only the first copy has a description, so the merged entry's text shows which of the two was
    // taken.
    skill(p1 / "skills", "fmt", "---\nname: fmt\ndescription: Formats\n---\nFORMAT THE CODE\n");
    skill(p2 / "skills", "fmt", "---\nname: fmt\n---\n");
    // The file starts with a byte order mark, which must not spoil the parse. Between the two good
    // records stands a bare 7, and "odd@x" holds a string where a list is expected; neither may
    // stop the records around it from being read. The plugin is shown as "formatter", without the
    // part from the @ on.
    put(claude / "plugins" / "installed_plugins.json",
               "\xEF\xBB\xBF{\"plugins\":{\"formatter@market\":[{\"installPath\":\"" + p1.string() +
                   "\"},7,{\"installPath\":\"" + p2.string() + "\"}],\"odd@x\":\"nope\"}}");
    // The plugin's shown name is the folder "Planner", not the "G" above it, and the source gets
    // the note about the Claude account.
    skill(claude / "plugins" / "synced" / "G" / "Planner" / "skills", "synced-one", "---\nname: synced-one\n---\n");
    // This lies inside the user's own skills folder, yet it must be listed as coming from the
    // account and not as an ordinary Claude skill.
    skill(claude / "skills" / "synced" / "S", "web-one", "---\nname: web-one\n---\n");

    skill(home / ".agents" / "skills", "shared-one", "---\nname: shared-one\n---\n");
    skill(root / "elsewhere", "linked", "---\nname: linked\n---\n");
    // The skill's files live outside the home folder; the scan must follow the link and name the
    // source after the place where the link was found.
    fs::create_directory_symlink(root / "elsewhere" / "linked", home / ".agents" / "skills" / "linked");
    // Differs from the Gemini skill on the next line only in the case of one letter. The two
    // become a single entry that keeps this spelling, with Gemini listed under "also".
    skill(home / ".codex" / "skills", "Deploy", "---\nname: Deploy\n---\n");
    skill(home / ".gemini" / "config" / "skills", "deploy", "---\nname: deploy\n---\n");
    skill(home / ".gemini" / "config" / "skills", "gamma", "---\nname: gamma\n---\n");
  }
};

// Puts an entry on one line, so that a whole scan can be compared at once and a mismatch is easy
// to read. Further sources are joined with "+", and the last part appears only for Claude-only
// skills.
std::string line_of(const SkillEntry& s) {
  std::string also;
  for (const auto& a : s.also) also += "+" + a;
  return s.name + " | " + s.from + also + " | " + s.about + (s.claude_only ? " | claude only" : "");
}

}  // namespace

TEST(Skills, TheScanMergesEverySourceInOrderAndSortsByName) {
  Home h;
  SkillsList list;
  scan_skills(list, h.home);
  ASSERT_TRUE(list.scanned);
  std::vector<std::string> got;
  got.reserve(list.skills.size());
  for (const auto& s : list.skills) got.push_back(line_of(s));
  const std::string account = "(from your Claude account)";
  // The order ignores case: Beta stands between alpha and chrome, though a plain byte comparison
  // would put the capitals first. The entry fmt names its plugin twice, once for each install
  // record.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "alpha | Claude | Formats code.",
                     "Beta | Claude | ",
                     "chrome | Claude |  | claude only",
                     "Deploy | ChatGPT (Codex)+Gemini | ",
                     "fmt | Claude plugin formatter+Claude plugin formatter | Formats",
                     "format | Claude | Say \"hi\" twice",
                     "gamma | Gemini | ",
                     "linked | Shared folder (.agents) | ",
                     "my-skill | Claude | ",
                     "open-header | Claude | folded line one line two",
                     "shared-one | Shared folder (.agents) | ",
                     "synced-one | Claude plugin Planner " + account + " | ",
                     "web-one | Claude " + account + " | ",
                     std::string(80, 'x') + " | Claude | ",
                 }));
  // The first of the two install records is the one used.
  auto fmt = std::ranges::find(list.skills, "fmt", &SkillEntry::name);
  // Compares whole paths, which holds because root was made canonical in Home.
  EXPECT_EQ(fmt->folder, h.root / "plugins" / "one" / "skills" / "fmt");

  // A second scan finds a new folder; without a home there is nothing, whatever the working folder holds.
  h.skill(h.claude / "skills", "zeta", "---\nname: zeta\n---\n");
  // Scanning into a filled list replaces its content. "zeta" sorts after the run of x's, so it
  // must be the last entry.
  scan_skills(list, h.home);
  EXPECT_EQ(list.skills.back().name, "zeta");
  fs::path was = fs::current_path();
  // A trap for an empty home path: joined with ".claude/skills" it would be a relative path, and
  // from this working folder that path leads to real skills.
  fs::current_path(h.home);
  {
    // Without a path argument the scan takes the home folder from HOME, which is absent while this
    // object lives.
    ScopedEnv no_home{"HOME", nullptr};
    scan_skills(list);
  }
  // The working folder is put back before the check, because Home deletes its temporary folder at
  // the end and later tests must not be left standing in it.
  fs::current_path(was);
  EXPECT_TRUE(list.skills.empty());
}

TEST(Skills, TheHeaderAndItsFields) {
  // A name of nullopt means that the header gives none, which is the case where the scan falls
  // back on the folder name; a missing description is simply empty.
  struct Case {
    std::string text;
    std::optional<std::string> name;
    std::string description;
  };
  // The dashes may have spaces around them, but a key must start at the margin and touch its
  // colon. The first of two equal keys wins. One matching pair of quotes is taken off, so "'x'"
  // keeps its inner pair and a lone quote stays; an empty quoted name counts as none. In a block,
  // a tab indents as well as spaces do, words after the > are dropped, and an empty line adds a
  // joining space, hence the two spaces in "one  two". The texts with a NUL are given their
  // length, since a plain literal would end there.
  const Case cases[] = {
      {"no header\nname: x\n", std::nullopt, ""},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\nname: a\n---\n", "a", ""},
      {"  ---  \r\nname:   spaced   \r\n---\r\n", "spaced", ""},
      {"---\n name: indented\nname : spaced colon\n---\n", std::nullopt, ""},
      {"---\nname: first\nname: second\n", "first", ""},
      {"---\ndescription: |\n  one\n\n  two\nname: n\n---\n", "n", "one  two"},
      {"---\ndescription: > ignored\n\tone\n---\n  not header\n", std::nullopt, "one"},
      {"---\ndescription:\n---\n", std::nullopt, ""},
      {"---\nname: \"'x'\"\n---\n", "'x'", ""},
      {"---\nname: '\"x\"'\n---\n", "\"x\"", ""},
      {"---\nname: '\n---\n", "'", ""},
      {"---\nname: \"\"\n---\n", std::nullopt, ""},
      {"---\ndescription: \"a \\\"b\\\" c\"\n", std::nullopt, "a \"b\" c"},
      // Another program's file: its control characters would reach the coding agent's instructions.
      {std::string("---\nname: a\0b\x1b\n---\n", 19), "ab", ""},
      {std::string("---\ndescription: keep\0 this\x7f\xc2\x85 too\n---\n", 39), std::nullopt, "keep this too"},
  };
  for (const auto& c : cases) {
    FrontMatter got = read_front_matter(c.text);
    EXPECT_EQ(got.name, c.name) << c.text;
    EXPECT_EQ(got.description, c.description) << c.text;
  }
}

TEST(Skills, TheOneLineAbout) {
  // 300 characters of short words, well over the limit of 120.
  std::string commas;
  for (int i = 0; i < 50; ++i) commas += "abcd, ";
  std::string expected;
  // The first 119 characters end inside the twentieth word. Going back to the last space leaves 19
  // words, and the comma after the last of them goes too: 19 × 4 + 18 × 2 = 112 characters before
  // the ellipsis.
  for (int i = 0; i < 19; ++i) expected += (i ? ", " : "") + std::string("abcd");
  std::string letters(130, 'a');
  // A sentence ends at a dot followed by a space, so "2.0" does not cut the text. Runs of white
  // space, the em space U+2003 among them, shrink to one space. The limit counts the ellipsis: 130
  // letters become 119 and "…", while exactly 120 stay whole.
  const std::pair<std::string, std::string> cases[] = {
      {"Formats code. Run it before every commit.", "Formats code."},
      {"See the 2.0 notes", "See the 2.0 notes"},
      {"  two\n lines\u2003and\ttabs ", "two lines and tabs"},
      {commas, expected + "\u2026"},
      {letters, std::string(119, 'a') + "\u2026"},  // no space to cut at
      {std::string(120, 'b'), std::string(120, 'b')},
  };
  for (const auto& [description, about] : cases) EXPECT_EQ(skill_about(description), about) << description;
}

namespace {

// Each test gets a home of its own, already scanned. Tests write settings.json after the store has
// been made and expect the new content to count.
struct Switches : ::testing::Test {
  Home h;
  SkillsList list;
  void SetUp() override {
    list.store = std::make_shared<Store>(h.data);
    scan_skills(list, h.home);
  }
  // Names of the skills that are on, worked out anew at each call, so a test sees a switch as soon
  // as it is saved.
  std::vector<std::string> on() {
    std::vector<std::string> names;
    for (const auto& s : skill_switches(list)) names.push_back(s.name);
    return names;
  }
  bool is_on(const std::string& name) {
    // The names are held in a variable because the search result and end() must belong to the same
    // vector; two calls of on() would give two.
    auto names = on();
    return std::ranges::find(names, name) != names.end();
  }
};

}  // namespace

TEST_F(Switches, ASwitchIsKeptInTheSettingsBesideEveryOtherKey) {
  // The key "deploy" differs in case from the skill "Deploy". Although the scan merges such names,
  // a switch applies to the exact spelling alone.
  write_file(h.data / "settings.json", R"({"folders":["/x"],"skills":{"alpha":"false","deploy":false,"Beta":false}})");
  EXPECT_FALSE(is_on("chrome"));  // Claude-only starts off
  EXPECT_TRUE(is_on("alpha"));    // a switch that is not a boolean is ignored
  EXPECT_TRUE(is_on("Deploy"));   // another name's switch
  EXPECT_FALSE(is_on("Beta"));

  ASSERT_TRUE(set_skill_switch(list, "chrome", true));
  ASSERT_TRUE(set_skill_switch(list, "alpha", false));
  EXPECT_TRUE(is_on("chrome"));
  EXPECT_FALSE(is_on("alpha"));
  // Parsed and written again, so the spacing of the file does not matter but the order of its keys
  // does. The string at "alpha" is replaced in place, "chrome" is added at the end, and "folders"
  // and the unused "deploy" stay as they were.
  EXPECT_EQ(to_json(parse_json(read_file(h.data / "settings.json")).value()),
            R"({"folders":["/x"],"skills":{"alpha":false,"deploy":false,"Beta":false,"chrome":true}})");

  auto refused = set_skill_switch(list, "deploy", true);  // only "Deploy" was found
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "There is no such skill");

  // A "skills" member of another shape gives way to one that holds the switch.
  write_file(h.data / "settings.json", R"({"theme":"dark","skills":[1]})");
  // Only the array at "skills" is given up; the theme beside it must survive.
  ASSERT_TRUE(set_skill_switch(list, "gamma", false));
  EXPECT_EQ(to_json(parse_json(read_file(h.data / "settings.json")).value()), R"({"theme":"dark","skills":{"gamma":false}})");
}

TEST_F(Switches, SettingsThatCannotBeReadAreNeverReplaced) {
  // A folder in the place of the file makes reading fail in a way that differs from a file that
  // does not exist yet. Saving anyway could wipe settings that are merely unreadable for the
  // moment.
  fs::create_directories(h.data / "settings.json");
  auto set = set_skill_switch(list, "alpha", false);
  ASSERT_FALSE(set);
  // Only the start of the message is compared, as the rest carries the reason for the failure.
  EXPECT_TRUE(set.error().starts_with("Could not save: ")) << set.error();
  EXPECT_TRUE(fs::is_directory(h.data / "settings.json"));
}

TEST_F(Switches, ThePromptNamesTheSkillsThatAreOnAndTheServers) {
  // The text opens with an empty line because it is made to follow other instructions.
  const std::string skills_head =
      "\n\nSkills: the user's saved instructions for certain jobs, and the user's advisors. When a request matches "
      "one, call use_skill with its name before you start, then follow it. skill_file reads a file a skill names, by "
      "its path inside the skill. Open skills only with these two tools. The user can also load one by typing /name.\n";
  std::string all_off = R"({"skills":{)";
  for (const auto& s : list.skills) all_off += "\"" + s.name + "\":false,";
  // Overwrites the last comma with the brace that closes "skills"; the outer brace is added on
  // writing. This needs at least one skill in the list, or the opening brace would be lost.
  all_off.back() = '}';
  write_file(h.data / "settings.json", all_off + "}");
  // With no skill on and no server known, the heading goes as well.
  EXPECT_EQ(skills_prompt(list), "");

  std::string only_two = R"({"skills":{)";
  for (const auto& s : list.skills)
    if (s.name != "alpha" && s.name != "Beta") only_two += "\"" + s.name + "\":false,";
  // The comma left by the loop is wanted here, since two more members follow.
  only_two += R"("alpha":true,"Beta":true}})";
  write_file(h.data / "settings.json", only_two);
  // Beta has no description, so its line ends in a colon and a space. There is no line break after
  // the last skill.
  EXPECT_EQ(skills_prompt(list), skills_head + "- alpha: Formats code.\n- Beta: ");

  {
    // The lock covers the two additions and is given back at the end of the block, before the
    // prompt reads the servers.
    std::unique_lock hold(list.servers.servers_lock);
    list.servers.servers.push_back(hub::ToolServer{.name = "files", .kind = "stdio", .command = "/bin/true", .from = "Claude"});
    list.servers.servers.push_back(hub::ToolServer{.name = "cloudy", .kind = "cloud", .from = "Claude"});
  }
  // The cloud server is not offered: of the two only "files" is named. The server part follows the
  // skills after an empty line of its own.
  EXPECT_EQ(skills_prompt(list),
            skills_head + "- alpha: Formats code.\n- Beta: " +
                "\n\nTools from the user's other apps (MCP servers): call mcp_tools with a server name to see its tools, "
                "then mcp_call to use one. The user allows each tool that changes something.\n- files: from Claude");
}

TEST_F(Switches, ThePageRecordAndTheCommands) {
  {
    std::unique_lock hold(list.servers.servers_lock);
    list.servers.servers.push_back(hub::ToolServer{.name = "files", .kind = "stdio", .command = "/bin/true", .from = "Claude"});
    list.servers.servers.push_back(
        hub::ToolServer{.name = "cloudy", .kind = "cloud", .from = "Claude", .why = "Only in Claude", .who = {"claude"}});
  }
  write_file(h.data / "settings.json", R"({"servers_off":["files"]})");
  json::object record = skills_page_record(list);
  // Index 3 is Deploy in the sorted list. The raw string needs its own delimiter x, because the
  // text holds a bracket followed by a quote, which would end a plain one.
  EXPECT_EQ(to_json(record.at("skills").at(3)),
            R"x({"name":"Deploy","about":"","from":"ChatGPT (Codex)","also":["Gemini"],"claudeOnly":false,"on":true})x");
  // chrome, off although the settings say nothing about it.
  EXPECT_EQ(to_json(record.at("skills").at(2).at("on")), "false");
  // "files" was given no apps of its own, yet it is reported as shared with all three, and it is
  // off because the settings list it. "cloudy" is off without being listed there and keeps the app
  // and the reason it was given.
  EXPECT_EQ(to_json(record.at("servers")),
            R"([{"name":"files","from":"Claude","kind":"stdio","shared":true,"on":false,"who":["claude","codex","gemini"],"why":""},)"
            R"({"name":"cloudy","from":"Claude","kind":"cloud","shared":false,"on":false,"who":["claude"],"why":"Only in Claude"}])");
  EXPECT_EQ(record.at("chrome").as_array().size(), 4u);

  // Through the command gateway, before and after the start-up's scan.
  Runtime runtime{2, 2};
  HeadlessShell shell;
  // The shell and the runtime are declared before the handle, so they are still there when it goes
  // away at the end of the test.
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  auto call = [&](std::string name, json::object args) -> Result<json::value> {
    return test::dispatch_call(handle, std::move(name), std::move(args), std::chrono::seconds(30));
  };
  // Turns an answer or an error into one string, so that both can stand in the same table.
  auto text = [](const Result<json::value>& r) { return r ? to_json(*r) : "fails: " + r.error(); };
  // A list that has its store but was never scanned, which is the state between start-up and the
  // first scan.
  auto waiting = std::make_shared<SkillsList>();
  waiting->store = list.store;
  handle->skills = waiting;
  const std::pair<const char*, const char*> not_ready[] = {
      {"skill_names", "[]"}, {"skills_page", "null"}, {"skills_rescan", "null"}, {"skills_text", "fails: Only in a test build"}};
  for (const auto& [name, answer] : not_ready) EXPECT_EQ(text(call(name, {})), answer) << name;
  // Saving is refused instead of answered with null: before the scan it is not known which names
  // exist.
  EXPECT_EQ(text(call("skill_set", {{"name", "alpha"}, {"on", false}})), "fails: Not ready");

  auto ready = std::make_shared<SkillsList>();
  ready->store = list.store;
  handle->skills = ready;
  // Stays set to the end of the test, because skills_rescan takes no path and has to find the same
  // home folder again.
  ScopedEnv home{"HOME", h.home.c_str()};
  scan_skills(*ready);
  EXPECT_EQ(text(call("skill_set", {{"name", "alpha"}, {"on", false}})), "null");
  // Case counts here too: "ALPHA" is no skill, though "alpha" is.
  EXPECT_EQ(text(call("skill_set", {{"name", "ALPHA"}, {"on", false}})), "fails: There is no such skill");
  auto names = call("skill_names", {});
  ASSERT_TRUE(names);
  // alpha was switched off just above, so Beta is now the first name offered.
  EXPECT_EQ(to_json(names->at(0)), R"({"name":"Beta","about":""})");
  h.skill(h.claude / "skills", "new-one", "---\nname: new-one\n---\n");
  // The rescan answers with the new record itself. The entry is searched for as text, which spares
  // the test from knowing its place in the list.
  EXPECT_NE(text(call("skills_rescan", {})).find(R"({"name":"new-one","about":"","from":"Claude","also":[],"claudeOnly":false,"on":true})"),
            std::string::npos);
  // The same refusal as before the scan, so it does not depend on the list being ready.
  EXPECT_EQ(text(call("skills_text", {})), "fails: Only in a test build");
}
