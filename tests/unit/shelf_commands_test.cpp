// The shelf commands through the dispatcher, over a home laid out as Claude's desktop app leaves it.
#include "shelf/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>

#include "core/app_state.h"
#include "core/command.h"
#include "core/shell.h"
#include "page_calls.h"
#include "shelf/records.h"
#include "sync/sync.h"
#include "test_support.h"
#include "util/text.h"

using namespace corvella;
namespace fs = std::filesystem;
using corvella::test::ScopedEnv;
using corvella::test::TempDir;

namespace {

using corvella::test::put;

constexpr const char* gone_folder_text = "That folder is not there any more. Pick it again.";

// Every entry under a folder with its kind, size, time and content, so that any write, touch or new
// file (a lock, a temporary file) shows.
std::map<std::string, std::string> tree_digest(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    std::string& d = out[p.native()];
    d = std::to_string(static_cast<int>(it->symlink_status().type())) + " " +
        std::to_string(fs::last_write_time(p).time_since_epoch().count());
    if (it->is_regular_file()) d += " " + sha256_hex(test::read_file(p));
  }
  return out;
}

struct Shelf : ::testing::Test {
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path);
  fs::path home = root / "home";
  fs::path work = root / "work";
  ScopedEnv home_env{"HOME", home.c_str()};
  ScopedEnv data_env{"XDG_DATA_HOME", nullptr};
  ScopedEnv config_env{"XDG_CONFIG_HOME", nullptr};
  Runtime runtime{2, 2};
  HeadlessShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, true);
  std::shared_ptr<App> app = std::make_shared<App>();
  fs::path data = home / ".corvella";
  fs::path apps = home / ".local/share/Claude-Data";
  fs::path chosen = apps / "main";

  Shelf() {
    fs::create_directories(data);
    fs::create_directories(work / "one");
    fs::create_directories(work / "two");
    app->store = std::make_shared<Store>(data);
    app->runtime = &runtime;
    app->engines = std::make_shared<engines::EngineState>();
    handle->registry.put(app);
    handle->registry.put(sync::start_sync(data, app->store));
    make_app_tree();
  }

  static void age(const fs::path& file, int seconds) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  }

  void make_app_tree() {
    const std::string newest = R"({"sessionId":"local_wrong","lastActivityAt":9000000000000})";
    // An older data folder, one whose sessions "folder" is a file, and the roaming one without any
    // configuration: none of them is read.
    put(apps / "old/claude_desktop_config.json", "{}");
    age(apps / "old/claude_desktop_config.json", 100);
    put(apps / "old/claude-code-sessions/acct/orgA/local_old.json", newest);
    put(apps / "broken/claude-code-sessions", "");
    put(apps / "broken/claude_desktop_config.json", "{}");
    put(home / ".config/Claude/claude-code-sessions/acct/orgA/local_roam.json", newest);

    const fs::path orgA = chosen / "claude-code-sessions/acct/orgA";
    put(chosen / "claude_desktop_config.json", R"({"preferences":{"other":1,"epitaxyPrefs":{
      "dframe-group-scopes":{"acct/orgA":{
        "groups":[{"id":"g1","name":"Work"},{"id":"g2","name":"Later"}],
        "assignments":{"code:local_d":"g-gone","code:local_e":"g1","code:local_f":"g1","code:local_g":"g2",
                       "code:local_b":"g1"},
        "order":{"g1":["code:local_f","code:local_e"]}}},
      "dframe-code-sections":{"acct/orgA":{"sections":[
        {"id":"sessions"},{"id":"g1","sortBy":"manual","collapsed":true},{"id":"pinned"},
        {"id":"g2","sortBy":"userOrder"},{"id":"g1"}]}}}}})");
    age(chosen / "claude_desktop_config.json", 10);
    age(apps / "broken/claude_desktop_config.json", 0);

    put(orgA / "local_a.json", R"({"sessionId":"local_a","title":"Alpha <b>","cwd":")" + (work / "one").native() +
                                   R"(","lastActivityAt":5000,"extra":{"title":5}})");
    put(orgA / "local_b.json", R"({"sessionId":"local_b","title":"Beta","cwd":"/w/b","lastActivityAt":4000,"isStarred":true})");
    put(orgA / "local_c.json", R"({"sessionId":"local_c","lastActivityAt":1.9})");
    put(orgA / "local_d.json", R"({"sessionId":"local_d","title":"Dee","cwd":")" + (work / "gone").native() +
                                   R"(","lastActivityAt":-3})");
    put(orgA / "local_e.json", R"({"sessionId":"local_e","title":"Eve","cwd":"/w/e"})");
    put(orgA / "local_f.json", R"({"sessionId":"local_f","title":"Fay","cwd":"/w/f","lastActivityAt":3000})");
    put(orgA / "local_g.json", R"({"sessionId":"local_g","title":"Gus","cwd":"/w/g","lastActivityAt":2500})");
    put(orgA / "local_.json", R"({"lastActivityAt":100})");
    put(orgA / "local_arch.json", R"({"sessionId":"local_arch","lastActivityAt":6000,"isArchived":true})");
    put(orgA / "local_sched.json", R"({"sessionId":"local_sched","lastActivityAt":7000,"scheduledTaskId":"t"})");
    put(orgA / "local_dup.json", R"({"sessionId":"local_dup","title":"x","title":"y","lastActivityAt":9000000000000})");
    put(orgA / "local_t5.json", R"({"sessionId":"local_t5","title":5,"lastActivityAt":9000000000000})");
    put(orgA / "local_star.json", R"({"sessionId":"local_star","isStarred":"yes","lastActivityAt":9000000000000})");
    for (const char* name : {"local_x.JSON", "local_x.json.bak", "Local_x.json"}) put(orgA / name, newest);
    put(chosen / "claude-code-sessions/acct/local_two.json", newest);
    put(orgA / "deep/local_four.json", newest);
    put(chosen / "claude-code-sessions/acct/orgB/local_o.json", R"({"sessionId":"local_o","lastActivityAt":1000})");
  }

  std::string golden() const {
    auto chat = [](const char* id, const char* title, const char* at, const std::string& folder) {
      return std::string(R"({"id":")") + id + R"(","title":)" + title + R"(,"at":)" + at + R"(,"folder":)" + folder + "}";
    };
    auto text = [](const std::string& t) { return "\"" + t + "\""; };
    return R"({"groups":[)"
           R"({"id":"sessions","name":"Recents","closed":false,"by_hand":false,"hand":[],"chats":[)" +
           chat("local_a", R"("Alpha <b>")", "5000", text((work / "one").native())) + "," +
           chat("", "null", "100", "null") + "," + chat("local_c", "null", "1", "null") + "," +
           chat("local_d", R"("Dee")", "-3", text((work / "gone").native())) + "]}," +
           R"({"id":"g1","name":"Work","closed":true,"by_hand":true,"hand":["local_f","local_e"],"chats":[)" +
           chat("local_f", R"("Fay")", "3000", text("/w/f")) + "," + chat("local_e", R"("Eve")", "0", text("/w/e")) +
           "]}," + R"({"id":"pinned","name":"Pinned","closed":false,"by_hand":false,"hand":[],"chats":[)" +
           chat("local_b", R"("Beta")", "4000", text("/w/b")) + "]}," +
           R"({"id":"g2","name":"Later","closed":false,"by_hand":true,"hand":[],"chats":[)" +
           chat("local_g", R"("Gus")", "2500", text("/w/g")) + "]}]}";
  }

  // One call through the dispatcher, and the app's own files checked untouched after it.
  Result<json::value> call(const std::string& name, json::object args) {
    const auto before = tree_digest(home / ".local") , before_config = tree_digest(home / ".config");
    auto r = test::dispatch_call(handle, name, std::move(args), std::chrono::seconds(30));
    EXPECT_EQ(tree_digest(home / ".local"), before) << name << " changed the app's files";
    EXPECT_EQ(tree_digest(home / ".config"), before_config) << name << " changed the app's files";
    return r;
  }
  std::string refused(const std::string& name, json::object args) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r) << json::serialize(*r);
    return r ? "" : r.error();
  }
  std::string section_bytes() const {
    const fs::path p = data / "shelf.json";
    return fs::exists(p) ? test::read_file(p) : "(none)";
  }
  void folders(const std::vector<fs::path>& list) {
    json::array a;
    for (const auto& f : list) a.emplace_back(f.native());
    test::write_file(data / "settings.json", json::serialize(json::object{{"folders", a}}));
  }
  json::value folders() const { return parse_json(test::read_file(data / "settings.json")).value().at("folders"); }
};

}  // namespace

