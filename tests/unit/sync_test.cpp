// The sync records: the state made at start-up, the device list and change index files, the compact
// JSON of every digest, the name checks and the device tokens.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include "core/runtime.h"
#include "platform/computer_lock.h"
#include "sync/index_store.h"
#include "sync/names.h"
#include "sync/records.h"
#include "sync/sync.h"
#include "test_support.h"
#include "util/safe.h"
#include "util/spliced.h"
#include "util/text.h"

namespace corvella {
namespace {

namespace fs = std::filesystem;
using test::parsed;
using test::put;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;

// A data folder whose keys are locked with a private key file, so that no keyring is asked.
struct Start : ::testing::Test {
  test::KeyHome keys;
  fs::path data = keys.data.path;
  ScopedEnv name{"COMPUTERNAME", "Desk"};

  // Each call opens a new store and a new state on the same folder, so a second call stands for a
  // restart and sees only what the first one left on disk.
  std::shared_ptr<sync::Sync> start() { return sync::start_sync(data, std::make_shared<Store>(data)); }
  std::string devices() const { return read_file(data / "sync" / "devices.json"); }
  // Finds copies by the word between spaces in the file name, whichever file they were made from.
  std::vector<std::string> damaged_copies() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data / "sync"))
      if (e.path().filename().string().find(" damaged ") != std::string::npos) names.push_back(e.path().filename());
    return names;
  }
};

TEST_F(Start, AFirstStartMakesOneIdentityAndKeepsIt) {
  auto s = start();
  const auto& cfg = s->device_list;
  // The pattern is that of a random UUID in lower case: the third group starts with the version,
  // 4, and the fourth with 8, 9, a or b for the variant.
  EXPECT_TRUE(std::regex_match(cfg.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << cfg.id;
  EXPECT_EQ(cfg.name, "Desk");
  EXPECT_TRUE(cfg.brain && cfg.moved && !cfg.on);
  EXPECT_EQ(s->index, sync::Index{});
  EXPECT_TRUE(s->scan_now);
  EXPECT_EQ(sync::this_device(*s), std::make_pair(cfg.id, std::string("Desk")));
  // Two files bear this name: the older phone list in the data folder, left empty here, and the
  // device list under "sync", which devices() reads.
  EXPECT_EQ(parsed(read_file(data / "devices.json")), parsed(R"({"list":[]})"));
  std::string first = devices();
  // The file is compared byte for byte: field order, two-space indent, empty lists written out and
  // no line break at the end.
  EXPECT_EQ(first, "{\n  \"id\": \"" + cfg.id +
                       "\",\n  \"name\": \"Desk\",\n  \"peers\": [],\n  \"places\": {},\n  \"brain\": true,\n"
                       "  \"kept\": [],\n  \"on\": false,\n  \"moved\": true\n}");
  start();
  EXPECT_EQ(devices(), first);
}

TEST_F(Start, TheNameComesFromComputernameOrTheHostName) {
  // One byte less is offered than the buffer holds, so the last zero stays and the name is
  // terminated even when the host name is cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string from_host = *host ? std::string(host) : "This computer";
  // An empty, an unset and a non-UTF-8 COMPUTERNAME all fall back to the host name.
  for (auto [value, want] : std::vector<std::pair<const char*, std::string>>{
           {"Desk", "Desk"}, {"", from_host}, {nullptr, from_host}, {"\xFF", from_host}}) {
    ScopedEnv set("COMPUTERNAME", value);
    // The list keeps the name it holds, so without this removal each later round would read the
    // first round's name.
    fs::remove_all(data / "sync");
    EXPECT_EQ(start()->device_list.name, want) << (value ? value : "(unset)");
  }
  // A name the list holds already, the older default among them, stays.
  ScopedEnv set("COMPUTERNAME", "Desk");
  json::value list = parsed(read_file(data / "sync" / "devices.json"));
  list.as_object()["name"] = "PC Desk";
  put(data / "sync" / "devices.json", json::serialize(list));
  EXPECT_EQ(start()->device_list.name, "PC Desk");
}

TEST_F(Start, HomeIsHomeUnlessTheRunIsHidden) {
  EXPECT_EQ(start()->home, fs::path(std::getenv("HOME")));
  // The variable is set but empty, and that is enough: its presence hides the run, not its value.
  ScopedEnv hidden("CORVELLA_HIDDEN", "");
  EXPECT_EQ(start()->home, std::nullopt);
}

TEST_F(Start, TheOlderPhoneListIsTakenOverOnceWithItsTokenLocked) {
  const std::string token(40, 't');
  // This list has no "moved" field, so the start still takes the older list over. The ending
  // ":47821" is dropped from the first address; "47821x" is not that ending, so the second address
  // stays whole.
  put(data / "sync" / "devices.json",
      R"({"id":"me","name":"Old","peers":[{"id":"pc","name":"Laptop","addr":"10.0.0.2:47821","out":")" + token +
          R"("},{"id":"pc2","name":"Other","addr":"10.0.0.3:47821x"}]})");
  // Only "ph" and "ph2" come over. The second "ph" loses to the first, "pc" is a peer already, and
  // entries with an empty, numeric or absent id, or that are no object, are passed over. For
  // "ph2", 1.5 is no integer and 18446744073709551615 is beyond the signed range, so both times
  // become 0.
  put(data / "devices.json", R"({"list":[
      {"id":"ph","name":"Phone","hash":"abc","added":5,"seen":-5},
      {"id":"ph","name":"Again"}, {"id":"pc"}, {"id":""}, {"id":7}, {"name":"no id"}, "not an object",
      {"id":"ph2","added":1.5,"seen":18446744073709551615}]})");
  // Only the JSON value true would give the phones "remote"; the text "yes" does not.
  put(data / "settings.json", R"({"remote":"yes"})");
  auto s = start();
  const auto& cfg = s->device_list;
  ASSERT_EQ(cfg.peers.size(), 4u);
  EXPECT_EQ(cfg.peers[0].addr, "10.0.0.2");
  EXPECT_EQ(cfg.peers[0].out, token);
  EXPECT_EQ(cfg.peers[1].addr, "10.0.0.3:47821x");
  sync::Peer phone;
  phone.id = "ph";
  phone.name = "Phone";
  phone.kind = "browser";
  phone.inh = "abc";
  phone.added = 5;
  phone.seen = -5;
  phone.may = {false, false, false};  // a computer was paired and "remote" was not true
  EXPECT_EQ(cfg.peers[2], phone);
  EXPECT_EQ(cfg.peers[3].added, 0);
  EXPECT_EQ(cfg.peers[3].seen, 0);
  // Sync comes out switched on because computers were paired already; with phones alone it stays
  // off, as the next test shows.
  EXPECT_TRUE(cfg.on && cfg.moved);
  EXPECT_EQ(parsed(read_file(data / "devices.json")), parsed(R"({"list":[]})"));

  std::string saved = devices();
  // The token went in as plain text, so the start itself must have written the list again with the
  // token locked.
  EXPECT_EQ(saved.find(token), std::string::npos);
  EXPECT_NE(saved.find("\"out\": \"locked:"), std::string::npos);

  // The second start takes nothing over again: only the locked token's bytes differ.
  put(data / "devices.json", R"({"list":[{"id":"late"}]})");
  // "late" must not turn up: "moved" is now saved in the list, and a start that finds it true
  // leaves the older list alone.
  auto again = start();
  EXPECT_EQ(again->device_list, cfg);
  auto without_out = [](const std::string& text) { return std::regex_replace(text, std::regex("\"locked:[^\"]*\""), "\"\""); };
  EXPECT_EQ(without_out(devices()), without_out(saved));
}

