// Synced folders on real folders and real git: the checks and the measure before a folder is added,
// adding, switching and placing a folder, its folder item, and "Get latest" through git, pulling or
// cloning around the synced AI files from a git daemon on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/application.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "../peers/loopback_sshd.h"
#include "page_calls.h"
#include "projects/folder_git.h"
#include "projects/git_runner.h"
#include "store/store.h"
#include "sync/folders.h"
#include "sync/records.h"
#include "sync/sync.h"
#include "test_support.h"

namespace corvella {
namespace {

namespace fs = std::filesystem;
using test::put;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;

constexpr std::uint64_t two_gb = 2'147'483'648ULL;

// A shell whose folder dialog answers with `choice`.
struct PickingShell : HeadlessShell {
  std::optional<fs::path> choice;
  int asked = 0;
  void choose_folder(std::string_view, std::string_view, std::function<void(std::optional<fs::path>)> done) override {
    ++asked;
    done(choice);
  }
};

// A file of `size` bytes that takes no room on the disk.
void sparse(const fs::path& file, std::uint64_t size) {
  put(file, "");
  fs::resize_file(file, size);
}

struct Folders : ::testing::Test {
  test::GitHome git;  // before the key home, whose HOME then stands
  test::KeyHome keys;
  fs::path data = keys.data.path;
  fs::path root = git.root;
  ScopedEnv shown{"CORVELLA_HIDDEN", nullptr};
  std::shared_ptr<sync::Sync> s = sync::start_sync(data, std::make_shared<Store>(data));
  Runtime runtime{2, 4};
  PickingShell shell;
  AppHandle handle = std::make_shared<Application>(shell, runtime, false);
  Folders() { handle->registry.put(s); }

