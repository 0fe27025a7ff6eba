// The Hive map over a fixture home and data folder: rules files, skills and advisors, Claude Code's
// memory notes with their titles and links, and showing a map file through a stand-in file manager on
// a private session bus or a stand-in xdg-open.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/application.h"
#include "core/command.h"
#include "core/commands.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "hive/map.h"
#include "hive/memory.h"
#include "page_calls.h"
#include "test_support.h"
#include "util/process.h"
#include "util/text.h"

using namespace corvella;
using namespace corvella::hive;
using corvella::test::Helper;
using corvella::test::read_file;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
using corvella::test::write_file;
namespace fs = std::filesystem;

namespace {

using corvella::test::put;

// Ids keep the order of the map's nodes, so a comparison with this list checks the order of the
// cells as well.
std::vector<std::string> ids_of(const json::object& map) {
  std::vector<std::string> ids;
  for (const auto& n : map.at("nodes").as_array()) ids.emplace_back(n.at("id").as_string());
  return ids;
}

// A link is an array of from, to and kind, written here as "from > to kind" so that a failed
// comparison can be read.
std::vector<std::string> links_of(const json::object& map) {
  std::vector<std::string> out;
  for (const auto& l : map.at("links").as_array()) {
    const auto& a = l.as_array();
    out.push_back(std::string(a[0].as_string()) + " > " + std::string(a[1].as_string()) + " " +
                  std::string(a[2].as_string()));
  }
  return out;
}

// The pointer leads into the given map and is valid only as long as that map is. An id that is
// absent gives null.
const json::object* node(const json::object& map, std::string_view id) {
  for (const auto& n : map.at("nodes").as_array())
    if (n.at("id").as_string() == id) return &n.as_object();
  return nullptr;
}

// A home, a data folder and a chat folder with all four rules files.
struct Fixture {
  // Declared first because the paths below are built from it, and destroyed last, which removes
  // the folder after everything else here is done with it.
  TempDir tmp;
  // The canonical form resolves links in the temporary path, so the texts compared later do not
  // depend on where temporary files live.
  fs::path root = fs::canonical(tmp.path), home = root / "home", data = root / "data", shop = root / "Shop";
  // Ids hold the folder's path in lower case, while the map's "path" keeps its real spelling; this
  // is the id's form.
  std::string shop_key = lower_text(shop.native());
  Fixture() {
    fs::create_directories(home);
    fs::create_directories(data);
    for (const char* f : {".corvella/rules.md", "CLAUDE.md", "AGENTS.md", "GEMINI.md"})
      put(shop / f, "- rule\n");
  }
};

}  // namespace