TEST_F(Start, TheTakeOverGivesPhonesTheRemoteSwitchWhenNothingWasPaired) {
  put(data / "devices.json", R"({"list":[{"id":"ph"}]})");
  auto s = start();
  ASSERT_EQ(s->device_list.peers.size(), 1u);
  // There is no settings file and no paired computer here, so the phone gets the right to "remote"
  // that the test above withholds.
  EXPECT_TRUE(s->device_list.peers[0].may.remote);
  EXPECT_FALSE(s->device_list.on);
}

TEST_F(Start, DamagedFilesAreKeptAsideAndTheNumbersGoOnAboveTheOldOnes) {
  // Leaves a readable device list behind. That is what tells the next start that this computer
  // synced before, so that its numbers may not begin at 0 again.
  start();
  std::string good = devices();
  put(data / "sync" / "index.json", R"({"seq":900,"items":{"c/a":{"at":1,"dev":"d","seq":900}}} trailing)");
  auto s = start();
  EXPECT_EQ(devices(), good);
  // A peer may hold a cursor as high as 900. Numbers given out again below it would hide new
  // changes from that peer, so the lost index is followed by higher numbers.
  EXPECT_GT(s->index.seq, 900u);
  EXPECT_TRUE(s->index.items.empty());
  ASSERT_EQ(damaged_copies().size(), 1u);
  EXPECT_NE(read_file(data / "sync" / damaged_copies()[0]).find("trailing"), std::string::npos);

  // Cut short, the list can't be read and its id is lost. The start then makes a new identity,
  // which is why devices() differs from the good text and the index may begin at 0.
  put(data / "sync" / "devices.json", "{\"id\":");
  fs::remove(data / "sync" / "index.json");
  auto fresh = start();
  EXPECT_EQ(damaged_copies().size(), 2u);
  EXPECT_EQ(fresh->index.seq, 0u);  // no device list read: a new computer
  EXPECT_NE(devices(), good);
}

TEST_F(Start, ADamagedFileThatCannotBeKeptIsNotWrittenOver) {
  put(data / "sync" / "devices.json", "damaged");
  // Without the right to write in the folder, the damaged list can be neither moved aside nor
  // replaced.
  fs::permissions(data / "sync", fs::perms::owner_read | fs::perms::owner_exec);
  // Root passes over permission bits, so the state this test needs can't be made there.
  if (::access((data / "sync").c_str(), W_OK) == 0) GTEST_SKIP() << "running with rights over every folder";
  auto s = start();
  fs::permissions(data / "sync", fs::perms::owner_all);
  {
    // The folder can be written again, and the save has to make up for what the start could not
    // do: first put the damaged list aside, then write the new one. One copy and changed contents
    // show both steps. The caller holds the list's lock around save_devices.
    std::lock_guard hold(s->device_list_lock);
    sync::save_devices(*s);
  }
  EXPECT_EQ(damaged_copies().size(), 1u);
  EXPECT_NE(devices(), "damaged");
}