  Result<json::value> call(std::string name, json::object args) {
    return test::dispatch_call(handle, std::move(name), json::value(std::move(args)), std::chrono::seconds(60));
  }
  void list(const std::vector<std::string>& folders) {
    json::array list;
    for (const auto& f : folders) list.emplace_back(f);
    ASSERT_TRUE(store_write(*s->store, "settings", json::object{{"folders", std::move(list)}}));
  }
  fs::path listed_folder(const std::string& name) {
    fs::path folder = root / name;
    fs::create_directories(folder);
    list({folder.string()});
    return folder;
  }
  std::optional<sync::Item> item(const std::string& key) {
    std::lock_guard hold(s->index_lock);
    auto it = s->index.items.find(key);
    if (it == s->index.items.end()) return std::nullopt;
    return it->second;
  }
  std::optional<sync::Place> place(const std::string& fid) {
    std::lock_guard hold(s->device_list_lock);
    auto it = s->device_list.places.find(fid);
    if (it == s->device_list.places.end()) return std::nullopt;
    return it->second;
  }
  void set_place(const std::string& fid, const sync::Place& p) {
    std::lock_guard hold(s->device_list_lock);
    s->device_list.places[fid] = p;
  }
  // A folder item as another computer wrote it.
  void folder_item(const std::string& fid, const json::value& v) {
    sync::Item it;
    it.at = 1;
    it.dev = "other";
    it.v = v;
    std::lock_guard hold(s->index_lock);
    sync::accept_item(*s, "f/" + fid, std::move(it));
  }
  // The settings' "folders" as saved.
  json::value folders_setting() {
    auto settings = store_read(*s->store, "settings");
    if (!settings || !settings->is_object() || !settings->get_object().contains("folders")) return nullptr;
    return settings->get_object().at("folders");
  }
  // Whether the loop was asked for a forced pass since the last look.
  bool asked_for_a_pass() { return s->scan_now.exchange(false); }
};

TEST_F(Folders, SizeAnswersOnlyForAListedFolderAsItIsNow) {
  fs::path folder = root / "app";
  put(folder / "CLAUDE.md", "rules");
  put(folder / "src/main.c", "int main;");
  put(folder / "file", "x");
  struct Case {
    std::string path;
    json::value folders;
    std::string failure;
  };
  const std::string f = folder.string();
  for (const auto& [path, folders, failure] : std::vector<Case>{
           {f, json::array{(root / "other").string()}, "Pick that folder in Corvella first"},
           {f + "/", json::array{f}, "Pick that folder in Corvella first"},
           {f, json::array{f + "/"}, "Pick that folder in Corvella first"},
           {f, json::array{f, 3}, "Pick that folder in Corvella first"},
           {f, json::string(f), "Pick that folder in Corvella first"},
           {f, nullptr, "Pick that folder in Corvella first"},
           {(folder / "file").string(), json::array{(folder / "file").string()}, "That folder is not there"},
           {(root / "gone").string(), json::array{(root / "gone").string()}, "That folder is not there"},
       }) {
    json::object settings{{"layout", "wide"}};
    if (!folders.is_null()) settings["folders"] = folders;
    ASSERT_TRUE(store_write(*s->store, "settings", settings));
    EXPECT_EQ(call("sync_size", {{"path", path}}), Result<json::value>(fail(failure))) << path << " " << to_json(folders);
  }
  list({(root / "x").string(), f});
  EXPECT_EQ(call("sync_size", {{"path", f}}), test::parsed(R"({"files":3,"bytes":15,"big":false})"));
}

TEST_F(Folders, AFolderIsBigOnlyAbove2GbWithoutWhatStaysHere) {
  fs::path folder = listed_folder("big");
  sparse(folder / "disk.img", two_gb);
  put(folder / ".env", "TOKEN=12345");
  put(folder / "node_modules/m/index.js", "module.exports = 1;");
  put(folder / "api_token.txt", "secret");
  const std::string f = folder.string();
  EXPECT_EQ(call("sync_size", {{"path", f}}), test::parsed(R"({"files":1,"bytes":2147483648,"big":false})"));
  auto fid = call("sync_add", {{"path", f}, {"full", true}, {"force", false}});
  ASSERT_TRUE(fid) << fid.error();

  put(folder / "one", "1");
  EXPECT_EQ(call("sync_size", {{"path", f}}), test::parsed(R"({"files":2,"bytes":2147483649,"big":true})"));
  EXPECT_EQ(call("sync_add", {{"path", f}, {"full", true}, {"force", false}}),
            Result<json::value>(fail("BIG:2147483649")));
  EXPECT_EQ(place(std::string(fid->get_string()))->full, true) << "a refused add changes nothing";
  EXPECT_EQ(call("sync_folder", {{"fid", *fid}, {"on", true}, {"full", true}, {"force", false}}),
            Result<json::value>(fail("BIG:2147483649")));
  EXPECT_EQ(call("sync_add", {{"path", f}, {"full", true}, {"force", true}}), *fid);
  EXPECT_EQ(call("sync_add", {{"path", f}, {"full", false}, {"force", false}}), *fid);
  EXPECT_EQ(place(std::string(fid->get_string())), (sync::Place{f, true, false}));
}

TEST_F(Folders, AddKeepsOneIdPerFolderAndItsItemChangesOnlyWithItsValue) {
  fs::path folder = root / "Proj";
  fs::create_directories(folder);
  fs::create_directories(root / "proj");
  git.repo_at(folder, {{"a.txt", "a"}});
  git.git(folder, {"remote", "add", "origin", "https://me:secret@host.example/x.git"});
  const std::string f = folder.string();
  list({f, f + "/", (root / "proj").string(), "/"});
  EXPECT_TRUE(s->scan_now.exchange(false));

  auto fid = call("sync_add", {{"path", f}, {"full", false}, {"force", false}});
  ASSERT_TRUE(fid && fid->is_string());
  EXPECT_EQ(fid->get_string().size(), 36U);
  EXPECT_TRUE(asked_for_a_pass());
  const std::string id(fid->get_string());
  auto first = item("f/" + id);
  ASSERT_TRUE(first);
  EXPECT_EQ(to_json(*first->v), R"({"name":"Proj","git":"https://host.example/x.git","full":false})");
  EXPECT_EQ(first->dev, sync::this_device(*s).first);
  EXPECT_EQ(first->h, sync::short_hash_text(*first->v));

  EXPECT_EQ(call("sync_add", {{"path", f + "/"}, {"full", false}, {"force", false}}), *fid) << "a trailing / is the same folder";
  EXPECT_EQ(item("f/" + id)->seq, first->seq) << "the same value uses no number";
  EXPECT_EQ(call("sync_add", {{"path", f}, {"full", true}, {"force", true}}), *fid);
  EXPECT_EQ(item("f/" + id)->seq, s->index.seq);
  EXPECT_GT(item("f/" + id)->seq, first->seq);
  EXPECT_EQ(sync::parse_devices(read_file(data / "sync/devices.json"))->places.at(id), (sync::Place{f, true, true}));

  auto other = call("sync_add", {{"path", (root / "proj").string()}, {"full", false}, {"force", false}});
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *fid) << "letter case counts";
  EXPECT_EQ(to_json(*item("f/" + std::string(other->get_string()))->v), R"({"name":"proj","git":null,"full":false})");
  auto top = call("sync_add", {{"path", "/"}, {"full", false}, {"force", false}});
  ASSERT_TRUE(top);
  EXPECT_EQ(item("f/" + std::string(top->get_string()))->v->at("name"), "");
}

TEST_F(Folders, TwoAddsOfOneNewFolderAtOnceEndWithOneId) {
  fs::path folder = listed_folder("twice");
  std::vector<std::thread> adds;
  adds.reserve(4);
  std::vector<Result<json::value>> ids(4);
  for (auto& id : ids)
    adds.emplace_back([&] { id = call("sync_add", {{"path", folder.string()}, {"full", false}, {"force", false}}); });
  for (auto& t : adds) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  std::lock_guard hold(s->device_list_lock);
  EXPECT_EQ(s->device_list.places.size(), 1U);
}

TEST_F(Folders, SwitchingAFolderMeasuresOnlyWhenAllItsFilesAreAskedFor) {
  EXPECT_EQ(call("sync_folder", {{"fid", "f1"}, {"on", true}, {"full", true}, {"force", false}}), json::value(nullptr));
  EXPECT_EQ(place("f1"), (sync::Place{"", true, true})) << "a folder not placed here yet is not measured";
  EXPECT_TRUE(asked_for_a_pass());
  fs::path folder = root / "switched";
  sparse(folder / "disk.img", two_gb + 1);
  set_place("f1", {folder.string(), true, false});
  EXPECT_EQ(call("sync_folder", {{"fid", "f1"}, {"on", false}, {"full", false}, {"force", false}}), json::value(nullptr));
  EXPECT_EQ(place("f1"), (sync::Place{folder.string(), false, false}));
  EXPECT_EQ(sync::parse_devices(read_file(data / "sync/devices.json"))->places.at("f1"), *place("f1"));
  EXPECT_EQ(call("sync_folder", {{"fid", "f1"}, {"on", true}, {"full", true}, {"force", true}}), json::value(nullptr));
  EXPECT_EQ(place("f1"), (sync::Place{folder.string(), true, true}));
}

TEST_F(Folders, PlacingAFolderRecordsItsRealPathAndPutsItFirstInTheRecentFolders) {
  fs::create_directories(root / "real");
  fs::create_symlink(root / "real", root / "link");
  shell.choice = root / "link" / "new" / "deep";
  std::vector<std::string> recent;
  recent.reserve(8);
  for (int i = 0; i < 8; ++i) recent.push_back((root / ("old" + std::to_string(i))).string());
  const std::string placed = (root / "real/new/deep").string();
  recent[2] = placed;
  ASSERT_TRUE(store_write(*s->store, "settings",
                          json::object{{"folders", json::value_from(recent)}, {"layout", "wide"}}));

  folder_item("f1", test::parsed(R"({"name":"x","git":null,"full":true})"));
  {
    std::lock_guard hold(s->index_lock);
    sync::Item file;
    file.size = 3 * 1024ULL * 1024 * 1024;
    sync::accept_item(*s, "x/f:f1/disk.img", file);
  }
  EXPECT_EQ(call("sync_place", {{"fid", "f1"}}), json::value(json::string(placed)));
  EXPECT_TRUE(fs::is_directory(placed));
  EXPECT_EQ(place("f1"), (sync::Place{placed, true, false})) << "3 GB of files is too much to take whole";
  EXPECT_TRUE(asked_for_a_pass());
  auto settings = store_read(*s->store, "settings");
  EXPECT_EQ(settings->at("layout"), "wide");
  auto& list = settings->at("folders").get_array();
  EXPECT_EQ(list.size(), 8U);
  EXPECT_EQ(list[0], json::string(placed));
  EXPECT_EQ(list[1], json::string(recent[0]));

  folder_item("f2", test::parsed(R"({"name":"x","git":null,"full":true})"));
  {
    std::lock_guard hold(s->index_lock);
    sync::Item file;
    file.size = 1024ULL * 1024 * 1024;
    sync::accept_item(*s, "x/f:f2/disk.img", file);
  }
  shell.choice = root / "two";
  EXPECT_EQ(call("sync_place", {{"fid", "f2"}}), json::value(json::string((root / "two").string())));
  EXPECT_EQ(place("f2"), (sync::Place{(root / "two").string(), true, true}));
  EXPECT_EQ(folders_setting().get_array().size(), 8U);
  EXPECT_EQ(folders_setting().get_array()[1], json::string(placed));

  set_place("f3", {"/elsewhere", false, true});
  shell.choice = root / "three";
  EXPECT_TRUE(call("sync_place", {{"fid", "f3"}}));
  EXPECT_EQ(place("f3"), (sync::Place{(root / "three").string(), false, true})) << "only the path moves";
}

TEST_F(Folders, PlacingLeavesASettingsFileItCannotReadAlone) {
  fs::create_directories(data / "settings.json");  // there, but not a file that can be read
  shell.choice = root / "placed";
  EXPECT_EQ(call("sync_place", {{"fid", "f1"}}), json::value(json::string((root / "placed").string())));
  EXPECT_EQ(place("f1"), (sync::Place{(root / "placed").string(), true, false}));
  EXPECT_TRUE(fs::is_directory(data / "settings.json"));
}

TEST_F(Folders, PlacingWithoutAChoiceChangesNothing) {
  EXPECT_EQ(call("sync_place", {{"fid", "f1"}}), json::value(nullptr)) << "the dialog closed";
  EXPECT_EQ(shell.asked, 1);
  shell.choice = root / "never";
  {
    ScopedEnv hidden("CORVELLA_HIDDEN", "");
    EXPECT_EQ(call("sync_place", {{"fid", "f1"}}), json::value(nullptr));
  }
  EXPECT_EQ(shell.asked, 1) << "a hidden run shows no dialog";
  EXPECT_FALSE(place("f1"));
  EXPECT_FALSE(fs::exists(root / "never"));
  put(root / "file", "x");
  shell.choice = root / "file" / "below";
  auto refused = call("sync_place", {{"fid", "f1"}});
  EXPECT_FALSE(refused);
  EXPECT_FALSE(place("f1"));
}

TEST(OriginAddress, LosesOnlyItsFirstUserPart) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& [in, out] : std::vector<Case>{
           {"https://me:secret@host/x.git", "https://host/x.git"},
           {"ssh://git@host/x.git", "ssh://host/x.git"},
           {"https://a@b//c@d/x", "https://b//c@d/x"},
           {"https://host/x.git", "https://host/x.git"},
           {"git@host:x.git", "git@host:x.git"},
       })
    EXPECT_EQ(sync::without_user_part(in), out) << in;
}