// Folders are told apart by their path in lower case without trailing slashes, so three spellings
// of the shop give one set of cells. The first spelling is the one that exists on disk, and its
// files are found through it.
TEST(HiveMap, RulesFilesOfDistinctFoldersAndTheEverywhereFile) {
  Fixture f;
  // Only names and dates are taken: a rules.md that is a folder, a CLAUDE.md that is a link, are left off.
  fs::path odd = f.root / "odd";
  // Makes a folder at the place where a rules file would be.
  fs::create_directories(odd / ".corvella" / "rules.md");
  fs::create_directories(odd);
  fs::create_symlink(f.shop / "CLAUDE.md", odd / "CLAUDE.md");
  std::string first = f.shop.native();
  std::string upper_slash = f.root.native() + "/SHOP/";
  auto map = build_hive_map(f.home, f.data, {first, upper_slash, first + "//", odd.native()}, nullptr);

  // All ids below are built from the lower-case folder, with the file's own name in lower case
  // too.
  const std::string fid = "folder:" + f.shop_key, file = "file:" + f.shop_key;
  EXPECT_EQ(ids_of(map), (std::vector<std::string>{file + "/.corvella/rules.md", file + "/claude.md",
                                                   file + "/agents.md", file + "/gemini.md"}));
  // Each file is linked from its folder and then to the models that read it: Corvella's own rules
  // go to all three, and each of the other files to one.
  EXPECT_EQ(
      links_of(map),
      (std::vector<std::string>{
          fid + " > " + file + "/.corvella/rules.md rule", file + "/.corvella/rules.md > model:claude reads",
          file + "/.corvella/rules.md > model:codex reads", file + "/.corvella/rules.md > model:gemini reads",
          fid + " > " + file + "/claude.md rule", file + "/claude.md > model:claude reads",
          fid + " > " + file + "/agents.md rule", file + "/agents.md > model:codex reads",
          fid + " > " + file + "/gemini.md rule", file + "/gemini.md > model:gemini reads"}));
  const json::object* claude = node(map, file + "/claude.md");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->at("name"), "CLAUDE.md");
  EXPECT_EQ(claude->at("sub"), "Rules in Shop");
  EXPECT_EQ(claude->at("path"), json::value((f.shop / "CLAUDE.md").native()));
  EXPECT_EQ(claude->at("folder"), json::value(fid));
  auto written = fs::last_write_time(f.shop / "CLAUDE.md");
  // The file clock has its own epoch, so the time is converted to system time before it is cut to
  // milliseconds, the unit of the map's "at".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::file_clock::to_sys(written).time_since_epoch())
                .count();
  EXPECT_EQ(claude->at("at").to_number<std::int64_t>(), ms);
  std::vector<std::string> keys;
  // Collects the keys in the order they were written, which pins both the set of fields and their
  // order.
  for (const auto& kv : *claude) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "name", "sub", "path", "at", "folder"}));
  // Building the map is what makes a path known to on_a_map; the reveal command further down
  // depends on the same record.
  EXPECT_TRUE(on_a_map((f.shop / "GEMINI.md").native()));

  // The everywhere file: only a plain file counts.
  fs::create_directories(f.data / "rules.md");
  // With no folders and no skills given, the rules.md that is a folder leaves no cell behind.
  EXPECT_EQ(node(build_hive_map(f.home, f.data, {}, nullptr), "rule:everywhere"), nullptr);
  fs::remove(f.data / "rules.md");
  put(f.data / "rules.md", "- be brief\n");
  auto everywhere = build_hive_map(f.home, f.data, {}, nullptr);
  EXPECT_EQ(json::serialize(everywhere.at("nodes").at(0).at("sub")), R"("rules.md, every chat")");
  // This rule belongs to no folder, so its first link goes to the brain, followed by one to each
  // model.
  EXPECT_EQ(links_of(everywhere),
            (std::vector<std::string>{"rule:everywhere > brain rule", "rule:everywhere > model:claude reads",
                                      "rule:everywhere > model:codex reads",
                                      "rule:everywhere > model:gemini reads"}));
}

// The limit counts the folders handed in, whether or not they exist. The 400 made-up paths use it
// up, so the shop's four rules files are not looked for, though its memory note still gets a cell
// and a link.
TEST(HiveMap, TheFourHundredAndFirstFolderHasNoRulesButKeepsItsMemory) {
  Fixture f;
  std::vector<std::string> folders;
  for (int i = 0; i < 400; ++i) folders.push_back((f.root / ("empty" + std::to_string(i))).native());
  folders.push_back(f.shop.native());
  // Claude Code's project folder is named after the chat folder's path; folder_name_key gives the
  // name that the map matches against.
  put(f.home / ".claude" / "projects" / folder_name_key(f.shop.native()) / "memory" / "todo.md", "later\n");
  auto map = build_hive_map(f.home, f.data, folders, nullptr);
  std::string note = "note:" + folder_name_key(f.shop.native()) + "/todo.md";
  EXPECT_EQ(ids_of(map), (std::vector<std::string>{note}));
  EXPECT_EQ(links_of(map), (std::vector<std::string>{"folder:" + f.shop_key + " > " + note + " note"}));
}