TEST(DeviceList, ReadsWhatItWritesAndRefusesBadFiles) {
  test::KeyHome keys;
  sync::Cfg cfg;
  cfg.id = "me";
  cfg.name = "Desk \"1\"";
  sync::Peer pc;
  pc.id = "pc";
  pc.name = "Laptop";
  pc.os = "windows";
  pc.addr = "10.0.0.2:8797";
  pc.out = "secret-token-of-forty-bytes-length-here";
  pc.inh = std::string(64, 'a');
  // The largest unsigned 64-bit number: reading it through a double or a signed type would change
  // it, and the comparison after the round trip would fail.
  pc.cursor = 18446744073709551615u;
  pc.last = -1;
  pc.ok = true;
  cfg.peers.push_back(pc);
  cfg.places["f1"] = {"/home/me/work", true, false};
  // What is in "kept" is free JSON, so a fraction is accepted here although the peers' own time
  // fields refuse one.
  cfg.kept = json::array{json::object{{"file", "a"}, {"at", 1.5}}};
  std::string text = sync::devices_text(cfg);
  EXPECT_NE(text.find("    {\n      \"id\": \"pc\",\n      \"name\": \"Laptop\",\n      \"os\": \"windows\",\n"
                      "      \"may\": {\n        \"remote\": false,\n        \"sync\": true,\n        \"work\": false\n"
                      "      },\n      \"addr\": \"10.0.0.2:8797\",\n      \"out\": \"locked:"),
            std::string::npos)
      << text;
  // Fields at their default are left out of the text, as kind, added and web are here. Reading
  // must give the same defaults back for the round trip to be equal.
  EXPECT_EQ(text.find("\"kind\""), std::string::npos);
  EXPECT_EQ(text.find("\"added\""), std::string::npos);
  EXPECT_EQ(text.find("\"web\""), std::string::npos);
  EXPECT_EQ(sync::parse_devices(text), cfg);

  // Arrays stand for the fields in order; missing fields take their defaults.
  auto short_peer = sync::parse_devices(R"(["me","Desk",[["p","P"]],{},false])");
  ASSERT_TRUE(short_peer);
  EXPECT_EQ(short_peer->peers.at(0).may, (sync::May{false, true, false}));
  EXPECT_FALSE(short_peer->brain);
  auto partial_may = sync::parse_devices(R"({"id":"me","name":"n","peers":[{"id":"p","name":"P","may":{"remote":true}}]})");
  ASSERT_TRUE(partial_may);
  EXPECT_EQ(partial_may->peers.at(0).may, (sync::May{true, true, false}));
  // Unknown fields are skipped with all they hold, so the repeated "x" inside one does no harm.
  // Two places under one key are accepted too, and the later one counts.
  auto unknown = sync::parse_devices(R"({"id":"me","x":[1,{"x":1,"x":2}],"name":"n","places":{"a":{"path":"1","on":true,"full":false},"a":{"path":"2","on":false,"full":true}}})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->places.at("a").path, "2");

  // The refusals mark the limits of that leniency. A name is required, and so is each field of a
  // place. Integers must be whole and in range: "added" stops below 9223372036854775808, "cursor"
  // can't be negative, and null is no number. A field given twice in the same object is refused
  // even if unknown, like "odd", and so is text after the end.
  for (const char* bad : {
           R"({"id":"me"})",
           R"({"id":"me","name":"n","peers":[{"id":"p","name":"P","added":1.5}]})",
           R"({"id":"me","name":"n","peers":[{"id":"p","name":"P","cursor":-1}]})",
           R"({"id":"me","name":"n","peers":[{"id":"p","name":"P","seen":null}]})",
           R"({"id":"me","name":"n","peers":[{"id":"p","name":"P","added":9223372036854775808}]})",
           R"({"id":"me","name":"n","peers":[["p","P","","",{},0,0,[],"","","",0,0,0,"",0,false,1]]})",
           R"({"id":"me","name":"n","peers":[{"id":"p","name":"P","addr":"a","addr":"b"}]})",
           R"({"id":"me","name":"n","peers":[{"id":"p","name":"P","may":{"sync":true,"sync":false}}]})",
           R"({"id":"me","name":"n","odd":1,"odd":2})",
           R"({"id":"me","name":"n","places":{"a":{"path":"x","on":true}}})",
           R"({"id":"me","name":"n"} x)",
           R"({"id":"me","name":"n","brain":1})",
       })
    EXPECT_FALSE(sync::parse_devices(bad)) << bad;
}

TEST(DeviceList, TokensReadThroughTheirLockedForm) {
  test::KeyHome keys;
  std::string locked = "locked:" + base64_encode(*platform::computer_lock("tok", true));
  // Only the exact prefix "locked:" marks a locked value, so "abc" and "Locked:abc" come back as
  // they are. What has the prefix but can't be decoded or unlocked gives an empty token, never the
  // stored text.
  for (auto [stored, want] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "abc"}, {"Locked:abc", "Locked:abc"}, {"locked:not base64!", ""}, {"locked:", ""},
           {"locked:" + base64_encode("not locked bytes"), ""}, {locked, "tok"}})
    EXPECT_EQ(sync::unlock_prefixed_value(stored), want) << stored;
}