TEST(OriginAddress, OnlyNetworkAddressesAreFetched) {
  for (const char* good : {"https://host/x.git", "git://100.64.0.1/x.git", "ssh://git@host:22/x", "git@host:me/x.git",
                           "host.example:x.git", "[::1]:x", "http://host/x"})
    EXPECT_TRUE(projects::is_network_address(good)) << good;
  for (const char* bad : {"ext::sh -c touch% pwned", "ext::sh", "fd::3", "/tmp/repo", "./repo", "repo", "file:///tmp/repo",
                          "-uhost:x", "ssh://-oProxyCommand=x/y", "https://-host/x", "host:x y", "host:x\n", "",
                          "-x@host:y", "C:\\repo"})
    EXPECT_FALSE(projects::is_network_address(bad)) << bad;
}

// A git daemon on 127.0.0.1 serving the bare repositories under `base`.
struct Daemon {
  int port = test::free_loopback_port();
  std::optional<test::Helper> helper;
  explicit Daemon(const fs::path& base) {
    helper.emplace(std::vector<std::string>{test::git_path().string(), "daemon", "--reuseaddr", "--export-all",
                                            "--listen=127.0.0.1", "--port=" + std::to_string(port),
                                            "--base-path=" + base.string(), base.string()});
    EXPECT_TRUE(test::eventually([&] { return test::port_answers(port); }));
  }
  std::string url(const std::string& name) const { return "git://127.0.0.1:" + std::to_string(port) + "/" + name; }
};