// The list says which skills there are, and the disk is searched for where each one lives. The
// entry with an empty name gets no cell, so "bare" is the second node.
TEST(HiveMap, SkillsAndAdvisors) {
  Fixture f;
  put(f.home / ".agents" / "skills" / "Advisor Writing" / "SKILL.md", "---\nname: Advisor Writing\n---\n");
  fs::create_directories(f.home / ".claude" / "skills" / "bare");  // a folder without SKILL.md
  put(f.root / "elsewhere" / "chrome" / "SKILL.md", "x");
  fs::create_directories(f.home / ".claude" / "skills");
  // This chrome is a folder link, and the cell is expected to show the plain copy under .codex
  // instead, even though the skill is listed as coming from Claude.
  fs::create_directory_symlink(f.root / "elsewhere" / "chrome", f.home / ".claude" / "skills" / "chrome");
  put(f.home / ".codex" / "skills" / "chrome" / "SKILL.md", "x");
  auto skills = json::parse(R"x([
    {"name":"Advisor Writing","from":"Shared folder (.agents)","on":true},
    {"name":"","from":"Claude","on":true},
    {"name":"bare","from":"Claude","on":false},
    {"name":"chrome","from":"Claude","claudeOnly":true,"on":true},
    {"name":"ghost","from":7}
  ])x")
                    .as_array();
  auto map = build_hive_map(f.home, f.data, {}, &skills);
  std::string nodes;
  for (const auto& n : map.at("nodes").as_array()) nodes += json::serialize(n) + "\n";
  const std::string h = f.home.native();
  // Compared only up to "at", since the file's time differs on every run.
  EXPECT_EQ(
      nodes.substr(0, nodes.find(R"("at")")),
      R"x({"id":"skill:advisor writing","kind":"advisor","name":"Advisor Writing","sub":"Divevuv from Shared folder (.agents)","path":")x" +
          h + "/.agents/skills/Advisor Writing/SKILL.md\",");
  // Without a SKILL.md the path is the skill's folder itself.
  EXPECT_EQ(json::serialize(map.at("nodes").at(1).at("path")), "\"" + h + "/.claude/skills/bare\"");
  EXPECT_EQ(json::serialize(map.at("nodes").at(1).at("sub")), R"("Skill from Claude, switched off")");
  EXPECT_EQ(json::serialize(map.at("nodes").at(2).at("path")), "\"" + h + "/.codex/skills/chrome/SKILL.md\"");
  // A "from" that is not text is read as empty, a missing "on" counts as switched on, and a skill
  // found nowhere on disk has null for both path and time.
  EXPECT_EQ(
      json::serialize(map.at("nodes").at(3)),
      R"({"id":"skill:ghost","kind":"skill","name":"ghost","sub":"Skill from ","path":null,"at":null,"off":false})");
  // A skill that is on goes to all three models, one marked claudeOnly goes to Claude alone, and
  // one that is switched off hangs on the brain.
  EXPECT_EQ(links_of(map),
            (std::vector<std::string>{
                "skill:advisor writing > model:claude skill", "skill:advisor writing > model:codex skill",
                "skill:advisor writing > model:gemini skill", "skill:bare > brain skill",
                "skill:chrome > model:claude skill", "skill:ghost > model:claude skill",
                "skill:ghost > model:codex skill", "skill:ghost > model:gemini skill"}));
}

TEST(HiveMemory, NamesKeysAndLinkTargets) {
  const std::pair<const char*, const char*> keys[] = {
      {"/home/u/code/shop-api/", "-home-u-code-shop-api"}, {"/w/Caf\xC3\xA9.x", "-w-caf--x"}, {"//", ""}};
  // Trailing slashes go first, then each character other than an ASCII letter or digit becomes one
  // dash. The two bytes of é count as one character, so é and the dot after it give two dashes,
  // and "//" leaves nothing.
  for (const auto& [folder, key] : keys) EXPECT_EQ(folder_name_key(folder), key) << folder;

  const std::pair<const char*, const char*> names[] = {
      {"-home-u-code-shop-api", "code shop api"},  // Claude Code's Linux name for a folder under a home
      {"-tmp-fixture-home-notes", "notes"},        // under the given home
      {"C--Users-someone-code-shop-api", "code shop api"},
      {"C--tmp", "C  tmp"},
      {"-srv-a-b", "a b"},
      {"plain", "plain"}};
  // The stored name has dashes for slashes and for real dashes alike, so the folders cannot be
  // told apart again. The known beginning is dropped and the remaining dashes become spaces, which
  // is why "C--tmp" shows two of them.
  for (const auto& [name, shown] : names)
    EXPECT_EQ(memory_display_name(name, "-tmp-fixture-home"), shown) << name;

  // Lower-casing goes eight bytes at a time over ASCII: every letter at every place in a word, the bytes
  // just outside 'A'..'Z' kept, and text with other characters handed to the full lower-casing.
  const std::pair<std::string, std::string> lowered[] = {
      {"@ABCDEFGHIJKLMNOPQRSTUVWXYZ[`az{", "@abcdefghijklmnopqrstuvwxyz[`az{"},
      {"/Home/USER/Code/X", "/home/user/code/x"},
      {"Q", "q"},
      {"/W/CAF\xC3\x89/ABCDEFGH", "/w/caf\xC3\xA9/abcdefgh"}};
  for (const auto& [text, lower] : lowered) EXPECT_EQ(lower_key(text), lower) << text;
  // The stray byte and the character cut off at the end each become one replacement character,
  // while the valid é is kept.
  EXPECT_EQ(lossy_utf8("abcdefghij\xFFklm\xC3\xA9nop\xE2\x82"), "abcdefghij\xEF\xBF\xBDklm\xC3\xA9nop\xEF\xBF\xBD");

  // A target loses its label after "|" and its heading after "#", is trimmed and put in lower
  // case, and repeats are kept. Blank names, names with a line break and names of 120 characters
  // are refused, where 119 still pass. Of the bracket-and-parenthesis links, only .md files that
  // are not web addresses count, with backslashes turned into slashes.
  EXPECT_EQ(link_targets("[[Deploy Steps|see here]] and [[deploy steps#top]], [[ ]], [[two\nlines]], [[" +
                         std::string(120, 'x') + "]] [[" + std::string(119, 'y') +
                         "]] "
                         "[a](http://x/a.md) [b](..\\other\\Guide.md) [c]( notes/c.MD ) [d](pic.png) [[open"),
            (std::vector<std::string>{"deploy steps", "deploy steps", std::string(119, 'y'),
                                      "../other/guide.md", "notes/c.md"}));
}