TEST(ChangeIndex, ReadsWhatItWritesInItsExactLayout) {
  sync::Index index;
  index.seq = 7;
  sync::Item gone;
  gone.at = 5;
  gone.dev = "d";
  gone.seq = 3;
  gone.gone = true;
  // Put in before "c/1" but expected after it: entries are written in key order, not in the order
  // they were added.
  index.items["x/s/a.txt"] = gone;
  sync::Item chat;
  chat.at = 6;
  chat.dev = "d";
  chat.dn = "Desk";
  chat.seq = 7;
  chat.h = "h1";
  // The value's own keys must stay as they came, b before a, and 1.0 must not become 1, because an
  // entry's value is data to be handed on unchanged.
  chat.v = parsed(R"({"b":1,"a":[1.0,false,null,"\u001f\""]})");
  chat.after = "m0";
  chat.made = 6000;
  chat.by = "d";
  chat.hist = {"x"};
  chat.size = 9;
  chat.away = true;
  chat.mt = 4;
  chat.src = "x/s/b";
  index.items["c/1"] = chat;
  std::string text = sync::index_text(index);
  // at, dev, seq and h are written even when h is empty; the other fields appear only when set.
  // The deleted entry shows this: it has an empty "h" and "gone", and nothing more.
  EXPECT_EQ(text,
            R"({"seq":7,"items":{"c/1":{"at":6,"dev":"d","dn":"Desk","seq":7,"h":"h1","v":{"b":1,"a":[1.0,false,null,"\u001f\""]},)"
            R"("hist":["x"],"size":9,"away":true,"mt":4,"src":"x/s/b","after":"m0","made":6000,"by":"d"},)"
            R"("x/s/a.txt":{"at":5,"dev":"d","seq":3,"h":"","gone":true}}})");
  EXPECT_EQ(sync::parse_index(text), index);
  EXPECT_EQ(sync::index_text(sync::Index{}), R"({"seq":0,"items":{}})");

  // An entry may be an array too: [5,"d"] is at and dev. In "b" a null "v" reads as no value,
  // while false in "c" is a value. "g" is an unknown field and does not stand for "gone".
  auto read = sync::parse_index(
      R"([1,{"a":[5,"d"],"b":{"at":1,"dev":"d","v":null,"g":true,"src":null},"c":{"at":1,"dev":"d","v":false},"a":{"at":9,"dev":"e"}}])");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->items.at("a").at, 9);  // the later of two entries under one key
  EXPECT_FALSE(read->items.at("b").v);
  EXPECT_FALSE(read->items.at("b").gone);
  EXPECT_EQ(read->items.at("c").v, json::value(false));

  // Here seq and items are required, and at and dev in each entry. A null is refused for "dn" and
  // "hist", though "src" and "v" take one above. Repeated fields are refused, unlike repeated
  // entry keys, where the later wins.
  for (const char* bad : {
           R"({"items":{}})", R"({"seq":1})", R"({"seq":0,"items":{}} x)", R"({"seq":0,"items":[]})",
           R"({"seq":0,"items":{"a":{"dev":"d"}}})", R"({"seq":0,"items":{"a":{"at":1}}})",
           R"({"seq":0,"items":{"a":{"at":1,"dev":"d","size":1.0}}})", R"({"seq":0,"items":{"a":{"at":1,"dev":"d","mt":-1}}})",
           R"({"seq":0,"items":{"a":{"at":1,"dev":"d","hist":null}}})", R"({"seq":0,"items":{"a":{"at":1,"dev":"d","dn":null}}})",
           R"({"seq":0,"items":{"a":{"at":1,"dev":"d","h":"1","h":"2"}}})", R"({"seq":0,"seq":1,"items":{}})",
           R"({"seq":-1,"items":{}})", R"({"seq":0,"items":{"a":[1,"d",1,2,3,4,5,6,7,8,9,10,11,12,13,14]}})",
       })
    EXPECT_FALSE(sync::parse_index(bad)) << bad;
}