TEST_F(Shelf, ClaudeListIsTheSidebarOfTheNewestFolderAndIsKeptForTheNextStart) {
  test::write_file(data / "shelf.json", R"({"gemini":{"groups":[{"id":"x"}]},"claude":{"groups":[]}})");
  auto listed = call("shelf", {{"kind", "claude"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(json::serialize(*listed), golden());
  EXPECT_EQ(section_bytes(), R"({"gemini":{"groups":[{"id":"x"}]},"claude":)" + golden() + "}");

  auto loaded = call("load", {});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(json::serialize(loaded->at("shelf").at("claude")), golden());
}

TEST_F(Shelf, KindsOtherThanTheThreeAreRefusedAndNothingIsKept) {
  test::write_file(data / "shelf.json", R"({"codex":{"groups":[]}})");
  // Neither agent program can be found, so their lists fail too.
  test::ScopedEnv path{"PATH", (home / "no-programs").c_str()};
  const struct {
    const char* kind;
    const char* text;
  } cases[] = {
      {"Codex", shelf::no_such_app_text},
      {"", shelf::no_such_app_text},
      {"Claude", shelf::no_such_app_text},
      {"codex", "Codex is not installed on this computer. Install it, then try again."},
      {"gemini", "The Google tool (agy) is not installed on this computer. Install it, then try again."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refused("shelf", {{"kind", c.kind}}), c.text) << c.kind;
    EXPECT_EQ(section_bytes(), R"({"codex":{"groups":[]}})") << c.kind;
  }
}

TEST_F(Shelf, ListingNeverRewritesTheSection) {
  auto inode = [&] {
    struct stat st {};
    return ::stat((data / "shelf.json").c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // Of another shape, a list or an object with members that are no app's list: copied aside once and
  // started afresh, so that no later listing carries it along and writes it out again.
  std::string other = "[0";
  for (int i = 0; i < 50'000; ++i) other += ",1";
  other += "]";
  const std::string stray = R"({"claude":{"groups":[]},"junk":")" + std::string(100'000, 'j') + R"("})";
  for (const std::string& wrong : {other, stray}) {
    SCOPED_TRACE(wrong.substr(0, 20));
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().native().starts_with("shelf damaged")) fs::remove(e.path());
    test::write_file(data / "shelf.json", wrong);
    auto listed = call("shelf", {{"kind", "claude"}});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(json::serialize(*listed), golden());
    EXPECT_EQ(section_bytes(), R"({"claude":)" + golden() + "}");
    ASSERT_TRUE(call("shelf", {{"kind", "claude"}}));
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().native().starts_with("shelf damaged")) copies.push_back(test::read_file(e.path()));
    EXPECT_EQ(copies, std::vector<std::string>{wrong});
  }

  // Kept once; the same list again leaves the file alone.
  fs::remove(data / "shelf.json");
  ASSERT_TRUE(call("shelf", {{"kind", "claude"}}));
  const auto kept = inode();
  ASSERT_NE(kept, 0u);
  ASSERT_TRUE(call("shelf", {{"kind", "claude"}}));
  EXPECT_EQ(inode(), kept);
  EXPECT_EQ(section_bytes(), R"({"claude":)" + golden() + "}");
}

TEST_F(Shelf, MacsAnswersAtOnceWhatIsWrongWithTheSshSettings) {
  ScopedEnv shown{"CORVELLA_HIDDEN", nullptr};
  ScopedEnv profile{"USERPROFILE", nullptr};
  const fs::path config = home / ".ssh/config";
  fs::create_directories(config.parent_path());
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string says;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); }, " is not a plain file"},
      {"a folder", [&] { fs::create_directories(config / "inside"); }, " is a folder"},
      {"a huge file", [&] { test::write_file(config, std::string(1'500'000, '#')); }, " is over 1 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(config);
    c.make();
    auto r = test::dispatch_call(handle, "macs", json::object(), std::chrono::seconds(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Your ssh settings file " + config.native() + c.says);
  }
  fs::remove_all(config);
  test::write_file(config, "Host mac-mini\n");
  EXPECT_EQ(json::serialize(test::dispatch_call(handle, "macs", json::object(), std::chrono::seconds(5)).value()),
            R"([{"id":"mac-mini","name":"Mac mini"}])");
}

TEST_F(Shelf, WithoutTheAppsFolderTheListFailsAndTheKeptListStays) {
  fs::remove_all(apps);
  fs::remove_all(home / ".config/Claude");
  test::write_file(data / "shelf.json", R"({"claude":{"groups":[{"id":"before"}]}})");
  EXPECT_EQ(refused("shelf", {{"kind", "claude"}}), shelf::no_claude_chats_text);
  EXPECT_EQ(section_bytes(), R"({"claude":{"groups":[{"id":"before"}]}})");
}

TEST_F(Shelf, ChatFolderPutsTheChatsFolderFirstOrLeavesTheListAlone) {
  folders({work / "two", work / "one"});
  auto taken = call("chat_folder", {{"kind", "claude"}, {"id", "local_a"}});
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, json::value((work / "one").native()));
  EXPECT_EQ(folders(), (json::array{(work / "one").native(), (work / "two").native()}));

  const struct {
    const char* kind;
    const char* id;
    const char* text;
  } cases[] = {
      {"claude", "local_d", gone_folder_text},        // its folder is gone
      {"claude", "local_c", shelf::chat_gone_text},   // it has no folder
      {"claude", "local_zz", shelf::chat_gone_text},  // no such file
      {"claude", "local_t5", shelf::chat_gone_text},  // its file does not read
      {"codex", "t1", "Codex is not installed on this computer. Install it, then try again."},
      {"Codex", "t1", shelf::no_such_app_text},
  };
  test::ScopedEnv path{"PATH", (home / "no-programs").c_str()};
  for (const auto& c : cases) {
    EXPECT_EQ(refused("chat_folder", {{"kind", c.kind}, {"id", c.id}}), c.text) << c.kind << " " << c.id;
    EXPECT_EQ(folders(), (json::array{(work / "one").native(), (work / "two").native()})) << c.id;
  }
}