// Every .md entry in a memory folder gets a cell, but not every one is read for links. The notes
// below each try one reason for being read or passed over.
TEST(HiveMemory, NotesTitlesAndLinesOverAFixtureHome) {
  Fixture f;
  const fs::path projects = f.home / ".claude" / "projects";
  const fs::path shop_notes = projects / "-home-u-code-shop-api" / "memory";
  // Holds two links to the same note, one to itself and one to a web page, none of which may add a
  // line of its own beyond the first to deploy.md.
  put(shop_notes / "MEMORY.md",
      "- [[Deploy Steps|see here]] [[deploy steps#top]] [[MEMORY]]\n- [guide](..\\other\\guide.md) "
      "[web](http://x/a.md)\n");
  // Can be reached by the name in its front matter as well as by its file name, and it links back
  // to the index.
  put(shop_notes / "deploy.md", "---\nname: Deploy Steps\n---\nBack to [[memory]].\n");
  put(shop_notes / "guide.md", "# Guide\n");
  // The link and its line break take 10 bytes, so the file is exactly 300,000 bytes long. At that
  // size the note keeps its cell, but its link is not followed.
  put(shop_notes / "big.md", "[[guide]]\n" + std::string(300'000 - 10, 'x'));
  // The single byte \xe9 is not valid UTF-8, so this note's link is not followed; the next note
  // has the same letter in valid form and its link is.
  put(shop_notes / "latin1.md", "[[guide]] caf\xe9\n");
  put(shop_notes / "utf8.md", "Caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9 [[guide]]\n");
  put(shop_notes / "readme.txt", "[[guide]]\n");
  fs::create_directories(shop_notes / "folder.md");
  // A link to a file gets a cell under its own name, as does the folder called folder.md above.
  fs::create_symlink(shop_notes / "guide.md", shop_notes / "linked.md");
  put(projects / "-home-u-code-other-app" / "memory" / "x.md", "[[guide]]\n");
  // A link with an empty label still counts, and it is found by the file name deploy.md.
  put(projects / "C--tmp" / "memory" / "y.md", "[](deploy.md)\n");
  fs::create_directories(projects / "no-memory");

  // The given folder matches its project folder whatever its case; no cell is made for that one.
  auto map = build_hive_map(f.home, f.data, {"/Home/U/code/shop-api"}, nullptr);
  const std::string shop = "note:-home-u-code-shop-api/";
  std::map<std::string, std::string> titles;
  for (const auto& n : map.at("nodes").as_array())
    titles[std::string(n.at("id").as_string())] = std::string(n.at("name").as_string());
  // A project folder that matches none of the given folders gets a "memdir:" cell of its own to
  // hang its notes on. The text file and the project without a memory folder leave nothing.
  EXPECT_EQ(titles, (std::map<std::string, std::string>{{shop + "memory.md", "Memory index"},
                                                        {shop + "big.md", "big"},
                                                        {shop + "deploy.md", "Deploy Steps"},
                                                        {shop + "folder.md", "folder"},
                                                        {shop + "guide.md", "guide"},
                                                        {shop + "latin1.md", "latin1"},
                                                        {shop + "utf8.md", "utf8"},
                                                        {shop + "linked.md", "linked"},
                                                        {"memdir:-home-u-code-other-app", "code other app"},
                                                        {"note:-home-u-code-other-app/x.md", "x"},
                                                        {"memdir:c--tmp", "C  tmp"},
                                                        {"note:c--tmp/y.md", "y"}}));
  const json::object* index = node(map, shop + "memory.md");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->at("folder"), "folder:/home/u/code/shop-api");
  EXPECT_EQ(index->at("sub"), "Claude memory");
  EXPECT_EQ(index->at("path"), json::value((shop_notes / "MEMORY.md").native()));

  std::vector<std::string> lines;
  // The line from a folder to its note ends in " note" too, so the beginning is checked as well to
  // keep only the lines between notes.
  for (const auto& l : links_of(map))
    if (l.ends_with(" note") && l.starts_with("note:")) lines.push_back(l);
  // Sorted because this check is about which lines exist, not their order.
  std::sort(lines.begin(), lines.end());
  // Two notes that link to each other give one line; a note to itself none; the other folders' notes
  // find theirs in any folder.
  EXPECT_EQ(lines, (std::vector<std::string>{"note:-home-u-code-other-app/x.md > " + shop + "guide.md note",
                                             shop + "memory.md > " + shop + "deploy.md note",
                                             shop + "memory.md > " + shop + "guide.md note",
                                             shop + "utf8.md > " + shop + "guide.md note",
                                             "note:c--tmp/y.md > " + shop + "deploy.md note"}));
  for (const auto& l : links_of(map))
    if (l.starts_with("brain")) {
      EXPECT_TRUE(l.ends_with(" folder")) << l;
    }
}

// The numbers are padded to three digits so that the names sort in the order they are made, which
// leaves n600 as the one beyond the limit. It alone holds a link, so a line from it would raise
// the count of links to 601.
TEST(HiveMemory, AtMostSixHundredNotes) {
  Fixture f;
  const fs::path notes = f.home / ".claude" / "projects" / "-w-many" / "memory";
  for (int i = 0; i < 601; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "n%03d.md", i);
    put(notes / name, i == 600 ? "[[n000]]" : "");
  }
  auto map = build_hive_map(f.home, f.data, {"/w/many"}, nullptr);
  EXPECT_EQ(map.at("nodes").as_array().size(), 600u);
  EXPECT_EQ(node(map, "note:-w-many/n600.md"), nullptr);
  EXPECT_EQ(map.at("links").as_array().size(), 600u);  // one "note" link per cell, none from the 601st
}