TEST(CompactJson, KeepsOrderNumbersAndEscapesAsRead) {
  for (auto [text, want] : std::vector<std::pair<const char*, const char*>>{
           {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
           {R"([1.0,1,-0.5,1e21,2.5e-7,18446744073709551615])", R"([1.0,1,-0.5,1e+21,2.5e-07,18446744073709551615])"},
           {R"(["\u001F\n\/é"])", "[\"\\u001f\\n/\xC3\xA9\"]"},
       })
    EXPECT_EQ(sync::compact_json(parsed(text)), want) << text;
  // Digests are taken over the compact text, so key order and the difference between 1.0 and 1
  // count. Two computers get the same digest for one value only if both write it to the same
  // bytes.
  EXPECT_NE(sync::short_hash_text(parsed(R"({"b":1,"a":2})")), sync::short_hash_text(parsed(R"({"a":2,"b":1})")));
  EXPECT_NE(sync::short_hash_text(parsed("1.0")), sync::short_hash_text(parsed("1")));
  // The short form is the first 32 of the 64 hex digits of SHA-256.
  EXPECT_EQ(sync::short_hash_text(parsed("1")), sha256_hex("1").substr(0, 32));
}

TEST(Names, WhatStaysLocal) {
  // True means the path is not synced. "key" counts anywhere in a name, so "monkey.txt" stays as
  // well, and ".env" counts as a beginning, so ".envy" does but ".en" does not. Case is ignored
  // for ".git" but not for "node_modules" or "Removed by sync". Empty and ".." parts stay local
  // too. The exemption for a project's folder holds only with ".claude" at the start of the path,
  // and names below that folder are still checked, as "api-keys.md" shows.
  for (auto [rel, local] : std::vector<std::pair<const char*, bool>>{
           {"notes/API Keys.md", true}, {"a//b", true}, {"x/", true}, {"db.sqlite3", true}, {"id_rsa.pub", true},
           {".env.example", true}, {"data/.git", true}, {"data/.Git", true}, {"a/.GIT/hooks/x", true},
           {"Node_Modules", false}, {"node_modules/x", true}, {"monkey.txt", true}, {"a/../b", true},
           {"notes/plan.md", false}, {"x.db", true}, {".db", true}, {"a.part", true}, {"log.jsonl", true},
           {"Removed by sync/a", true}, {"removed by sync/a", false}, {".envy", true}, {".en", false},
           // A project's folder spells its path: a home of "mickey" or a project "wal" is no secret.
           {".claude/projects/-home-mickey-code-wal/memory/notes.md", false},
           {".claude/projects/-home-mickey/memory/api-keys.md", true}, {".claude/projects/../memory/a.md", true},
           {"code/.claude/projects/-home-mickey/memory/a.md", true}, {".claude/projects/-home-mickey", false},
       })
    EXPECT_EQ(sync::stays_local(rel), local) << rel;
}

TEST(Names, WhatEverySystemCanName) {
  // Windows reserves its device names in either case and with extensions after them, so "com1.txt"
  // and "CON.tar.gz" fail. The bytes C2 B9 are a superscript one, which it takes for a digit as
  // well. "COM10" and "console" are longer names and pass. A dot or space at the end fails too, as
  // do control characters, among them U+0085 in its two-byte form.
  for (auto [rel, safe] : std::vector<std::pair<const char*, bool>>{
           {"com1.txt", false}, {"LPT9", false}, {"CON.tar.gz", false}, {"aux", false}, {"COM\xC2\xB9", false},
           {"COM10", true}, {"console", true}, {"conx", true}, {"a/b.txt", true}, {"a/./b", false},
           {"a/../b", false}, {"a.", false}, {"a ", false}, {"a:b", false}, {"", false}, {"a\\b", false},
           {"a\x01", false}, {"a\xC2\x85", false}, {"a?", false}, {"a/", false},
       })
    EXPECT_EQ(sync::is_safe_rel_path(rel), safe) << rel;
}

TEST(Names, PathsUnderAFolderAndProjectNames) {
  using R = std::optional<std::string>;
  // The base may end in a slash or not, and backslashes count as slashes. Letter case matters. A
  // match must end at a whole path part, so "App2" is not under "App". The folder itself gives an
  // empty path, which is not the same as no answer.
  for (auto [path, base, want] : std::vector<std::tuple<const char*, const char*, R>>{
           {"/x/App/a.txt", "/x/App/", "a.txt"}, {"/x/App/a.txt", "/x/app", std::nullopt},
           {"/x/App", "/x/App", ""}, {"/x/App2/a", "/x/App", std::nullopt}, {"C:\\Work\\Proj\\a.txt", "C:/Work", "Proj/a.txt"},
       })
    EXPECT_EQ(sync::relative_under(path, base), want) << path << " under " << base;
  EXPECT_EQ(sync::project_dir_name("/home/me/my app"), "-home-me-my-app");
  // One dash stands for each character replaced, not for each byte: the colon and the backslash
  // give two, and é, two bytes long, gives one.
  EXPECT_EQ(sync::project_dir_name("C:\\Users\\me\\\xC3\xA9t\xC3\xA9"), "C--Users-me--t-");
}

TEST(Names, StaysInsideFollowsLinks) {
  TempDir root, outside;
  // Parts that do not exist yet can't lead elsewhere, so a path still to be made is accepted.
  EXPECT_TRUE(sync::stays_inside(root.path, "u", ".claude/skills/x/SKILL.md"));  // nothing made yet
  fs::create_directories(root.path / ".claude" / "skills");
  EXPECT_TRUE(sync::stays_inside(root.path, "u", ".claude/skills/x/SKILL.md"));
  fs::create_directory_symlink(outside.path, root.path / ".claude" / "skills" / "x");
  EXPECT_FALSE(sync::stays_inside(root.path, "u", ".claude/skills/x/SKILL.md"));
  // Only the link "x" leads out; a sibling under the same real folder is still accepted.
  EXPECT_TRUE(sync::stays_inside(root.path, "u", ".claude/skills/y/SKILL.md"));
  // The link's target would lie inside the root but does not exist. Such a link is refused all the
  // same, unlike a plain missing folder.
  fs::create_directory_symlink(root.path / "nowhere", root.path / ".claude" / "skills" / "z");
  EXPECT_FALSE(sync::stays_inside(root.path, "u", ".claude/skills/z/a"));
  fs::create_directory_symlink(outside.path, root.path / "away");
  EXPECT_FALSE(sync::stays_inside(root.path, "f:1", "away/a.txt"));
  EXPECT_TRUE(sync::stays_inside(root.path, "f:1", "a.txt"));
}

TEST(Names, FileHashIsTheShortHashOfTheBytes) {
  TempDir dir;
  std::string bytes(200000, 'q');
  put(dir.path / "f", bytes);
  EXPECT_EQ(sync::file_hash(dir.path / "f"), sha256_hex(bytes).substr(0, 32));
  EXPECT_EQ(sync::file_hash(dir.path / "missing"), std::nullopt);

  // Only a regular file (a link to one counts) is read, and none past the limit; a pipe without a
  // writer answers at once.
  const std::string hash = sha256_hex(bytes).substr(0, 32);
  fs::create_symlink(dir.path / "f", dir.path / "link");
  // Opening a pipe to read normally blocks until someone writes, so a hash that opened it in the
  // plain way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir.path / "pipe", dir.path / "link to pipe");
  fs::create_directory(dir.path / "folder");
  struct Case {
    std::string name;
    std::uint64_t limit;
    std::optional<std::string> hash;
  };
  // The limit includes its own value: a file of exactly that many bytes is hashed, and with a
  // limit one byte lower there is no answer.
  for (const auto& c : std::vector<Case>{{"f", bytes.size(), hash},
                                         {"f", bytes.size() - 1, std::nullopt},
                                         {"link", UINT64_MAX, hash},
                                         {"pipe", UINT64_MAX, std::nullopt},
                                         {"link to pipe", UINT64_MAX, std::nullopt},
                                         {"folder", UINT64_MAX, std::nullopt}}) {
    EXPECT_EQ(sync::file_hash(dir.path / c.name, c.limit), c.hash) << c.name << " " << c.limit;
  }
}

// Adds one phone and one computer to a started state. The phone's token is kept as the full
// 64-digit digest and the computer's as the 32-digit short one, so both stored forms are looked
// up. The page's token belongs to the computer through its "web" list, after a digest that matches
// none of the three.
struct Tokens : Start {
  std::string phone = std::string(32, 'p'), page = std::string(40, 'w'), computer = std::string(33, 'c');
  std::shared_ptr<sync::Sync> s = start();
  Tokens() {
    sync::Peer ph;
    ph.id = "phone";
    ph.kind = "browser";
    ph.inh = sha256_hex(phone);
    sync::Peer pc;
    pc.id = "pc";
    pc.inh = sha256_hex(computer).substr(0, 32);
    pc.web = {std::string(64, '0'), sha256_hex(page)};
    s->device_list.peers = {ph, pc};
  }
  // An empty string stands for no device, so the tables can hold plain ids.
  std::string found(const http::Headers& headers) {
    auto p = sync::find_device_for_request(*s, headers);
    return p ? p->id : "";
  }
};

TEST_F(Tokens, MatchDigestsOfTheRightLengthOnly) {
  // 32 characters is the shortest token accepted: the one with 31 is refused although its digest
  // is right.
  std::string t31(31, 'a'), t32(32, 'a');
  std::string full = sha256_hex(t32);
  std::string last_changed = full;
  // Picks a digit that surely differs from the old one. Only a comparison that goes on to the last
  // digit notices it.
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';
  // A stored digest counts at 64 or 32 digits. Cut to 40 it is refused, although those digits are
  // correct, and so is an empty one, which would otherwise be a prefix of everything.
  for (auto [stored, token, want] : std::vector<std::tuple<std::string, std::string, bool>>{
           {sha256_hex(t31), t31, false}, {full, t32, true}, {full.substr(0, 32), t32, true},
           {full.substr(0, 40), t32, false}, {last_changed, t32, false}, {"", t32, false}})
    EXPECT_EQ(sync::token_matches_hash(stored, token), want) << stored;
}

TEST_F(Tokens, FindTheDeviceOfARequest) {
  // A token that matches nothing does not end the search: the second "cookie" header is tried
  // after the first, and "authorization" after the cookies. Header names ignore case, but "Bearer"
  // must be spelled so, with one space. In the WebSocket header the token has to follow
  // "corvella", and spaces around the parts are dropped. The last row's token is still 32
  // characters long, so it fails on its digest and not on its length.
  for (auto [headers, want] : std::vector<std::pair<http::Headers, std::string>>{
           {{{"Cookie", "a=b; corvella_device=" + phone}}, "phone"},
           {{{"cookie", "corvella_device =" + phone}}, ""},
           {{{"cookie", "corvella_device=" + phone + "\x80"}, {"cookie", "corvella_device=" + page}}, "pc"},
           {{{"cookie", "corvella_device=" + std::string(40, 'x')}, {"authorization", "Bearer " + computer}}, "pc"},
           {{{"sec-websocket-protocol", " corvella , " + phone + " "}}, "phone"},
           {{{"sec-websocket-protocol", phone + ", corvella"}}, ""},
           {{{"authorization", "bearer " + phone}}, ""},
           {{{"authorization", "Bearer  " + phone}}, ""},
           {{{"Authorization", "Bearer " + phone}}, "phone"},
           {{{"authorization", "Bearer " + computer.substr(1)}}, ""},
       })
    EXPECT_EQ(found(headers), want) << (headers.empty() ? "" : headers.front().second);

  // An empty token that was sent is told apart from none at all, which gives nullopt.
  EXPECT_EQ(sync::bearer_token({{"authorization", "Bearer "}}), std::string());
  EXPECT_EQ(sync::device_cookie("x=1;corvella_device="), std::string());
  EXPECT_EQ(sync::device_cookie("x=1"), std::nullopt);
}

TEST_F(Tokens, OnlyComputersAreFoundByTheirToken) {
  // An empty peer stands in for no match, so a failed lookup shows as a wrong id instead of
  // throwing.
  EXPECT_EQ(sync::find_computer_by_token(*s, computer).value_or(sync::Peer{}).id, "pc");
  // The phone's token is a valid one, but its owner is a browser.
  EXPECT_EQ(sync::find_computer_by_token(*s, phone), std::nullopt);
  EXPECT_EQ(sync::find_computer_by_token(*s, page), std::nullopt);  // a ticket's page is no computer
}

TEST_F(Start, AreaSizeCountsOneAreaAndCountsReachTheNetworkSide) {
  auto s = start();
  auto item = [](std::uint64_t size, bool gone, std::string dev, std::uint64_t seq) {
    sync::Item it;
    it.size = size;
    it.gone = gone;
    it.dev = std::move(dev);
    it.seq = seq;
    return it;
  };
  s->index.seq = 5;
  // Area "f:1" means keys that begin with "x/f:1/". "x/f:12/a" belongs to another area and "x/f:1"
  // has no path, so neither adds to the size; the deleted "b" does not either. That leaves the 10
  // bytes of "a".
  for (auto& [key, it] : std::vector<std::pair<std::string, sync::Item>>{
           {"x/f:1/a", item(10, false, "me", 1)},   {"x/f:1/b", item(5, true, "me", 2)},
           {"x/f:12/a", item(100, false, "pc", 3)}, {"x/f:1", item(1000, false, "pc", 4)},
           {"c/1", item(0, false, "pc", 5)}})
    s->index.put(key, it);
  // Peers are shown only what the store holds, so the counts and pages below need this save first.
  sync::save_index(*s);
  EXPECT_EQ(sync::area_size(*s, "f:1"), 10u);
  EXPECT_EQ(sync::area_size(*s, "f:2"), 0u);
  // A file announced here but not fetched yet counts, unless only what is held here is asked for.
  auto away = item(7, false, "pc", 6);
  away.away = true;
  // Not saved, yet counted at once: the size comes from the index in memory. 10 + 7 = 17 with the
  // announced file, 10 without it.
  s->index.put("x/f:1/c", away);
  EXPECT_EQ(sync::area_size(*s, "f:1"), 17u);
  EXPECT_EQ(sync::area_size(*s, "f:1", true), 10u);
  s->index.erase("x/f:1/c");
  // A device is not told of its own changes. Above 2 there are only 3, 4 and 5, all from "pc", so
  // the count is 0; from 0 on there are 1 and 2, the deleted entry included.
  EXPECT_EQ(sync::count_changes_since(*s, 2, "pc"), 0u);
  EXPECT_EQ(sync::count_changes_since(*s, 0, "pc"), 2u);
  // The file key with no path after its area cannot travel; the number still moves past it.
  EXPECT_EQ(sync::serve_changes(*s, 3, 10),
            parsed(R"({"items":[{"k":"c/1","it":{"at":0,"dev":"pc","seq":5,"h":""}}],"next":5,"more":false})")
                .get_object());
  // A cursor above the last number comes back as it is and is never moved down.
  EXPECT_EQ(sync::serve_changes(*s, 9, 10).at("next"), json::value(9));
  // The entry put in and erased again must leave no row behind, so that the store and the index
  // end up equal.
  sync::save_index(*s);
  EXPECT_EQ(sync::read_stored_index(data), s->index);
}

TEST(Wake, KeepsOneNotificationForTheNextWait) {
  Runtime runtime{1, 1};
  sync::Wake wake;
  auto wait = [&](std::chrono::milliseconds limit) {
    // The wait runs on the runtime's own thread while the test's thread blocks on the result.
    return asio::co_spawn(runtime.io(), wake.wait(limit), asio::use_future).get();
  };
  // Two calls with nobody waiting leave one notification, not two: the first wait returns true at
  // once and the second runs out after 20 ms.
  wake.notify();
  wake.notify();
  EXPECT_TRUE(wait(std::chrono::seconds(10)));
  EXPECT_FALSE(wait(std::chrono::milliseconds(20)));
  auto waiting = asio::co_spawn(runtime.io(), wake.wait(std::chrono::seconds(10)), asio::use_future);
  // Gives the wait time to begin, so that the notification reaches a waiter. If it has not begun
  // by then, the notification is kept for it and the result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  wake.notify();
  // Five seconds is less than the wait's own ten, so a result by then can't come from its time
  // running out.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

}  // namespace
}  // namespace corvella