struct GetLatest : Folders {
  fs::path served = root / "served";
  fs::path author = root / "author";
  fs::path target = root / "target";
  void SetUp() override {
    git.repo_at(author, {{"CLAUDE.md", "the repository's rules"}, {"src/main.c", "int main;"}, {".gitignore", "build/\n"}});
    fs::create_directories(served);
    git.git(root, {"clone", "-q", "--bare", author.string(), (served / "app.git").string()});
    git.git(author, {"remote", "add", "origin", (served / "app.git").string()});
    fs::create_directories(target);
    set_place("f1", {target.string(), true, false});
  }
  Result<json::value> latest() { return call("sync_git", {{"fid", "f1"}}); }
};

TEST_F(GetLatest, ClonesAroundTheSyncedFilesAndPullsWhatComesLater) {
  Daemon daemon(served);
  put(target / "CLAUDE.md", "the synced rules");
  put(target / ".corvella/rules.md", "more rules");
  // As an older version wrote it, without "full": the run records it again in full.
  folder_item("f1", json::object{{"name", "app"}, {"git", daemon.url("app.git")}});

  auto got = latest();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "## main...origin/main");
  EXPECT_EQ(read_file(target / "CLAUDE.md"), "the synced rules");
  EXPECT_EQ(read_file(target / ".corvella/rules.md"), "more rules");
  EXPECT_EQ(read_file(target / "src/main.c"), "int main;");
  for (const auto& entry : fs::directory_iterator(root))
    EXPECT_EQ(entry.path().filename().string().find("-getting-"), std::string::npos) << entry.path();
  auto recorded = item("f/f1");
  EXPECT_EQ(to_json(*recorded->v), R"({"name":"app","git":")" + daemon.url("app.git") + R"(","full":false})");
  EXPECT_EQ(recorded->dev, sync::this_device(*s).first) << "the origin is recorded again here";
  std::uint64_t seq = recorded->seq;

  EXPECT_EQ(latest(), json::value("Already up to date."));
  EXPECT_EQ(item("f/f1")->seq, seq) << "the same origin is not recorded twice";
  put(author / "src/more.c", "int more;");
  git.commit(author, "more");
  git.git(author, {"push", "-q", "origin", "main"});
  got = latest();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->get_string().starts_with("Updating ")) << *got;
  EXPECT_EQ(read_file(target / "src/more.c"), "int more;");
}

