/*
 * Tests of how tool servers are found in other programs' settings and how they are switched on and
 * off. The first half builds records from a fixture home or from JSON snippets and checks kinds,
 * variable expansion and fingerprints; since that code reads the environment, each test pins the
 * variables it depends on with ScopedEnv, where a null pointer unsets one. The second half
 * switches servers in a hub and checks three places that have to agree: settings.json, the hub's
 * own copy of the off list and the running connections. The last test goes the same way through
 * the command dispatcher.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <thread>

#include "core/command.h"
#include "rules/skills.h"
#include "servers/tool_servers.h"
#include "store/settings.h"
#include "test_support.h"

using namespace corvella;
using namespace corvella::hub;
using corvella::test::read_file;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;
using corvella::test::write_file;

namespace fs = std::filesystem;

namespace {

// Each pair becomes an array of two, not a member of an object, so that order and repeated names
// survive. The plugin test below expects one name twice.
json::value pairs_json(const NamePairs& pairs) {
  json::array out;
  for (const auto& [n, v] : pairs) out.push_back(json::array{json::value(n), json::value(v)});
  return out;
}

json::value texts_json(const std::vector<std::string>& texts) {
  json::array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// The records are compared as text, so the order of the members here must be the order used in
// golden.json.
json::value record_json(const ToolServer& s) {
  return json::object{{"name", s.name},          {"kind", s.kind},           {"from", s.from},
                      {"why", s.why},            {"who", texts_json(s.who)}, {"command", s.command},
                      {"args", texts_json(s.args)}, {"env", pairs_json(s.env)}, {"url", s.url},
                      {"headers", pairs_json(s.headers)}};
}

std::string list_json(const std::vector<ToolServer>& list) {
  std::string out;
  for (const auto& s : list) out += to_json(record_json(s)) + "\n";
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // Goes on after the inserted text, so a replacement that contains `from` is not replaced again.
  // `from` must not be empty, or the search would never end.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Every file under the folder with its bytes, to see that a scan wrote nothing.
std::map<fs::path, std::string> snapshot(const fs::path& folder) {
  // Keyed by path, so an added, a removed and a changed file each make two snapshots differ.
  std::map<fs::path, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) files[e.path()] = read_file(e.path());
  return files;
}

const fs::path fixtures = fs::path(CORVELLA_SOURCE_DIR) / "tests/fixtures/tool_servers";

// The fixture home, copied with @HOME@ put in place.
void copy_home(const fs::path& to) {
  fs::path from = fixtures / "home";
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    fs::path target = to / fs::relative(e.path(), from);
    // A folder is visited before what is in it, so it exists by the time its files are written.
    if (e.is_directory()) {
      fs::create_directories(target);
      continue;
    }
    std::string text = read_file(e.path());
    // The fixture's files name paths inside the home, and that home is a new temporary folder on
    // every run.
    replace_all(text, "@HOME@", to.string());
    write_file(target, text);
  }
}

// Builds one record under a fixed name and source. The settings must be a JSON object. `root` is
// the plugin's folder, and leaving it out means the server does not belong to a plugin.
ToolServer from_json(std::string_view settings, std::optional<std::string> root = std::nullopt) {
  auto v = parse_json(settings).value();
  return make_tool_server("s", v.get_object(), "Claude", root);
}

}  // namespace

TEST(ToolServerScan, TheFixtureHomeGivesTheGoldenList) {
  TempDir home;
  copy_home(home.path);
  // Tokens that the golden list shows get fixed values, and the rest are unset, so that nothing
  // from the machine running the test gets into the records.
  ScopedEnv h{"HOME", home.path.c_str()}, codex{"CODEX_HOME", nullptr}, docs{"DOCS_TOKEN", "docs-123"},
      tracker{"TRACKER_TOKEN", "tr-9"}, root{"ROOT", nullptr}, port{"RUNNER_PORT", nullptr}, gh{"GH_TOKEN", nullptr},
      unset{"CORVELLA_FIXTURE_UNSET", nullptr};
  auto before = snapshot(home.path);

  ServerHub hub;
  scan_tool_servers(hub, server_homes_from_environment());

  std::string golden;
  json::value records = parse_json(read_file(fixtures / "golden.json")).value();
  // Parsing the golden records and printing them again makes the file's own spacing irrelevant;
  // only values and order count.
  for (const auto& v : records.get_array()) golden += to_json(v) + "\n";
  replace_all(golden, "@HOME@", home.path.string());
  EXPECT_EQ(list_json(hub.servers), golden);
  EXPECT_EQ(snapshot(home.path), before);

  // Only the usable ones are offered; the rest stay listed for their notes.
  std::string usable;
  for (const auto& s : tool_servers(hub)) usable += s.name + " ";
  EXPECT_EQ(usable, "files docs runner tasks tasks-web lint fs tracker github typed ");
}

TEST(ToolServerScan, NoHomeReadsNothingFromTheWorkingFolder) {
  TempDir cwd;
  copy_home(cwd.path);
  // The working folder belongs to the whole process, so it is put back below, before the temporary
  // folder is removed.
  fs::path was = fs::current_path();
  fs::current_path(cwd.path);
  // The working folder now looks just like a home with servers in it. If an unset, empty or
  // relative HOME were joined to the file names, the scan would find them, so an empty list shows
  // that it read nothing there.
  for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    ScopedEnv h{"HOME", home}, codex{"CODEX_HOME", home};
    auto homes = server_homes_from_environment();
    EXPECT_TRUE(homes.home.empty() && homes.codex.empty()) << (home ? home : "unset");
    EXPECT_TRUE(read_tool_servers(homes).empty()) << (home ? home : "unset");
  }
  fs::current_path(was);

  // CODEX_HOME, when given, is where Codex's file is, instead of the home's.
  TempDir codex_home;
  write_file(codex_home.path / "config.toml", "[mcp_servers.elsewhere]\ncommand = \"x\"\n");
  // HOME still names the full fixture, so the missing "fs" shows that CODEX_HOME takes the place
  // of the home's Codex file and is not read in addition.
  ScopedEnv h{"HOME", cwd.path.c_str()}, codex{"CODEX_HOME", codex_home.path.c_str()};
  auto list = read_tool_servers(server_homes_from_environment());
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](auto& s) { return s.name == "elsewhere"; }));
  EXPECT_FALSE(std::any_of(list.begin(), list.end(), [](auto& s) { return s.name == "fs"; }));
}

TEST(ToolServerScan, RecordsFromJsonSettings) {
  ScopedEnv bin{"CORVELLA_T_BIN", "/opt/bin/srv"}, empty{"CORVELLA_T_EMPTY", ""}, unset{"CORVELLA_T_UNSET", nullptr};
  const std::string sse = "It uses the older SSE connection, which Corvella does not speak yet.";
  const std::string none = "Its settings name no program and no address.";
  // A record of kind "old" has its reason in `why` and leaves command and url empty, even when the
  // settings gave them. A type that is no text is ignored, and a command then wins over a url. An
  // empty url is not passed over for httpUrl. Arguments that are no text are dropped: of "a", 1,
  // an object, a variable with the default d, and "c", the record keeps a, d and c. Args given as
  // a single text count as none.
  struct Case {
    const char* settings;
    const char* kind;
    std::string command, url, why;
    std::vector<std::string> args = {};
  } cases[] = {
      {R"({"command":"srv"})", "stdio", "srv", "", ""},
      {R"({"url":"http://h/mcp"})", "http", "", "http://h/mcp", ""},
      {R"({"type":"sse","url":"http://h/sse","command":"x"})", "old", "", "", sse},
      {R"({"type":"","command":"x"})", "old", "", "", sse},
      {R"({"type":"HTTP","url":"http://h"})", "old", "", "", sse},  // letter case matters
      {R"({"type":"stdio"})", "old", "", "", none},
      {R"({"type":"streamableHttp","httpUrl":"http://h/2"})", "http", "", "http://h/2", ""},
      {R"({"url":"","httpUrl":"http://h/2"})", "old", "", "", none},
      {R"({"type":"http","serverUrl":"http://h/3"})", "http", "", "http://h/3", ""},
      {R"({"type":7,"command":"srv","url":"http://h"})", "stdio", "srv", "", ""},
      {R"({"command":"${CORVELLA_T_BIN}","args":["a",1,{"b":2},"${CORVELLA_T_UNSET:-d}","c"]})", "stdio",
       "/opt/bin/srv", "", "", {"a", "d", "c"}},
      {R"({"command":"${CORVELLA_T_UNSET}","args":"--one"})", "old", "", "", none},
      {R"({"command":"${CORVELLA_T_EMPTY:-not used}"})", "old", "", "", none},
  };
  for (const auto& c : cases) {
    ToolServer s = from_json(c.settings);
    EXPECT_EQ(s.kind, c.kind) << c.settings;
    EXPECT_EQ(s.command, c.command) << c.settings;
    EXPECT_EQ(s.url, c.url) << c.settings;
    EXPECT_EQ(s.why, c.why) << c.settings;
    EXPECT_EQ(s.args, c.args) << c.settings;
  }

  // Which members are servers at all, in the document's order; without "mcpServers" the document is the map.
  auto doc = parse_json(R"({"b":{"serverUrl":"http://h"},"a":{"type":"command"},"c":{"command":1},"d":"x","e":{"httpUrl":"h"}})").value();
  std::string names;
  for (const auto& [name, settings] : server_entries(doc)) names += name + " ";
  // "a" gets in by its type alone and "e" by its httpUrl. The others do not count: "b" has only a
  // serverUrl, the command of "c" is a number and "d" is no object.
  EXPECT_EQ(names, "a e ");
  EXPECT_EQ(make_tool_server("a", *server_entries(doc)[0].second, "Gemini", std::nullopt).why, sse);
  // A name from another program's file reaches the coding agent's instructions without control characters.
  EXPECT_EQ(make_tool_server(std::string("fi\0les\x1b\t", 8), *server_entries(doc)[0].second, "Gemini", std::nullopt).name,
            "files\t");
  // An "mcpServers" that is no object is treated as missing, so the whole document is the map and
  // "x" is its one server.
  EXPECT_TRUE(server_entries(parse_json(R"({"mcpServers":[],"x":{"command":"c"}})").value()).size() == 1);
  EXPECT_TRUE(server_entries(parse_json("[1]").value()).empty());
}

TEST(ToolServerScan, APluginsRootComesFirstAndLastInItsEnvironment) {
  // Set to another folder on purpose, so that the test can tell which of the two values was used.
  ScopedEnv root{"CLAUDE_PLUGIN_ROOT", "/from/environment"};
  ToolServer s = from_json(R"({"command":"${CLAUDE_PLUGIN_ROOT}/run","env":{"CLAUDE_PLUGIN_ROOT":"mine","N":1,"P":"${CLAUDE_PLUGIN_ROOT}"}})",
                           "/plugins/p");
  EXPECT_EQ(s.command, "/plugins/p/run");
  // The server's own "mine" stays in its place, the number N is dropped, and P is expanded with
  // the plugin's root and not with "mine". The root is then added once more at the end.
  EXPECT_EQ(pairs_json(s.env), parse_json(R"([["CLAUDE_PLUGIN_ROOT","mine"],["P","/plugins/p"],["CLAUDE_PLUGIN_ROOT","/plugins/p"]])").value());
  // Outside a plugin the environment's value counts.
  EXPECT_EQ(from_json(R"({"command":"${CLAUDE_PLUGIN_ROOT}/run"})").command, "/from/environment/run");
}

TEST(ToolServerScan, VariableExpansion) {
  ScopedEnv a{"CORVELLA_T_A", "alpha"}, e{"CORVELLA_T_E", ""}, u{"CORVELLA_T_U", nullptr},
      bad{"CORVELLA_T_BAD", "\xff\xfe"}, loop{"CORVELLA_T_LOOP", "${CORVELLA_T_A}"};
  // These pairs are looked up before the environment, so CORVELLA_T_A gives "own" and not "alpha"
  // when they are passed.
  NamePairs extra{{"CORVELLA_T_A", "own"}, {"X", "x1"}};
  // A default is used for a variable that is unset or whose value is not valid UTF-8, but not for
  // one that is set and empty. A value put in is not expanded again, and text that does not form a
  // whole reference stays as it is. A default ends at the first closing brace:
  // "${CORVELLA_T_U:-a${b}c}" has the default "a${b", and the "c}" after it is plain text, which
  // gives "a${bc}".
  struct Case {
    const char* text;
    const char* expected;
    bool with_extra = false;
  } cases[] = {
      {"plain text", "plain text"},
      {"${CORVELLA_T_A}/${CORVELLA_T_A}", "alpha/alpha"},
      {"${CORVELLA_T_A}", "own", true},
      {"${X}", "x1", true},
      {"${CORVELLA_T_U:-fallback}", "fallback"},
      {"${CORVELLA_T_U:-}", ""},
      {"[${CORVELLA_T_U}]", "[]"},
      {"[${CORVELLA_T_E:-unused}]", "[]"},
      {"${CORVELLA_T_BAD:-ok}", "ok"},
      {"${CORVELLA_T_LOOP}", "${CORVELLA_T_A}"},
      {"$CORVELLA_T_A ${CORVELLA_T_A ${1A} ${CORVELLA_T_A-x} ${}", "$CORVELLA_T_A ${CORVELLA_T_A ${1A} ${CORVELLA_T_A-x} ${}"},
      {"${${CORVELLA_T_A}}", "${alpha}"},
      {"${CORVELLA_T_U:-a${b}c}", "a${bc}"},
      {"${CORVELLA_T_U:-open", "${CORVELLA_T_U:-open"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expand_variables(c.text, c.with_extra ? extra : NamePairs{}), c.expected) << c.text;
}

TEST(ToolServerScan, FingerprintFollowsTheExpandedLaunchOnly) {
  auto v = parse_json(R"({"command":"${CORVELLA_T_BIN}","args":["-y","files"],"env":{"K":"${CORVELLA_T_KEY}"}})").value();
  std::string first, second, third;
  {
    // Each block sets the variables for one record and puts them back at its end. The values are
    // read when the record is made, so one settings object can give different launches.
    ScopedEnv bin{"CORVELLA_T_BIN", "npx"}, key{"CORVELLA_T_KEY", "one"};
    first = tool_server_fingerprint(make_tool_server("files", v.get_object(), "Claude", std::nullopt));
  }
  {
    ScopedEnv bin{"CORVELLA_T_BIN", "npx"}, key{"CORVELLA_T_KEY", "two"};
    // Differs from the first in name, in source and in the value of K, none of which may change
    // the fingerprint. The third differs only in its expanded command, which must.
    second = tool_server_fingerprint(make_tool_server("other", v.get_object(), "Gemini", std::nullopt));
  }
  {
    ScopedEnv bin{"CORVELLA_T_BIN", "/usr/bin/npx"}, key{"CORVELLA_T_KEY", "one"};
    third = tool_server_fingerprint(make_tool_server("files", v.get_object(), "Claude", std::nullopt));
  }
  // The literal pins the way the fingerprint is computed. Comparing two results with each other
  // would not notice a change that moved both.
  EXPECT_EQ(first, "c5180f813089ec0c");
  EXPECT_EQ(second, first);
  EXPECT_NE(third, first);
}

// A settings folder of its own for each test and a hub with servers of every kind the tests tell
// apart. The store works on data's path, so it is declared after it.
class ServerSwitch : public ::testing::Test {
 protected:
  TempDir data;
  Store store{data.path};
  ServerHub hub;
  void SetUp() override {
    // Just stdio and http servers can be switched. "files" and "Files" differ only in case, to
    // show that the switch matches names exactly.
    for (auto [name, kind] : {std::pair{"files", "stdio"}, {"web", "http"}, {"Gmail", "cloud"}, {"codex-app", "app"},
                              {"notes", "sign-in"}, {"events", "old"}, {"Files", "stdio"}})
      hub.servers.push_back(ToolServer{.name = name, .kind = kind});
  }
  // Writes the text as given, past the store, so that a test can begin with a file of the wrong
  // shape.
  void settings(std::string_view json) { write_file(data.path / "settings.json", json); }
  std::string settings_file() { return read_file(data.path / "settings.json"); }
  std::string offered() {
    std::string names;
    for (const auto& s : tool_servers(hub)) names += s.name + " ";
    return names;
  }
};

TEST_F(ServerSwitch, OffTwiceOnceListedAndOnAgainAllGone) {
  settings(R"({"servers_off":["web","files","web"],"tools_ok":{"web":{"is":"1","tools":["a"]},"files":{"is":"2","tools":[]}},"z":1})");
  ASSERT_TRUE(switch_tool_server(hub, store, "web", false));
  ASSERT_TRUE(switch_tool_server(hub, store, "web", false));
  // Switching web off removes both of its old entries and adds one at the end, so the list goes
  // from web, files, web to files, web. The tools approved for web go with it, while those of
  // files and the unrelated "z" stay.
  EXPECT_EQ(settings_file(), R"({"servers_off":["files","web"],"tools_ok":{"files":{"is":"2","tools":[]}},"z":1})");
  EXPECT_EQ(offered(), "Files ");
  ASSERT_TRUE(switch_tool_server(hub, store, "web", true));
  ASSERT_TRUE(switch_tool_server(hub, store, "files", true));
  // Switching on takes the name out of the list and leaves the approved tools of files alone.
  // Those of web do not come back.
  EXPECT_EQ(settings_file(), R"({"servers_off":[],"tools_ok":{"files":{"is":"2","tools":[]}},"z":1})");
  EXPECT_EQ(offered(), "files web Files ");
}

TEST_F(ServerSwitch, RefusesWhatCannotBeSwitchedAndChangesNothing) {
  settings(R"({"servers_off":["web"]})");
  // The wrong case, kinds that cannot be switched, an unknown name, a leading blank and an empty
  // name. "WEB" is refused although "web" is in the off list.
  for (const char* name : {"WEB", "Gmail", "codex-app", "notes", "events", "unknown", " web", ""}) {
    for (bool on : {true, false}) {
      auto r = switch_tool_server(hub, store, name, on);
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error(), "That server cannot be switched on here") << name;
    }
  }
  EXPECT_EQ(settings_file(), R"({"servers_off":["web"]})");
  // find_tool_server, unlike the switch, forgives the case and blanks.
  EXPECT_EQ(find_tool_server(hub, " FILES ")->name, "files");
}

TEST_F(ServerSwitch, AServersOffThatIsNoListOfTextsCountsAsEmpty) {
  // One entry that is no text spoils the whole list: with "web" and 1 in it, web is offered again.
  for (const char* value : {R"("web")", R"(["web",1])", "{}", "null"}) {
    settings(std::string(R"({"servers_off":)") + value + "}");
    EXPECT_TRUE(servers_off_setting(hub, store).empty()) << value;
    EXPECT_EQ(offered(), "files web Files ") << value;
    ASSERT_TRUE(switch_tool_server(hub, store, "files", false));
    // The value that could not be used is replaced, not added to, so only the name just switched
    // is in the list.
    EXPECT_EQ(settings_file(), R"({"servers_off":["files"]})") << value;
  }
  // A settings section of another shape is kept aside, not lost, before the switch writes its own.
  settings("[1]");
  ASSERT_TRUE(switch_tool_server(hub, store, "web", false));
  EXPECT_EQ(settings_file(), R"({"servers_off":["web"]})");
}

TEST_F(ServerSwitch, OffStopsTheRunningConnectionAndOnLeavesItAlone) {
  int stopped = 0;
  // Each connection counts its own stop, so the test sees whether the switch ended it and how
  // often.
  auto running = [&] { return std::make_shared<ServerConnection>(ServerConnection{{}, [&] { ++stopped; }}); };
  hub.connections["web"] = running();
  hub.connections["files"] = running();
  // "files" is on already. Switching it on again must not stop or drop the connection it has.
  ASSERT_TRUE(switch_tool_server(hub, store, "files", true));
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(hub.connections.size(), 2u);
  ASSERT_TRUE(switch_tool_server(hub, store, "web", false));
  EXPECT_EQ(stopped, 1);
  EXPECT_FALSE(hub.connections.contains("web"));
  EXPECT_TRUE(hub.connections.contains("files"));
}

TEST_F(ServerSwitch, AFailedSaveKeepsTheServerOn) {
  // A folder in the file's place makes reading and writing fail for every user, which file
  // permissions would not do for root.
  fs::create_directory(data.path / "settings.json");  // nothing can be read or written there
  auto r = switch_tool_server(hub, store, "web", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not save: ")) << r.error();
  // The hub's copy follows only a save that worked, so after a failure the server is still offered
  // and the hub agrees with the disk.
  EXPECT_EQ(offered(), "files web Files ");
}

TEST_F(ServerSwitch, ALateComingOlderReadDoesNotUndoASwitch) {
  // Reads the setting before the switch but hands it to the hub after it, as a slow reader on
  // another thread might.
  ServersOff older = servers_off_names(store, hub.setting_order);
  ASSERT_TRUE(switch_tool_server(hub, store, "web", false));
  keep_servers_off(hub, older);
  EXPECT_EQ(offered(), "files Files ");
  // A read made after the switch is accepted and already holds web, so the offer does not change.
  keep_servers_off(hub, servers_off_names(store, hub.setting_order));
  EXPECT_EQ(offered(), "files Files ");
}

TEST_F(ServerSwitch, SwitchesAtTheSameTimeKeepEachOthersChanges) {
  // Each has a running program that takes a moment to end, which widens the gap a switch that read the
  // list before stopping it and wrote it after would leave for the others.
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    names.push_back("s" + std::to_string(i));
    hub.servers.push_back(ToolServer{.name = names.back(), .kind = "stdio"});
    hub.connections[names.back()] = std::make_shared<ServerConnection>(
        ServerConnection{{}, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }});
  }
  std::vector<std::thread> threads;
  // The name is captured by value, because a thread may start only after the loop has moved on.
  for (const auto& n : names) threads.emplace_back([&, n] { EXPECT_TRUE(switch_tool_server(hub, store, n, false)); });
  for (auto& t : threads) t.join();
  // The threads finish in any order, so both sides are sorted before they are compared. As texts,
  // "s10" comes before "s2".
  std::sort(names.begin(), names.end());
  // Both the hub's own copy, which the agents' list is made from, and the setting hold every one.
  auto kept = hub.off;
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, names);
  auto off = servers_off_setting(hub, store);
  std::sort(off.begin(), off.end());
  EXPECT_EQ(off, names);
}

TEST(ServerSetCommand, NotReadyUntilTheServersHaveBeenRead) {
  Runtime runtime{2, 2};
  HeadlessShell shell;
  auto app = std::make_shared<Application>(shell, runtime, false);
  // Sends one command and waits for its answer, which may come on another thread. The callback
  // refers to the local promise, which stays valid because the function does not return before the
  // answer is there.
  auto call = [&](std::string_view args) {
    std::promise<Result<json::value>> answer;
    Call c{"server_set", parse_json(args).value(), std::string("main"),
           [&](Result<json::value> r) { answer.set_value(std::move(r)); }};
    EXPECT_TRUE(dispatch_command(app, c));
    return answer.get_future().get();
  };
  // The application has no skills list yet, so the command is refused before any server is looked
  // up.
  EXPECT_EQ(call(R"({"name":"files","on":false})"), Result<json::value>(fail("Not ready")));

  TempDir data;
  app->skills = std::make_shared<rules::SkillsList>();
  app->skills->store = std::make_shared<Store>(data.path);
  app->skills->servers.servers.push_back(ToolServer{.name = "files", .kind = "stdio"});
  // On success the answer is the state that was asked for, here false.
  EXPECT_EQ(call(R"({"name":"files","on":false})"), Result<json::value>(false));
  EXPECT_EQ(call(R"({"name":"Files","on":true})"), Result<json::value>(fail("That server cannot be switched on here")));
  // Still as the first command left it: the refused "Files" has not taken "files" out of the list.
  EXPECT_EQ(read_file(data.path / "settings.json"), R"({"servers_off":["files"]})");
}