namespace corvella {
namespace {

// Run by tests/wrapped/sync_keyring.sh against a throwaway keyring on a private bus.
TEST(SecretServiceSync, TokensAreLockedUnderTheKeyringsKey) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without the script's private keyring this would go to the user's own, so it is skipped unless
  // both variables are there.
  if (!bus || !*bus || !std::getenv("CORVELLA_TEST_PRIVATE_KEYRING")) GTEST_SKIP() << "no private keyring";
  TempDir data;
  const std::string token(48, 'k');
  {
    auto s = sync::start_sync(data.path, std::make_shared<Store>(data.path));
    sync::Peer pc;
    pc.id = "pc";
    pc.name = "Laptop";
    pc.out = token;
    // Declared after the state, so the lock is let go before the state it belongs to is destroyed
    // at the end of the block.
    std::lock_guard hold(s->device_list_lock);
    s->device_list.peers.push_back(pc);
    sync::save_devices(*s);
  }
  // Starts as the other source, so that only master_key's answer can make the check below pass.
  platform::KeySource used = platform::KeySource::File;
  ASSERT_TRUE(platform::master_key(&used));
  EXPECT_EQ(used, platform::KeySource::SecretService);
  EXPECT_EQ(read_file(data.path / "sync" / "devices.json").find(token), std::string::npos);
  auto again = sync::start_sync(data.path, std::make_shared<Store>(data.path));
  ASSERT_EQ(again->device_list.peers.size(), 1u);
  EXPECT_EQ(again->device_list.peers[0].out, token);
}

}  // namespace
}  // namespace corvella

