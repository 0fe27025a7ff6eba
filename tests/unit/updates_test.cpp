/*
 * Runs the updater from signed feed to replaced program file, against a loopback host and
 * temporary folders. A Rig ties the parts together: what a test publishes or scripts in the host
 * folder is what look_for_update fetches, and the outcome is read from the returned record, the
 * events sent to the shell, the host's request log and the bytes on disk. Publishing has to come
 * before the check, and the signature covers the exact feed text. The last tests call the feed
 * reader, the version parser and install_update directly, without a host.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "core/application.h"
#include "core/runtime.h"
#include "core/shell.h"
#include "page_calls.h"
#include "test_support.h"
#include "update_host.h"
#include "updates/updates.h"
#include "util/text.h"

using namespace corvella;
using namespace corvella::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Shared by a bad signature and by feed fields out of range, so the text alone does not tell which
// check refused.
constexpr const char* not_right = "The update's version file is not right, so nothing was downloaded.";
// Covers a wrong size, a wrong digest, and a body longer or shorter than announced.
constexpr const char* mismatch = "The download did not match the version file, so it was thrown away.";

// A program file in a folder of its own, the update host with a signed feed, and the updates state over
// a data folder of its own.
struct Rig {
  // Stays first: the paths below are built from it in declaration order, and it is destroyed after
  // everything that uses them.
  TempDir root;
  fs::path host = root.path / "host", data = root.path / "data", program = root.path / "bin" / "corvella";
  std::string old_bytes, new_bytes;
  TestKey key;
  // Optional because the host writes into its folder as it starts, and that folder is made in the
  // constructor's body.
  std::optional<FakeHost> fake;
  HeadlessShell shell;
  Runtime runtime{2, 2};  // after the shell: its threads have ended before the shell goes
  AppHandle app = std::make_shared<Application>(shell, runtime, true);
  std::shared_ptr<UpdatesState> updates = std::make_shared<UpdatesState>();

  Rig() {
    fs::create_directories(host);
    fs::create_directories(data);
    fs::create_directories(program.parent_path());
    // A true executable is needed, since the updater refuses a download that is no Linux program.
    fs::copy_file(helper_program("sleep_starter"), program);
    old_bytes = read_file(program);
    // Added bytes at the end leave the start of the program as it was, so the new version still
    // passes as one while its size and digest differ.
    new_bytes = old_bytes + "and the next version";
    fake.emplace(host);
    updates->app = app;
    updates->feed = fake->url("/updates/latest.json");
    updates->key = key.public_base64();
    updates->store = std::make_shared<Store>(data);
    updates->program = program;
    // Read after the copy, so that the program counts as unchanged since the start. A test that
    // gives the file another time gets "placed".
    updates->started_modified = exe_modified_time(program);
    // Page calls are handed the app alone, so they reach this state through its registry.
    app->registry.put(updates);
  }

  // The feed's own object for a published "0.4.1" of `bytes`.
  json::object linux_part(std::string_view bytes) const {
    // Size and digest come from the bytes themselves. A test that wants a false one has to change
    // the returned object before it is signed.
    return {{"file", "corvella-0.4.1"}, {"size", bytes.size()}, {"sha512", sha512_hex(bytes)}};
  }
  // Turns the feed into text once and uses that same text for both the file and the signature; a
  // single differing byte would make the signature fail.
  void publish(const json::value& feed, std::string_view bytes) {
    std::string text = to_json(feed);
    write_file(host / "latest.json", text);
    write_file(host / "latest.json.sig", key.sign(text));
    write_file(host / "corvella-0.4.1", bytes);
  }
  void publish_new() { publish(json::object{{"version", "0.4.1"}, {"notes", {"Faster"}}, {"linux", linux_part(new_bytes)}}, new_bytes); }
  void script(std::string_view json) { write_file(host / "script.json", json); }

  // Runs the check on the runtime's threads while the test thread waits, for 20 seconds at most.
  // ADD_FAILURE is used because the ASSERT macros cannot stand in a function that returns a value.
  json::object look(bool manual = true) {
    auto done = asio::co_spawn(runtime.io(), look_for_update(updates, manual), asio::use_future);
    if (done.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the check did not end";
      return {};
    }
    return done.get().as_object();
  }
  // Counts the requests for the program file over the Rig's whole life; requests for the feed or
  // its signature do not match the line.
  std::size_t downloads() const {
    std::istringstream lines(read_file(host / "requests.log"));
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += line == "/updates/corvella-0.4.1";
    return n;
  }
  // Lists the states in the order they were sent since the Rig was made, leaving out events of
  // other names.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& sent : shell.sent())
      if (sent.event == "updates") out.emplace_back(sent.payload.at("state").as_string());
    return out;
  }
  // Nothing of a failed update is left behind, and the program file is the old one byte for byte.
  void expect_untouched() {
    // Looks at the three places an update writes on its way: the program, the partial download in
    // the data folder, and the copy beside the program.
    EXPECT_EQ(read_file(program), old_bytes);
    EXPECT_FALSE(fs::exists(data / "updates" / "download.part"));
    EXPECT_FALSE(fs::exists(program.parent_path() / "corvella.next"));
  }
};

}  // namespace

TEST(Updates, AGoodUpdateReplacesTheProgramFileAndKeepsTheOldOne) {
  Rig rig;
  json::array notes;
  // The third note is 301 characters long, two of them two bytes each: it is cut by characters.
  for (int i = 0; i < 13; ++i) notes.emplace_back(i == 2 ? std::string(299, 'e') + "\xc3\xa9\xc3\xa9" : "note " + std::to_string(i));
  json::object linux_part = rig.linux_part(rig.new_bytes);
  // The digest is published in upper case, so the comparison must not depend on the case of hex
  // digits.
  std::string upper(linux_part["sha512"].as_string());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  linux_part["sha512"] = upper;
  rig.publish(json::object{{"version", "0.4.1"}, {"notes", notes}, {"windows", nullptr}, {"linux", linux_part}},
              rig.new_bytes);

  auto record = rig.look();
  EXPECT_EQ(record.at("state"), "ready");
  EXPECT_EQ(record.at("version"), "0.4.1");
  const auto& kept = record.at("notes").as_array();
  ASSERT_EQ(kept.size(), 12u);
  EXPECT_EQ(kept[2], json::value(std::string(299, 'e') + "\xc3\xa9"));
  EXPECT_EQ(kept[11], "note 11");
  // Still the version that is running, although the file on disk is already the next one.
  EXPECT_EQ(to_json(record.at("have")), "\"0.4.0\"");
  EXPECT_EQ(record.at("here"), true);
  // Null means that nobody has answered the question yet, which differs from false. A manual check
  // goes ahead without an answer.
  EXPECT_TRUE(record.at("auto").is_null());
  EXPECT_EQ(rig.states(), (std::vector<std::string>{"looking", "getting", "ready"}));

  EXPECT_EQ(read_file(rig.program), rig.new_bytes);
  EXPECT_EQ(read_file(rig.data / "updates" / "corvella.before"), rig.old_bytes);
  EXPECT_FALSE(fs::exists(rig.data / "updates" / "download.part"));
  EXPECT_FALSE(fs::exists(rig.program.parent_path() / "corvella.next"));
  struct stat st {};
  ASSERT_EQ(::stat(rig.program.c_str(), &st), 0);
  // Written as plain data, the download has no execute bit of its own; without one the replaced
  // program could not start.
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  // The same version once more: ready again, with no second download.
  EXPECT_EQ(rig.look().at("state"), "ready");
  // Counted over both checks, so 1 means that the second fetched nothing.
  EXPECT_EQ(rig.downloads(), 1u);

  // The new file counts as newer once it has rested for 3 seconds.
  ExeTime exe{rig.program, *rig.updates->started_modified};
  EXPECT_FALSE(newer_program(exe));
  fs::last_write_time(rig.program, fs::file_time_type::clock::now() - 4s);
  EXPECT_TRUE(newer_program(exe));
  EXPECT_FALSE(newer_program(ExeTime{rig.program, fs::last_write_time(rig.program)}));
  EXPECT_FALSE(newer_program(ExeTime{}));
}

TEST(Updates, EveryFailureLeavesTheProgramFileAsItWas) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> set_up;
    std::string why;
  };
  // Wraps a change to the "linux" object into a set-up step. The change is made before publishing,
  // so the signature is valid and it is the field itself that gets refused. The inner lambda keeps
  // its own copy of the change, because it is stored and run later.
  auto with_part = [](auto change) {
    return [change](Rig& rig) {
      json::object part = rig.linux_part(rig.new_bytes);
      change(part);
      rig.publish(json::object{{"version", "0.4.1"}, {"linux", part}}, rig.new_bytes);
    };
  };
  // Scripted cases publish a correct feed and alter what the host sends, so the feed and the body
  // disagree. The two feeds around 100,000 bytes fix the limit: 100,000 is still read and fails at
  // the signature, 100,001 is refused for its size.
  const std::vector<Case> cases = {
      {"a feed changed after signing",
       [](Rig& rig) {
         rig.publish_new();
         auto text = read_file(rig.host / "latest.json");
         // Offset 4 within "0.4.1" is its last digit, so the feed now says 0.4.2 while the
         // signature still belongs to 0.4.1.
         text[text.find("0.4.1") + 4] = '2';
         write_file(rig.host / "latest.json", text);
       },
       not_right},
      {"no signature", [](Rig& rig) { rig.publish_new(); fs::remove(rig.host / "latest.json.sig"); }, not_right},
      {"a signature by another key",
       [](Rig& rig) {
         rig.publish_new();
         // A well-formed signature over the right bytes, so that the key is the one thing wrong.
         write_file(rig.host / "latest.json.sig", TestKey().sign(read_file(rig.host / "latest.json")));
       },
       not_right},
      {"a size one byte more", with_part([](json::object& p) { p["size"] = p["size"].as_uint64() + 1; }), mismatch},
      {"a size one byte less", with_part([](json::object& p) { p["size"] = p["size"].as_uint64() - 1; }), mismatch},
      {"another digest", with_part([](json::object& p) { p["sha512"] = std::string(128, 'a'); }), mismatch},
      {"a body longer than the file", [](Rig& rig) { rig.publish_new(); rig.script(R"({"corvella-0.4.1":{"extra":10}})"); }, mismatch},
      {"a body shorter than the file", [](Rig& rig) { rig.publish_new(); rig.script(R"({"corvella-0.4.1":{"short":10}})"); }, mismatch},
      {"a download cut half way",
       [](Rig& rig) { rig.publish_new(); rig.script(R"({"corvella-0.4.1":{"cut":100,"piece":50}})"); },
       "The update's download stopped. It tries again later."},
      {"a download that answers 500",
       [](Rig& rig) { rig.publish_new(); rig.script(R"({"corvella-0.4.1":{"status":500}})"); },
       "The update's download answered with error 500. It tries again later."},
      {"a feed that answers 500", [](Rig& rig) { rig.script(R"({"latest.json":{"status":500}})"); },
       "Corvella's website answered with error 500. It tries again later."},
      {"a feed of 100,001 bytes", [](Rig& rig) { rig.script(R"({"latest.json":{"bytes":100001}})"); },
       "The update's version file is too big, so nothing was downloaded."},
      {"a feed of 100,000 bytes is read, and its signature checked",
       [](Rig& rig) { rig.publish_new(); rig.script(R"({"latest.json":{"bytes":100000}})"); }, not_right},
      {"a file that is no Linux program",
       [](Rig& rig) {
         // Size and digest are taken from the altered bytes and therefore match, which leaves the
         // look at the file's first bytes as the check that refuses.
         std::string bytes = "MZ" + rig.new_bytes;
         rig.publish(json::object{{"version", "0.4.1"}, {"linux", rig.linux_part(bytes)}}, bytes);
       },
       "The download is not a Linux program, so it was thrown away."},
      {"a file name with a slash", with_part([](json::object& p) { p["file"] = "../corvella-0.4.1"; }), not_right},
      {"a file name of 100 characters", with_part([](json::object& p) { p["file"] = std::string(100, 'a'); }), not_right},
      {"a size of 0", with_part([](json::object& p) { p["size"] = 0; }), not_right},
      {"a digest of 127 digits", with_part([](json::object& p) { p["sha512"] = std::string(127, 'a'); }), not_right},
      {"an address that is neither https nor loopback",
       [](Rig& rig) { rig.updates->feed = "http://updates.example.invalid/updates/latest.json"; },
       "The update address does not begin with https://."},
      {"no address", [](Rig& rig) { rig.updates->feed.clear(); }, "This Corvella has no update address."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig for each case, so no key, script or remembered state carries over.
    Rig rig;
    c.set_up(rig);
    auto record = rig.look();
    EXPECT_EQ(record.at("state"), "failed");
    EXPECT_EQ(record.at("why"), json::value(c.why));
    // "here" tells whether a feed address is set at all, not whether it works: the plain http
    // address fails and still gives true.
    EXPECT_EQ(record.at("here"), !rig.updates->feed.empty());
    rig.expect_untouched();
  }
}

TEST(Updates, AnswersWithoutDownloadingWhenThereIsNothingNewer) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> set_up;
    const char* state;
  };
  // The running version is 0.4.0, and a feed must exceed it to count. "0.5" has two pieces and is
  // no version, so it is treated as nothing newer however high it looks; a feed with a program for
  // another system alone ends the same way.
  const std::vector<Case> cases = {
      {"nothing published", [](Rig&) {}, "none"},
      {"the running version", [](Rig& rig) { rig.publish(json::object{{"version", "0.4.0"}, {"linux", rig.linux_part(rig.new_bytes)}}, rig.new_bytes); }, "newest"},
      {"a lower version", [](Rig& rig) { rig.publish(json::object{{"version", "0.3.9"}, {"linux", rig.linux_part(rig.new_bytes)}}, rig.new_bytes); }, "newest"},
      {"two pieces", [](Rig& rig) { rig.publish(json::object{{"version", "0.5"}, {"linux", rig.linux_part(rig.new_bytes)}}, rig.new_bytes); }, "newest"},
      {"no program for Linux", [](Rig& rig) { rig.publish(json::object{{"version", "0.4.1"}, {"windows", rig.linux_part(rig.new_bytes)}}, rig.new_bytes); }, "newest"},
      {"a program file changed since the start",
       [](Rig& rig) {
         rig.publish_new();
         // An hour back lies before the start time, so a time that differs is enough to count as a
         // change; it need not be later.
         fs::last_write_time(rig.program, fs::file_time_type::clock::now() - 1h);
       },
       "placed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.set_up(rig);
    EXPECT_EQ(rig.look().at("state"), c.state);
    EXPECT_EQ(rig.downloads(), 0u);
    EXPECT_EQ(read_file(rig.program), rig.old_bytes);
  }
}

TEST(Updates, ASecondCheckAnswersAtOnceAndAutoOffDropsAnAutomaticDownload) {
  Rig rig;
  rig.publish_new();
  // Slow pieces keep the first check downloading while the second one comes and the answer changes.
  rig.script(R"({"corvella-0.4.1":{"piece":100000,"delay_ms":150}})");
  // "kept" stands for something else stored in the same object. Writing the switch must change
  // "auto" and leave the rest, which the stored text is compared for below.
  ASSERT_TRUE(store_write(*rig.updates->store, "updates", json::object{{"auto", true}, {"kept", 1}}));
  auto first = asio::co_spawn(rig.runtime.io(), look_for_update(rig.updates, false), asio::use_future);
  // Waits up to 2 seconds for the second state, "getting", so that the next check really meets a
  // running download.
  for (int i = 0; i < 200 && rig.states().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  // Comes back with the state of the check under way; it neither waits for that one nor starts a
  // download of its own.
  auto second = rig.look();
  EXPECT_EQ(second.at("state"), "getting");
  EXPECT_EQ(second.at("auto"), true);

  auto off = dispatch_call(rig.app, "updates_auto", json::object{{"on", false}}, 10s);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->at("auto"), false);
  EXPECT_EQ(to_json(*store_read(*rig.updates->store, "updates")), R"({"auto":false,"kept":1})");
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  // Turning the switch off is no failure: the automatic check drops its download and returns to
  // "idle", with no partial file left.
  EXPECT_EQ(first.get().at("state"), "idle");
  rig.expect_untouched();

  // A manual check installs whatever the switch says.
  rig.script("{}");
  EXPECT_EQ(rig.look(true).at("state"), "ready");
  EXPECT_EQ(read_file(rig.program), rig.new_bytes);
}

TEST(Updates, TheAnswerIsStoredAndOnlyABooleanCounts) {
  Rig rig;
  // Yes starts a check at once (nothing is published: it ends "none").
  auto yes = dispatch_call(rig.app, "updates_auto", json::object{{"on", true}}, 10s);
  ASSERT_TRUE(yes) << yes.error();
  EXPECT_EQ(yes->at("auto"), true);
  // The call answers before the check it started has ended, so the states are polled for up to 5
  // seconds.
  for (int i = 0; i < 500 && rig.states() != std::vector<std::string>{"looking", "none"}; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rig.states(), (std::vector<std::string>{"looking", "none"}));

  // Stored text and the "auto" it must give. Just a JSON boolean inside an object counts; the text
  // "yes" or a bare array reads as no answer, null, and not as true or false.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"auto":"yes"})", "null"}, {R"([true])", "null"}, {R"({"auto":false})", "false"}, {R"({"auto":true})", "true"}};
  for (const auto& [stored, seen] : cases) {
    SCOPED_TRACE(stored);
    // Written behind the page call's back, so updates_state has to read the store again each time
    // to pass.
    ASSERT_TRUE(store_write(*rig.updates->store, "updates", parsed(stored)));
    auto record = dispatch_call(rig.app, "updates_state", json::object{}, 10s);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(to_json(*record), std::string(R"({"state":"none","auto":)") + seen + R"(,"have":"0.4.0","here":true})");
  }
}

TEST(Updates, TheFeedReaderRefusesWhatIsNotExactlyAFeed) {
  // The digest "x" is far too short, yet the reader accepts it: it checks the shape alone, and
  // lengths and ranges are judged later in the check.
  const std::string part = R"({"file":"a","size":1,"sha512":"x"})";
  struct Case {
    std::string text;
    bool read;
  };
  // Unknown keys such as "other" are skipped, but a known one must be complete even for another
  // system, as "mac" without a digest shows. Repeated keys are refused at both levels, and after
  // the end nothing but spaces may follow. "notes" may be missing but not null. The array form
  // goes by position and has exactly five places in the full case, so a sixth is refused.
  const std::vector<Case> cases = {
      {R"({"version":"1.2.3"})", true},
      {R"({"version":"1.2.3","notes":["a"],"linux":)" + part + R"(,"other":{"x":1}})", true},
      {R"(["1.2.3",["a"],null,null,["a",1,"x"]])", true},
      {R"({"version":"1.2.3"}   )", true},
      {R"({"version":"1.2.3"} x)", false},
      {R"({"version":"1.2.3","version":"1.2.4"})", false},
      {R"({"version":"1.2.3","linux":{"file":"a","size":1,"size":2,"sha512":"x"}})", false},
      {R"({"version":"1.2.3","mac":{"file":"a","size":1}})", false},
      {R"({"version":"1.2.3","windows":{"file":"a","size":-1,"sha512":"x"}})", false},
      {R"({"version":"1.2.3","linux":{"file":"a","size":1.5,"sha512":"x"}})", false},
      {R"({"version":"1.2.3","notes":null})", false},
      {R"({"version":"1.2.3","notes":[1]})", false},
      {R"({"version":1})", false},
      {R"({"notes":[]})", false},
      {R"(["1.2.3",[],null,null,null,1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_feed(c.text).has_value(), c.read) << c.text;
  auto array_form = read_feed(R"(["1.2.3",["a"],null,null,["a",7,"x"]])");
  ASSERT_TRUE(array_form);
  // The fifth place of the array form is the Linux part, and 7 is the second value inside it.
  EXPECT_EQ(array_form->for_linux->size, 7u);
}

TEST(Updates, VersionsAreThreeShortNumbers) {
  EXPECT_EQ(parse_version("0.4.10"), (std::array<std::uint64_t, 3>{0, 4, 10}));
  // Six digits are the most a piece may have: 999999 passes and 1234567 does not.
  EXPECT_EQ(parse_version("999999.0.1"), (std::array<std::uint64_t, 3>{999999, 0, 1}));
  for (const char* no : {"0.4", "0.4.0.1", "1..2", "1.2.", "1234567.0.0", "+1.2.3", "1.2.3 ", "v1.2.3", "1.2.-3", ""})
    EXPECT_FALSE(parse_version(no)) << no;
  // Compared as numbers, 9 is below 10; compared as text, "0.4.9" would come after "0.4.10".
  EXPECT_LT(*parse_version("0.4.9"), *parse_version("0.4.10"));
}

TEST(Updates, TheSwapKeepsTheOldFileWhereItCanAndFailsWithoutHarm) {
  TempDir root;
  fs::path program = root.path / "bin" / "corvella", updates = root.path / "data" / "updates";
  fs::create_directories(program.parent_path());
  fs::create_directories(updates);
  // The literals are split because a hex escape takes in all hex digits that follow, and the E of
  // ELF would be read as part of it.
  const std::string old_bytes = "\x7f" "ELF old", new_bytes = "\x7f" "ELF new";
  // Puts back both the old program and the download, since an install that succeeds replaces the
  // one with the other.
  auto reset = [&] {
    write_file(program, old_bytes);
    fs::permissions(program, fs::perms(0755));
    write_file(root.path / "download", new_bytes);
  };

  // A folder at the kept name is removed with what it holds.
  reset();
  // A file cannot be renamed over a folder, so the install has to clear this name first.
  put(updates / "corvella.before" / "inside", "x");
  ASSERT_TRUE(install_update(root.path / "download", program, updates));
  EXPECT_EQ(read_file(program), new_bytes);
  EXPECT_EQ(read_file(updates / "corvella.before"), old_bytes);
  EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755));

  // An updates folder on another file system keeps the old file beside the program.
  struct stat here {}, there {};
  // A rename cannot cross file systems, so the old file needs another place there. This part runs
  // only where /dev/shm exists on a different device than the temporary folder.
  if (::stat("/dev/shm", &there) == 0 && ::stat(root.path.c_str(), &here) == 0 && here.st_dev != there.st_dev) {
    TempDir shm_root;  // only its name: the folder itself goes on the other file system
    fs::path far = fs::path("/dev/shm") / shm_root.path.filename();
    fs::create_directories(far);
    reset();
    // EXPECT and not ASSERT, so that a failure still reaches the remove_all below; no TempDir owns
    // this folder.
    EXPECT_TRUE(install_update(root.path / "download", program, far));
    EXPECT_EQ(read_file(program.parent_path() / "corvella.before"), old_bytes);
    EXPECT_FALSE(fs::exists(far / "corvella.before"));
    fs::remove_all(far);
  }

  // The copy cannot be written beside the program: nothing else changes.
  reset();
  // A folder with something in it blocks the name of the new copy. The copy is made before the
  // program is touched, so this failure leaves the old bytes in place.
  put(program.parent_path() / "corvella.next" / "inside", "x");
  auto refused = install_update(root.path / "download", program, updates);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Corvella could not write in its own folder (")) << refused.error();
  EXPECT_EQ(read_file(program), old_bytes);
  // Cleared because the checks below expect that name to be free.
  fs::remove_all(program.parent_path() / "corvella.next");

  // Too short to be a program, or not one.
  for (const char* bytes : {"\x7f", "MZ\x90\x00 a Windows program"}) {
    reset();
    write_file(root.path / "download", bytes);
    // The bytes are judged before the swap, so a refusal leaves the program as it was and no copy
    // beside it.
    EXPECT_FALSE(install_update(root.path / "download", program, updates));
    EXPECT_EQ(read_file(program), old_bytes);
    EXPECT_FALSE(fs::exists(program.parent_path() / "corvella.next"));
  }
}