namespace {

// The commands through the dispatcher, as the page calls them.
struct Commands {
  // Declared before the application, which is built from the shell and the runtime, so both
  // outlive this handle to it.
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, false);
  // Every outcome becomes text: the answer as JSON, "fails: " with the error, or a fixed phrase
  // when the command is unknown or does not answer within 30 seconds.
  std::string call(std::string name, json::object args) {
    test::PageCall p(std::move(name), json::value(std::move(args)));
    if (!dispatch_command(handle, p.call)) return "not found";
    if (p.reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
    auto r = p.reply.get();
    return r ? json::serialize(*r) : "fails: " + r.error();
  }
};

// Looks up to 500 times, 10 milliseconds apart, so it gives up after about five seconds. Callers
// that ignore the result compare the file again afterwards, so a timeout shows both texts.
bool wait_for(const std::function<bool()>& check) {
  for (int i = 0; i < 500; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(HiveReveal, OnlyMapFilesThroughTheFileManagerElseTheirFolder) {
  auto dbus_daemon = find_program("dbus-daemon");
  ASSERT_TRUE(dbus_daemon) << "dbus-daemon is part of the set-up";
  Fixture f;
  Commands c;
  const fs::path bin = f.root / "bin", opened = f.root / "opened.txt", shown = f.root / "shown.txt";
  // Adds its first argument as a line to a file, so the test sees what was opened and how many
  // times.
  put(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.native() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ScopedEnv home{"HOME", f.home.c_str()}, data{"CORVELLA_HOME", f.data.c_str()}, path{"PATH", bin.c_str()};
  // Clearing the address alone is not enough, because a bus may also be found as "bus" in the
  // runtime folder. The fixture's root has no such file, and the private socket made later has
  // another name.
  ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", f.root.c_str()}, no_bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  ScopedEnv shown_run{"CORVELLA_HIDDEN", nullptr};

  // The folders must come as a list; a single text is refused.
  EXPECT_EQ(c.call("hive_map", {{"folders", "/w"}}).substr(0, 6), "fails:");
  const std::string folder_text = f.shop.native();
  // This call puts the shop's files on the map, and without it the reveals below would be refused.
  ASSERT_NE(c.call("hive_map", {{"folders", json::array{json::string(folder_text)}}}).find("CLAUDE.md"),
            std::string::npos);
  const std::string claude = (f.shop / "CLAUDE.md").native(), agents = (f.shop / "AGENTS.md").native();
  EXPECT_EQ(c.call("hive_reveal", {{"path", f.root.native()}}), "fails: That file is not on the map");
  // The path is compared as text, so another spelling of a file that is on the map is refused as
  // well.
  EXPECT_EQ(c.call("hive_reveal", {{"path", (f.shop / "." / "CLAUDE.md").native()}}),
            "fails: That file is not on the map");
  // The file stays on the map after it is deleted, so the answer is the one for a missing file,
  // not the one for an unknown path.
  fs::remove(f.shop / "GEMINI.md");
  EXPECT_EQ(c.call("hive_reveal", {{"path", (f.shop / "GEMINI.md").native()}}),
            "fails: That file is not there any more");
  {
    // With this variable set the command answers as usual but opens nothing; otherwise the file
    // checked next would hold two lines instead of one.
    ScopedEnv hidden{"CORVELLA_HIDDEN", ""};
    EXPECT_EQ(c.call("hive_reveal", {{"path", claude}}), "null");
  }

  // No session bus: the folder that holds the file is opened, never the file.
  // The stand-in's shell makes the file before it writes the line.
  const std::string folder_line = f.shop.native() + "\n";
  EXPECT_EQ(c.call("hive_reveal", {{"path", claude}}), "null");
  wait_for([&] { return read_file(opened) == folder_line; });
  EXPECT_EQ(read_file(opened), folder_line);

  // A private session bus, which starts no services, with a stand-in file manager on it.
  const fs::path socket = f.root / "private-bus", config = f.root / "bus.conf";
  put(config, "<busconfig><type>session</type><listen>unix:path=" + socket.native() +
                  "</listen><policy context='default'><allow send_destination='*'/><allow "
                  "receive_sender='*'/><allow own='*'/></policy>"
                  "</busconfig>");
  // --nofork keeps the daemon as the helper's own process, so it is not left running apart from
  // the helper.
  Helper bus({dbus_daemon->native(), "--nofork", "--config-file=" + config.native()});
  // The socket file appears once the daemon listens. A call made earlier could find no bus and
  // fall back to opening the folder.
  ASSERT_TRUE(wait_for([&] { return fs::exists(socket); }));
  ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.native()).c_str()};
  const fs::path ready = f.root / "ready.txt";
  {
    Helper manager({test::helper_program("file_manager_stand_in").native(), shown.native()}, {.out = ready});
    ASSERT_TRUE(wait_for([&] { return read_file(ready) == "ready\n"; }));
    EXPECT_EQ(c.call("hive_reveal", {{"path", agents}}), "null");
    auto skills = json::parse(R"([{"name":"bare","from":"Claude"}])").as_array();
    fs::create_directories(f.home / ".claude" / "skills" / "bare");
    // Run for the paths it records, not for the map it returns. The skill has no SKILL.md, so the
    // path put on the map is a folder, which the file manager is asked for with ShowFolders
    // instead of ShowItems.
    build_hive_map(f.home, f.data, {}, &skills);
    EXPECT_EQ(c.call("hive_reveal", {{"path", (f.home / ".claude" / "skills" / "bare").native()}}), "null");
    // The file manager is asked without waiting for its answer, so its record may lag a moment.
    const std::string both =
        "ShowItems file://" + agents + "\nShowFolders file://" + f.home.native() + "/.claude/skills/bare\n";
    wait_for([&] { return read_file(shown) == both; });
    EXPECT_EQ(read_file(shown), both);
    // Still the one line from before, so xdg-open was not run while the file manager was there.
    EXPECT_EQ(read_file(opened), folder_line);
  }
  // A bus without the file manager's service: again the folder.
  fs::remove(opened);
  EXPECT_EQ(c.call("hive_reveal", {{"path", agents}}), "null");
  wait_for([&] { return read_file(opened) == folder_line; });
  EXPECT_EQ(read_file(opened), folder_line);
}