namespace corvella {
namespace {

TEST(SyncCrash, KilledStartsLeaveBothFilesReadable) {
  test::KeyHome keys;
  fs::path data = keys.data.path;
  // A fixed seed gives the same delays in each execution, though how far a start gets in that time
  // still varies with the machine.
  std::mt19937 random(87);
  int both = 0;
  // The folder is not emptied between runs, so a start also has to cope with whatever the killed
  // one before it left.
  for (int run = 0; run < 200; ++run) {
    test::Helper starter({test::helper_program("sync_starter").string(), data.string()});
    ASSERT_TRUE(starter.started());
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 35000)(random)));
    starter.end();
    fs::path devices = data / "sync" / "devices.json";
    if (fs::exists(devices)) {
      // The list may be absent when the start was ended early, but once it is there it must be
      // whole.
      EXPECT_TRUE(sync::parse_devices(read_file(devices))) << "run " << run;
    }
    // The store holds an index once a change was saved.
    auto index = sync::read_stored_index(data);
    if (index) {
      EXPECT_GT(index->seq, 0u) << "run " << run;
    }
    both += fs::exists(devices) && index.has_value();
  }
  // On a busy machine no killed run may get as far as both files; a last start left to finish does.
  if (both == 0) {
    // The line goes through a shell; the quotes keep a path with spaces in one piece.
    const std::string line = "'" + test::helper_program("sync_starter").string() + "' '" + data.string() + "'";
    ASSERT_EQ(std::system(line.c_str()), 0);
    EXPECT_TRUE(sync::parse_devices(read_file(data / "sync" / "devices.json")));
    EXPECT_TRUE(sync::read_stored_index(data));
  }
  // A start that met a half-written file would have put it aside and gone on with a new one, and
  // the checks above would pass. The copy left behind would give it away.
  for (const auto& e : fs::directory_iterator(data / "sync"))
    EXPECT_EQ(e.path().filename().string().find(" damaged "), std::string::npos) << e.path();
}