TEST_F(GetLatest, RefusesWhatItCannotOrMustNotDo) {
  Daemon daemon(served);
  const std::string served_url = daemon.url("app.git");
  fs::path pwned = root / "pwned";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string failure;
  };
  auto with_git = [&](const std::string& address) {
    return [this, address] { folder_item("f1", json::object{{"name", "app"}, {"git", address}, {"full", false}}); };
  };
  std::vector<Case> cases{
      {"no place", [&] { set_place("f1", {"", true, false}); },
       "Pick where this folder goes on this device first"},
      {"no remote", [] {}, "This folder's code is not on GitHub or any git server"},
      {"no remote, other files", [&] { put(target / "x", ""); }, "This folder's code is not on GitHub or any git server"},
      {"a hidden file", [&] { put(target / ".hidden", ""); with_git(served_url)(); },
       "This folder already has files but no git. Pick an empty folder to get the code into."},
      {"a remote helper", with_git("ext::sh -c touch% " + pwned.string()),
       "Git did not get the code: that is not the address of a git server"},
      {"a local path", with_git((served / "app.git").string()),
       "Git did not get the code: that is not the address of a git server"},
      {"a file URL", with_git("file://" + (served / "app.git").string()),
       "Git did not get the code: that is not the address of a git server"},
      {"a plain web address", with_git("http://127.0.0.1:9/app.git"),
       "Git did not get the code: fatal: transport 'http' not allowed"},
      {"a missing repository", with_git(daemon.url("none.git")),
       "Git did not get the code: fatal: remote error: access denied or repository not exported: /none.git"},
  };
  for (auto& [name, arrange, failure] : cases) {
    fs::remove_all(target);
    fs::create_directories(target);
    set_place("f1", {target.string(), true, false});
    {
      std::lock_guard hold(s->index_lock);
      s->index.items.erase("f/f1");
    }
    arrange();
    auto got = latest();
    EXPECT_EQ(got, Result<json::value>(fail(failure))) << name << ": " << (got ? to_json(*got) : got.error());
    EXPECT_FALSE(fs::exists(target / "src")) << name;
    for (const auto& entry : fs::directory_iterator(root))
      EXPECT_EQ(entry.path().filename().string().find("-getting-"), std::string::npos) << name;
  }
  EXPECT_FALSE(fs::exists(pwned));

  // A repository here, but no git to pull with.
  {
    std::lock_guard hold(s->index_lock);
    s->index.items.erase("f/f1");
  }
  fs::remove_all(target);
  git.git(root, {"clone", "-q", (served / "app.git").string(), target.string()});
  set_place("f1", {target.string(), true, false});
  {
    ScopedEnv no_path("PATH", "");
    EXPECT_EQ(latest(), Result<json::value>(fail("Git is not installed on this device")));
  }
  git.git(target, {"checkout", "-q", "-b", "alone"});
  EXPECT_EQ(latest(), Result<json::value>(fail("Git did not get the latest: There is no tracking information for the current branch.")));
  EXPECT_EQ(item("f/f1"), std::nullopt) << "a failed run records nothing";
}

TEST(GitRunner, EndsARunThatPassesItsLimit) {
  TempDir bin;
  fs::path sleep = test::program_on_path("sleep");
  fs::path shell = test::program_on_path("bash");
  ASSERT_FALSE(sleep.empty() || shell.empty());
  // It answers the runner's question about git's own variables at once, and then hangs.
  put(bin.path / "git", "#!" + shell.string() + "\n[ \"$1\" = rev-parse ] && exit 0\nexec " + sleep.string() + " 30\n");
  fs::permissions(bin.path / "git", fs::perms::owner_all);
  ScopedEnv path("PATH", bin.path.c_str());
  auto began = std::chrono::steady_clock::now();
  auto run = projects::git_within(bin.path, {"pull"}, std::chrono::milliseconds(300));
  EXPECT_EQ(run.end, projects::GitEnd::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

}  // namespace
}  // namespace corvella