// Each run of corvella-cmd is a start of its own, with the set-up step's hook to the user's Macs.
TEST(SyncCommand, CorvellaCmdRunsTakeTheOlderListOverOnce) {
  const char* helpers = std::getenv("CORVELLA_TEST_HELPERS");
  fs::path cmd = fs::path(helpers ? helpers : "") / ".." / "corvella-cmd";
  if (!helpers || !fs::exists(cmd)) GTEST_SKIP() << "corvella-cmd is not built beside the tests (" << cmd << ")";
  test::KeyHome keys;
  fs::path data = keys.data.path;
  // A null value unsets the variable, so that a hidden run around the tests does not pass on to
  // the command.
  ScopedEnv at("CORVELLA_HOME", data.c_str()), shown("CORVELLA_HIDDEN", nullptr);
  const std::string token(44, 'z');
  put(data / "sync" / "devices.json",
      R"({"id":"me","name":"Desk","peers":[{"id":"m","name":"MacBook","addr":"studio.local:47821","out":")" + token +
          R"("}]})");
  put(data / "devices.json", R"({"list":[{"id":"ph","name":"Phone","hash":"x"}]})");
  auto macs = [&] {
    // Error output goes into the same file, so a warning from the command would break the exact
    // comparison below as well.
    std::string line = "'" + cmd.string() + "' macs > '" + (data / "out.txt").string() + "' 2>&1";
    EXPECT_EQ(std::system(line.c_str()), 0);
    return read_file(data / "out.txt");
  };
  // The Mac's id is its address without the ":47821" ending, so the very first run must already
  // have taken the older form over.
  EXPECT_EQ(macs(), "[{\"id\":\"studio.local\",\"name\":\"MacBook\"}]\n");
  std::string first = read_file(data / "sync" / "devices.json");
  EXPECT_EQ(first.find(token), std::string::npos);
  EXPECT_EQ(parsed(read_file(data / "devices.json")), parsed(R"({"list":[]})"));
  macs();
  auto cfg = sync::parse_devices(read_file(data / "sync" / "devices.json"));
  ASSERT_TRUE(cfg);
  // Parsed lists are compared and not their bytes, since locking one token again gives different
  // text.
  EXPECT_EQ(cfg, sync::parse_devices(first));
  ASSERT_EQ(cfg->peers.size(), 2u);
  // The command locked this token in its own process; reading it back here shows that both use the
  // same key.
  EXPECT_EQ(cfg->peers[0].out, token);
  EXPECT_EQ(cfg->peers[1].id, "ph");
}

}  // namespace
}  // namespace corvella
